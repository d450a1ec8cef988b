#pragma once
// A Java VM started in-process for the measurement programs that drive the
// library through its Java binding: one class of static methods, looked up
// and called by name, their answers copied out. A pending Java exception ends
// the program through the failure function it passes in.
#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

class JavaVm {
public:
    // Reports what went wrong and ends the program; it does not return.
    using Fail = void (*)(const std::string& what);

    JavaVm(const char* className, const char* classPath, const char* libraryDir, Fail fail) : fail_(fail) {
        std::string classPathOption = std::string("-Djava.class.path=") + classPath;
        std::string libraryPathOption = std::string("-Djava.library.path=") + libraryDir;
        JavaVMOption options[] = {
            {const_cast<char*>(classPathOption.c_str()), nullptr},
            {const_cast<char*>(libraryPathOption.c_str()), nullptr},
        };
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = sizeof options / sizeof options[0];
        args.options = options;
        args.ignoreUnrecognized = JNI_FALSE;
        if (JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env_), &args) != JNI_OK) die("cannot start a Java VM");
        jclass local = env_->FindClass(className);
        check(std::string("loading ") + className);
        class_ = static_cast<jclass>(env_->NewGlobalRef(local));
        env_->DeleteLocalRef(local);
    }
    ~JavaVm() {
        env_->DeleteGlobalRef(class_);
        vm_->DestroyJavaVM();
    }
    JavaVm(const JavaVm&) = delete;
    JavaVm& operator=(const JavaVm&) = delete;

    void callVoid(const char* name) {
        env_->CallStaticVoidMethod(class_, method(name, "()V"));
        check(name);
    }

    void callVoid(const char* name, const std::string& text) {
        jstring argument = newString(text);
        env_->CallStaticVoidMethod(class_, method(name, "(Ljava/lang/String;)V"), argument);
        env_->DeleteLocalRef(argument);
        check(name);
    }

    jlong callLong(const char* name) {
        jlong result = env_->CallStaticLongMethod(class_, method(name, "()J"));
        check(name);
        return result;
    }

    std::string callString(const char* name) {
        auto text = static_cast<jstring>(callObject(name, "()Ljava/lang/String;"));
        const char* chars = env_->GetStringUTFChars(text, nullptr);
        std::string result = chars;
        env_->ReleaseStringUTFChars(text, chars);
        env_->DeleteLocalRef(text);
        return result;
    }

    // Calls a static method answering long[] and copies the array out.
    template <typename... Args>
    std::vector<std::int64_t> callLongs(const char* name, const char* signature, Args... args) {
        auto array = static_cast<jlongArray>(callObject(name, signature, args...));
        std::vector<std::int64_t> values(static_cast<std::size_t>(env_->GetArrayLength(array)));
        env_->GetLongArrayRegion(array, 0, static_cast<jsize>(values.size()), reinterpret_cast<jlong*>(values.data()));
        env_->DeleteLocalRef(array);
        return values;
    }

    // Calls a static method answering byte[] and copies the array out.
    template <typename... Args>
    std::vector<std::uint8_t> callBytes(const char* name, const char* signature, Args... args) {
        auto array = static_cast<jbyteArray>(callObject(name, signature, args...));
        std::vector<std::uint8_t> bytes = bytesOf(array);
        env_->DeleteLocalRef(array);
        return bytes;
    }

    // A byte[] answer kept as a global reference, to pass back in, and as bytes.
    struct KeptBytes {
        jbyteArray array;
        std::vector<std::uint8_t> bytes;
    };

    template <typename... Args>
    KeptBytes callBytesKept(const char* name, const char* signature, Args... args) {
        auto local = static_cast<jbyteArray>(callObject(name, signature, args...));
        KeptBytes result{static_cast<jbyteArray>(env_->NewGlobalRef(local)), bytesOf(local)};
        env_->DeleteLocalRef(local);
        return result;
    }

    void release(KeptBytes& kept) {
        env_->DeleteGlobalRef(kept.array);
        kept.array = nullptr;
    }

    // Arguments built here are local references; the caller deletes them
    // once the call that takes them is done.
    jstring newString(const std::string& text) {
        jstring string = env_->NewStringUTF(text.c_str());
        check("NewStringUTF");
        return string;
    }

    jlongArray newLongs(const std::vector<std::int64_t>& values) {
        jlongArray array = env_->NewLongArray(static_cast<jsize>(values.size()));
        check("NewLongArray");
        env_->SetLongArrayRegion(array, 0, static_cast<jsize>(values.size()),
                                 reinterpret_cast<const jlong*>(values.data()));
        return array;
    }

    void deleteLocal(jobject reference) { env_->DeleteLocalRef(reference); }

private:
    // A local reference to the answer; the caller deletes it.
    template <typename... Args>
    jobject callObject(const char* name, const char* signature, Args... args) {
        jobject answer = env_->CallStaticObjectMethod(class_, method(name, signature), args...);
        check(name);
        return answer;
    }

    jmethodID method(const char* name, const char* signature) {
        jmethodID id = env_->GetStaticMethodID(class_, name, signature);
        check(std::string("looking up ") + name);
        return id;
    }

    std::vector<std::uint8_t> bytesOf(jbyteArray array) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(env_->GetArrayLength(array)));
        env_->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
        return bytes;
    }

    // A Java exception ends the run: the figures after it would mean nothing.
    void check(const std::string& what) {
        if (!env_->ExceptionCheck()) return;
        env_->ExceptionDescribe();
        die("Java call failed: " + what);
    }

    [[noreturn]] void die(const std::string& what) {
        fail_(what);
        std::abort();  // a failure function that returned; nothing after it may run
    }

    Fail fail_;
    JavaVM* vm_ = nullptr;
    JNIEnv* env_ = nullptr;
    jclass class_ = nullptr;
};

}  // namespace bench
