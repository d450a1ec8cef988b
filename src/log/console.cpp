#include "console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarvonio {

namespace {

constexpr const char* kNativeLogger = "tarvo.measurements.nio.native";

// One unfinished line per thread: writers on several threads do not mix.
struct PendingLine {
    char text[kMaxLogText + 1];
    std::size_t length = 0;
};
thread_local PendingLine pending;

ConsoleMode mode() { return libraryProperties().console; }

void toStandardError(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

// The calling thread's environment: the bound one, or the remembered VM's
// when this thread is attached to it; null otherwise.
JNIEnv* callingThreadEnv() {
    JNIEnv* env = currentJavaContext().env;
    if (env != nullptr) return env;
    JavaVM* vm = rememberedJavaVm();
    if (vm == nullptr) return nullptr;
    void* attached = nullptr;
    if (vm->GetEnv(&attached, JNI_VERSION_1_6) != JNI_OK) return nullptr;
    return static_cast<JNIEnv*>(attached);
}

// The logger named kNativeLogger: the one LogManager holds, else a new one
// (Logger.getLogger needs a Java caller on the stack). Null with an
// exception pending when neither can be had.
jobject nativeLogger(JNIEnv* env, jclass loggerClass, jstring name) {
    jclass managerClass = env->FindClass("java/util/logging/LogManager");
    if (managerClass == nullptr) return nullptr;
    jmethodID getManager = env->GetStaticMethodID(managerClass, "getLogManager", "()Ljava/util/logging/LogManager;");
    jmethodID find = getManager != nullptr ? env->GetMethodID(managerClass, "getLogger",
                                                              "(Ljava/lang/String;)Ljava/util/logging/Logger;")
                                           : nullptr;
    jobject manager = find != nullptr ? env->CallStaticObjectMethod(managerClass, getManager) : nullptr;
    jobject logger = manager != nullptr && !env->ExceptionCheck() ? env->CallObjectMethod(manager, find, name)
                                                                  : nullptr;
    if (logger != nullptr || env->ExceptionCheck()) return logger;
    jmethodID getLogger =
        env->GetStaticMethodID(loggerClass, "getLogger", "(Ljava/lang/String;)Ljava/util/logging/Logger;");
    return getLogger != nullptr ? env->CallStaticObjectMethod(loggerClass, getLogger, name) : nullptr;
}

// The named logger's log(Level.parse(level), text); false when the call
// could not be made or threw (its exception, ours, is cleared).
bool toJavaLogger(JNIEnv* env, const char* level, const char* text) {
    if (env->PushLocalFrame(16) != 0) {
        env->ExceptionClear();
        return false;
    }
    bool logged = false;
    jclass loggerClass = env->FindClass("java/util/logging/Logger");
    jclass levelClass = loggerClass != nullptr ? env->FindClass("java/util/logging/Level") : nullptr;
    jmethodID parse = levelClass != nullptr ? env->GetStaticMethodID(levelClass, "parse",
                                                                     "(Ljava/lang/String;)Ljava/util/logging/Level;")
                                            : nullptr;
    jmethodID log = parse != nullptr
                        ? env->GetMethodID(loggerClass, "log", "(Ljava/util/logging/Level;Ljava/lang/String;)V")
                        : nullptr;
    jstring name = log != nullptr ? env->NewStringUTF(kNativeLogger) : nullptr;
    jstring levelName = name != nullptr ? env->NewStringUTF(level) : nullptr;
    char javaText[kMaxLogText + 1];
    toJavaText(text, javaText);
    jstring message = levelName != nullptr ? env->NewStringUTF(javaText) : nullptr;
    jobject logger = message != nullptr ? nativeLogger(env, loggerClass, name) : nullptr;
    jobject levelObject = logger != nullptr && !env->ExceptionCheck()
                              ? env->CallStaticObjectMethod(levelClass, parse, levelName)
                              : nullptr;
    if (levelObject != nullptr && !env->ExceptionCheck()) {
        env->CallVoidMethod(logger, log, levelObject, message);
        logged = !env->ExceptionCheck();
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->PopLocalFrame(nullptr);
    return logged;
}

// A finished raw line: to the bound object's log at FINE, or on through consoleLine.
void emitPending() {
    if (pending.length == 0) return;
    char line[kMaxLogText + 1];
    std::memcpy(line, pending.text, pending.length);
    line[pending.length] = '\0';
    // Cleared first: the line's own way out flushes what is pending.
    pending.length = 0;
    logMessage(LogLevel::Fine, line);
}

void gather(const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == '\n') {
            // An empty line is still a line the writer meant.
            if (pending.length == 0) {
                logMessage(LogLevel::Fine, "");
                continue;
            }
            emitPending();
            continue;
        }
        if (pending.length == kMaxLogText) emitPending();
        pending.text[pending.length++] = *text;
    }
}

}  // namespace

void consoleWrite(const char* text) {
    if (text == nullptr) return;
    switch (mode()) {
        case ConsoleMode::Stdout:
            std::fputs(text, stdout);
            std::fflush(stdout);
            return;
        case ConsoleMode::Log:
            gather(text);
            return;
        case ConsoleMode::Off:
            return;
    }
}

void consoleFormat(const char* format, ...) {
    char text[kMaxLogText + 1];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < static_cast<int>(sizeof text)) {
        va_end(again);
        consoleWrite(text);
        return;
    }
    // Standard output gets the whole text, as printf gave it (paths can be long).
    std::string whole(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&whole[0], whole.size(), format, again);
    va_end(again);
    consoleWrite(whole.c_str());
}

void consoleLine(LogLevel level, const char* text) {
    if (text == nullptr) text = "";
    switch (mode()) {
        case ConsoleMode::Stdout:
            std::printf("%s\n", text);
            std::fflush(stdout);
            return;
        case ConsoleMode::Off:
            return;
        case ConsoleMode::Log:
            break;
    }
    JNIEnv* env = callingThreadEnv();
    // No Java call may be made while an exception is pending.
    if (env == nullptr || env->ExceptionCheck()) {
        toStandardError(text);
        return;
    }
    const char* name = logLevelName(level);
    if (!toJavaLogger(env, name != nullptr ? name : "INFO", text)) toStandardError(text);
}

void flushConsoleLine() {
    if (pending.length == 0) return;
    emitPending();
}

}  // namespace tarvonio
