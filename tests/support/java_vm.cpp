/*
 * Runs a Java VM inside the test process and wraps the JNI calls that tests need to create
 * objects, read exceptions and read a fixture's logged lines. The first call of javaEnv starts the
 * VM, and later calls return the same JNIEnv, which JNI ties to the thread that made that first
 * call. The other helpers take that pointer and turn Java strings into std::string copies, so
 * their text results hold no JNI references.
 */
#include "java_vm.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvonio::testing {

namespace {

std::string toStdString(JNIEnv* env, jstring text) {
    // A null jstring and an empty one both come back as "", so a throwable without a message reads
    // like one with an empty message.
    if (text == nullptr) return "";
    const char* chars = env->GetStringUTFChars(text, nullptr);
    std::string result = chars;
    env->ReleaseStringUTFChars(text, chars);
    return result;
}

}  // namespace

JNIEnv* javaEnv() {
    static JNIEnv* env = [] {
        // Must outlive JNI_CreateJavaVM, because the first option points into this string's
        // buffer.
        std::string classPath = std::string("-Djava.class.path=") + TEST_JAVA_CLASS_PATH;
        JavaVMOption options[] = {
            {const_cast<char*>(classPath.c_str()), nullptr},
            {const_cast<char*>("-Xcheck:jni"), nullptr},
            {const_cast<char*>("-Xint"), nullptr},
        };
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = sizeof options / sizeof options[0];
        args.options = options;
        // An option the VM does not know makes its creation fail, which ends in the abort below.
        args.ignoreUnrecognized = JNI_FALSE;
        JavaVM* vm = nullptr;
        JNIEnv* created = nullptr;
        if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&created), &args) != JNI_OK) {
            std::fprintf(stderr, "cannot start a Java VM\n");
            std::abort();
        }
        return created;
    }();
    return env;
}

jobject newObject(JNIEnv* env, const char* className) {
    jclass cls = env->FindClass(className);
    if (cls == nullptr) {
        // Prints the lookup's exception and also clears it, so the caller gets nullptr with
        // nothing pending.
        env->ExceptionDescribe();
        ADD_FAILURE() << "no class " << className;
        return nullptr;
    }
    jmethodID constructor = env->GetMethodID(cls, "<init>", "()V");
    jobject object = env->NewObject(cls, constructor);
    // Satisfies -Xcheck:jni, which warns when a call into Java is not followed by an exception
    // check. It clears nothing: if the constructor throws, the exception stays pending for
    // takePendingException.
    env->ExceptionCheck();
    env->DeleteLocalRef(cls);
    return object;
}

std::string takePendingException(JNIEnv* env) {
    jthrowable pending = env->ExceptionOccurred();
    if (pending == nullptr) return "";
    // Has to come before the lookups below, since JNI forbids them while an exception is pending;
    // the local reference stays valid.
    env->ExceptionClear();
    jclass cls = env->GetObjectClass(pending);
    jclass classClass = env->FindClass("java/lang/Class");
    jmethodID getName = env->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
    // Class.getName gives the dotted form, such as java.lang.String, unlike the slashes FindClass
    // takes.
    auto name = static_cast<jstring>(env->CallObjectMethod(cls, getName));
    env->ExceptionCheck();
    std::string result = toStdString(env, name);
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(classClass);
    env->DeleteLocalRef(cls);
    env->DeleteLocalRef(pending);
    return result;
}

std::string throwableMessage(JNIEnv* env, jthrowable throwable) {
    jclass cls = env->FindClass("java/lang/Throwable");
    jmethodID getMessage = env->GetMethodID(cls, "getMessage", "()Ljava/lang/String;");
    auto message = static_cast<jstring>(env->CallObjectMethod(throwable, getMessage));
    env->ExceptionCheck();
    std::string result = toStdString(env, message);
    env->DeleteLocalRef(message);
    env->DeleteLocalRef(cls);
    return result;
}

std::vector<std::string> loggedLines(JNIEnv* env) {
    std::vector<std::string> result;
    jclass fixture = env->FindClass("tarvonio/fixtures/LoggingObject");
    jint count = env->CallStaticIntMethod(fixture, env->GetStaticMethodID(fixture, "count", "()I"));
    env->ExceptionCheck();
    jmethodID line = env->GetStaticMethodID(fixture, "line", "(I)Ljava/lang/String;");
    for (jint i = 0; i < count; ++i) {
        auto text = static_cast<jstring>(env->CallStaticObjectMethod(fixture, line, i));
        env->ExceptionCheck();
        result.push_back(toStdString(env, text));
        // Freed on each pass, so a long log does not pile up local references.
        env->DeleteLocalRef(text);
    }
    env->DeleteLocalRef(fixture);
    return result;
}

void resetLoggedLines(JNIEnv* env) {
    jclass fixture = env->FindClass("tarvonio/fixtures/LoggingObject");
    env->CallStaticVoidMethod(fixture, env->GetStaticMethodID(fixture, "reset", "()V"));
    env->ExceptionCheck();
    env->DeleteLocalRef(fixture);
}

}  // namespace tarvonio::testing
