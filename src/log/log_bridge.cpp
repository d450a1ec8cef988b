#include "log_bridge.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "class_cache.h"
#include "console.h"

namespace tarvonio {

namespace {

thread_local JavaLogBinding binding;

constexpr const char* kLogSignature = "(Ljava/lang/String;Ljava/lang/String;)V";

// Bytes of the sequence a lead byte starts, or 0 for a byte that starts none.
// Four-byte forms are not modified UTF-8: Java writes surrogate pairs instead.
std::size_t leadLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    return 0;
}

// Whether the (at most) count bytes after text[0] are all continuation bytes.
bool continues(const unsigned char* text, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        if ((text[i] & 0xC0) != 0x80) return false;
    }
    return true;
}

// Length of the valid sequence starting at text[0], or 0 when it is not one.
// Java's modified UTF-8 also writes NUL as C0 80, which is accepted.
std::size_t utf8SequenceLength(const unsigned char* text, std::size_t available) {
    if (text[0] == 0xC0 && available >= 2 && text[1] == 0x80) return 2;
    std::size_t length = leadLength(text[0]);
    if (length == 0 || available < length || !continues(text, length)) return 0;
    return length;
}

// True when the text ends inside an otherwise valid sequence, as a text cut
// at the length limit can: that character is dropped, not replaced.
bool isCutSequence(const unsigned char* text, std::size_t available) {
    std::size_t length = leadLength(text[0]);
    return length > available && continues(text, available);
}

}  // namespace

void toJavaText(const char* text, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    std::size_t available = std::strlen(text);
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < available) {
        std::size_t length = utf8SequenceLength(in + i, available - i);
        if (length == 0 && isCutSequence(in + i, available - i)) break;
        if (length == 0) {
            if (written + 1 > static_cast<std::size_t>(kMaxLogText)) break;
            out[written++] = '?';
            ++i;
            continue;
        }
        if (written + length > static_cast<std::size_t>(kMaxLogText)) break;
        std::memcpy(out + written, in + i, length);
        written += length;
        i += length;
    }
    out[written] = '\0';
}

namespace {

std::atomic<JavaVM*> rememberedVm{nullptr};

}  // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Fine: return "FINE";
        case LogLevel::Finer: return "FINER";
        case LogLevel::Finest: return "FINEST";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Severe: return "SEVERE";
    }
    return nullptr;
}

namespace {

// Never destroyed: entry calls may still bind while the process exits.
// The log method of the last few classes that bound, or null for a class without one.
ClassCache<jmethodID>& logMethodCache() {
    static auto* cache = new ClassCache<jmethodID>;
    return *cache;
}

}  // namespace

void bindJavaContext(JNIEnv* env, jobject object) { binding = JavaLogBinding{env, object, nullptr, false}; }

namespace {

// The bound object's log(String, String), or null. Needs no exception pending.
jmethodID findLogMethod(JNIEnv* env, jobject object) {
    jclass cls = env->GetObjectClass(object);
    if (cls == nullptr) return nullptr;
    jmethodID method = nullptr;
    if (!logMethodCache().find(env, cls, &method)) {
        method = env->GetMethodID(cls, "log", kLogSignature);
        if (method == nullptr) {
            // A stack class without log(String, String) logs to standard output;
            // the lookup's NoSuchMethodError must not leak into the entry's work.
            env->ExceptionClear();
        }
        logMethodCache().add(env, cls, method);
    }
    env->DeleteLocalRef(cls);
    return method;
}

// False while the method cannot be looked up: nothing bound, or an exception pending.
bool resolveLogMethod() {
    if (binding.resolved) return true;
    if (binding.env == nullptr || binding.object == nullptr) return true;
    if (binding.env->ExceptionCheck()) return false;
    binding.logMethod = findLogMethod(binding.env, binding.object);
    binding.resolved = true;
    return true;
}

}  // namespace

JavaLogBinding currentJavaContext() { return binding; }

bool javaExceptionPending() { return binding.env != nullptr && binding.env->ExceptionCheck() == JNI_TRUE; }

void restoreJavaContext(const JavaLogBinding& previous) { binding = previous; }

JavaVM* rememberedJavaVm() { return rememberedVm.load(std::memory_order_acquire); }

void warnAboutRejectedProperties() {
    LibraryProperties properties = libraryProperties();
    if (properties.rejectedConsole[0] == '\0') return;
    logFormat(LogLevel::Warning, "tarvonio.console=%s is not stdout, log or off; standard output it is",
              properties.rejectedConsole);
}

JavaLogBinding exchangeJavaContext(const JavaLogBinding& next) {
    if (next.env != nullptr && rememberedVm.load(std::memory_order_relaxed) == nullptr) {
        JavaVM* vm = nullptr;
        if (next.env->GetJavaVM(&vm) == JNI_OK) rememberedVm.store(vm, std::memory_order_release);
    }
    // One thread-local access instead of two, on every entry call.
    JavaLogBinding& current = binding;
    JavaLogBinding previous = current;
    current = next;
    return previous;
}

void logMessage(LogLevel level, const char* text) {
    if (text == nullptr) text = "";
    // A console line begun before this one goes out first.
    flushConsoleLine();
    // No Java call may be made while an exception is pending.
    if (!resolveLogMethod() || binding.logMethod == nullptr) {
        consoleLine(level, text);
        return;
    }
    const char* name = logLevelName(level);
    if (name == nullptr) return;
    JNIEnv* env = binding.env;
    // No Java call may be made while an exception is pending.
    if (env->ExceptionCheck()) {
        consoleLine(level, text);
        return;
    }
    char javaText[kMaxLogText + 1];
    toJavaText(text, javaText);
    jstring levelString = env->NewStringUTF(name);
    jstring textString = levelString != nullptr ? env->NewStringUTF(javaText) : nullptr;
    if (textString != nullptr) {
        env->CallVoidMethod(binding.object, binding.logMethod, levelString, textString);
        // Marks the call's outcome as seen; an exception it threw stays pending.
        env->ExceptionCheck();
    } else {
        // The VM could not make the strings; its OutOfMemoryError stays pending.
        consoleLine(level, text);
    }
    if (textString != nullptr) env->DeleteLocalRef(textString);
    if (levelString != nullptr) env->DeleteLocalRef(levelString);
}

void logFormat(LogLevel level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logFormatList(level, format, arguments);
    va_end(arguments);
}

void logFormatList(LogLevel level, const char* format, va_list arguments) {
    char text[kMaxLogText + 1];
    std::vsnprintf(text, sizeof text, format, arguments);
    logMessage(level, text);
}

void throwJavaException(JNIEnv* env, const char* className, const char* message) {
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    jclass cls = env->FindClass(className);
    if (cls == nullptr) {
        // The VM's class lookup error stays pending, so this line goes to standard output.
        logFormat(LogLevel::Severe, "Couldn't find class to throw Exception.");
        return;
    }
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
}

namespace {

struct FailureReason {
    bool recorded = false;
    // Whether the last recordFailureReason was the one that recorded this reason.
    bool lastRecordedIt = false;
    int code = 0;
    int socketError = 0;  // the Winsock error of the socket call that failed, or 0
    char text[kMaxLogText + 1];
};
thread_local FailureReason failureReason;

constexpr const char* kNativeFailure = "tarvo/measurements/nio/error/NativeFailure";

// new className(message) with new NativeFailure(reason, code) as its cause;
// null, with any exception of ours cleared, when it cannot be built.
jthrowable exceptionWithCause(JNIEnv* env, const char* className, const char* message, const FailureReason& reason) {
    if (env->PushLocalFrame(16) != 0) {
        env->ExceptionClear();
        return nullptr;
    }
    jthrowable built = nullptr;
    jclass cls = env->FindClass(className);
    jclass failureClass = cls != nullptr ? env->FindClass(kNativeFailure) : nullptr;
    jclass throwable = failureClass != nullptr ? env->FindClass("java/lang/Throwable") : nullptr;
    jmethodID make = throwable != nullptr ? env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V") : nullptr;
    jmethodID makeFailure =
        make != nullptr ? env->GetMethodID(failureClass, "<init>", "(Ljava/lang/String;II)V") : nullptr;
    jmethodID initCause = makeFailure != nullptr ? env->GetMethodID(throwable, "initCause",
                                                                    "(Ljava/lang/Throwable;)Ljava/lang/Throwable;")
                                                 : nullptr;
    char javaText[kMaxLogText + 1];
    toJavaText(message, javaText);
    jstring messageString = initCause != nullptr ? env->NewStringUTF(javaText) : nullptr;
    toJavaText(reason.text, javaText);
    jstring reasonString = messageString != nullptr ? env->NewStringUTF(javaText) : nullptr;
    jobject exception = reasonString != nullptr ? env->NewObject(cls, make, messageString) : nullptr;
    jobject cause = exception != nullptr && !env->ExceptionCheck()
                        ? env->NewObject(failureClass, makeFailure, reasonString, static_cast<jint>(reason.code),
                                         static_cast<jint>(reason.socketError))
                        : nullptr;
    if (cause != nullptr && !env->ExceptionCheck()) {
        env->CallObjectMethod(exception, initCause, cause);
        if (!env->ExceptionCheck()) built = static_cast<jthrowable>(exception);
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    return static_cast<jthrowable>(env->PopLocalFrame(built));
}

}  // namespace

void recordFailureReason(int code, const char* format, ...) {
    // The first reason stands: what fails after it usually follows from it.
    if (failureReason.recorded) {
        failureReason.lastRecordedIt = false;
        return;
    }
    failureReason.recorded = true;
    failureReason.lastRecordedIt = true;
    failureReason.code = code;
    failureReason.socketError = 0;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(failureReason.text, sizeof failureReason.text, format, arguments);
    va_end(arguments);
}

void attachFailureSocketError(int winsockError) {
    if (failureReason.recorded && failureReason.lastRecordedIt) failureReason.socketError = winsockError;
}

void forgetFailureReason() { failureReason.recorded = false; }

void throwWithFailureReason(JNIEnv* env, const char* className, const char* message) {
    if (!failureReason.recorded) {
        throwJavaException(env, className, message);
        return;
    }
    FailureReason reason = failureReason;
    failureReason.recorded = false;
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    jthrowable exception = exceptionWithCause(env, className, message, reason);
    if (exception == nullptr || env->Throw(exception) != JNI_OK) {
        throwJavaException(env, className, message);
        return;
    }
    env->DeleteLocalRef(exception);
}

void throwMeasurementException(JNIEnv* env, const char* message) {
    throwJavaException(env, kMeasurementException, message);
}

void throwNullPointerException(JNIEnv* env, const char* argumentName) {
    char message[128];
    std::snprintf(message, sizeof message, "%s must not be null", argumentName);
    throwJavaException(env, "java/lang/NullPointerException", message);
}

}  // namespace tarvonio
