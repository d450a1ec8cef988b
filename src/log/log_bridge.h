#pragma once
// Log lines to the Java stack object that made the current call, and the one
// way the library raises Java exceptions.
#include <jni.h>

#include <cstdarg>

#include "library_properties.h"

namespace tarvonio {

// The numbers are not an order of severity: 1..3 run from FINE down to
// FINEST, 4..6 from INFO up to SEVERE.
enum class LogLevel : int { Fine = 1, Finer = 2, Finest = 3, Info = 4, Warning = 5, Severe = 6 };

// The JUL name of a level, or null for a number outside 1..6.
const char* logLevelName(LogLevel level);

// Longest text a line carries; longer texts are cut at a character boundary.
constexpr int kMaxLogText = 1023;

// Copies text into out (kMaxLogText + 1 bytes) as modified UTF-8 that the VM
// accepts: cut at a character boundary, bytes outside a valid sequence as '?'.
void toJavaText(const char* text, char* out);

void bindJavaContext(JNIEnv* env, jobject object);
void logMessage(LogLevel level, const char* text);
void logFormat(LogLevel level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// The same with the arguments already gathered, for loggers of their own.
void logFormatList(LogLevel level, const char* format, va_list arguments);

// The binding of the calling thread. Entry points bind through
// JavaContextScope, which puts the previous binding back when the entry
// returns, so nothing logs through an environment whose call has ended.
struct JavaLogBinding {
    JNIEnv* env = nullptr;
    jobject object = nullptr;
    jmethodID logMethod = nullptr;
    // The log method is looked up on the first line logged, so that an entry
    // call that logs nothing looks up nothing.
    bool resolved = false;
};
JavaLogBinding currentJavaContext();
// Whether the calling thread's bound environment has an exception pending,
// for example from a log method that threw; false when nothing is bound.
bool javaExceptionPending();
void restoreJavaContext(const JavaLogBinding& binding);
// The VM of the first environment bound in the process, or null before one was.
JavaVM* rememberedJavaVm();
// Warns once, at the bound object, about a property value that was rejected.
void warnAboutRejectedProperties();
// The calling thread's unfinished console line goes out (see console.h).
void flushConsoleLine();
// Binds as bindJavaContext does and returns the binding it replaced.
JavaLogBinding exchangeJavaContext(const JavaLogBinding& binding);

class JavaContextScope {
public:
    // The first binding in the process also reads the library's properties:
    // every entry that acts on a stack binds, init first of all.
    // Bound before the reading, so that a rejected value is warned about to this object.
    JavaContextScope(JNIEnv* env, jobject object)
        : previous_(exchangeJavaContext(JavaLogBinding{env, object, nullptr, false})) {
        if (readLibraryProperties(env)) warnAboutRejectedProperties();
    }
    ~JavaContextScope() {
        flushConsoleLine();
        restoreJavaContext(previous_);
    }
    JavaContextScope(const JavaContextScope&) = delete;
    JavaContextScope& operator=(const JavaContextScope&) = delete;

private:
    JavaLogBinding previous_;
};

constexpr const char* kMeasurementException = "tarvo/measurements/nio/error/MeasurementException";
constexpr const char* kMeasurementInitializationException =
    "tarvo/measurements/nio/error/MeasurementInitializationException";

void throwJavaException(JNIEnv* env, const char* className, const char* message);

// Why a failure underneath happened, kept on the calling thread from where it
// is found to the exception that reports it: the system's error number (0
// when the system gave none) and a text in the platform's words. The first
// reason recorded since the last forget is the one kept.
void recordFailureReason(int code, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// The Winsock error of the socket call whose failure the last recordFailureReason
// recorded, which goes with that reason (on every platform, so that Java reads one
// set of numbers); nothing when that call kept an earlier reason.
void attachFailureSocketError(int winsockError);
void forgetFailureReason();

// As throwJavaException, with the recorded reason, when there is one, as the
// exception's cause (a tarvo.measurements.nio.error.NativeFailure); the reason
// is used up. For failures underneath only: misuse is thrown without one.
void throwWithFailureReason(JNIEnv* env, const char* className, const char* message);
void throwMeasurementException(JNIEnv* env, const char* message);
void throwNullPointerException(JNIEnv* env, const char* argumentName);

}  // namespace tarvonio
