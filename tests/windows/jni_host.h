#pragma once
// A small Java VM as far as the library sees one: a JNIEnv whose function
// table implements the JNI functions the library calls, over objects that
// tests script. Written from the Java Native Interface's documentation, so that the Windows DLL
// can be driven without a JVM: under Wine, in a program of our own.
//
// What it checks as a VM started with -Xcheck:jni would, and records as a
// violation: calls other than the exception-safe ones while an exception is
// pending, use of a reference that was deleted or whose native frame has
// ended, more live local references than a native frame is guaranteed
// (16), array elements or string chars still held when the entry returns,
// unknown pointers released. Arrays and strings are always handed out as
// copies, so a library that relied on writing through them would be caught.
#include <jni.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jnihost {

class Vm;
struct Object;

// A method of a scripted class. Reference arguments arrive as the caller's
// references (valid during the call); the body resolves them with Vm::deref.
using MethodBody = std::function<jvalue(Vm& vm, Object* self, const std::vector<jvalue>& args)>;

struct Method {
    std::string name;
    std::string signature;
    MethodBody body;
};

// A long field of a scripted class: what a write of the library's does.
using LongFieldWrite = std::function<void(Vm& vm, Object* self, std::int64_t value)>;

struct Field {
    std::string name;
    LongFieldWrite written;
};

struct ClassDef {
    std::string name;  // binary name with slashes, as FindClass takes it
    bool throwable = false;
    Object* classObject = nullptr;
    std::map<std::string, std::unique_ptr<Method>> methods;  // by name + signature
    std::map<std::string, std::unique_ptr<Field>> longFields;  // by name
};

enum class Kind { Class, String, ByteArray, IntArray, LongArray, ObjectArray, Instance };

struct Object {
    Kind kind = Kind::Instance;
    ClassDef* cls = nullptr;                 // the object's class; for a Class object, the class it stands for
    std::string text;                        // String: modified UTF-8; throwable Instance: its message
    std::vector<std::int8_t> bytes;          // byte[]
    std::vector<std::int32_t> ints;          // int[]
    std::vector<std::int64_t> longs;         // long[]
    std::vector<Object*> elements;           // Object[]
};

// What the scripted Java side saw, for tests to assert on.
struct AddedPacket {
    std::vector<std::int8_t> bytes;
    std::int32_t length;
    std::int64_t receiveMillis;
    std::int64_t receiveMicros;
};
struct Thrown {
    std::string className;
    std::string message;
};
// A sendFailedNow call, and how many batchSent calls and single sends were told before it.
struct SendFailure {
    std::int32_t packetIndex;
    std::int32_t error;
    int batchesBefore;
    int singlesBefore;
};
struct Record {
    std::vector<std::string> logLines;  // "LEVEL message"
    std::vector<AddedPacket> added;     // addPacket calls, and callback([BJJ)Z calls (length = array length)
    int clears = 0;                     // clear()V calls
    int batchCallbacks = 0;             // callback()Z calls
    int packetCallbacks = 0;            // callback([BJJ)Z calls
    std::vector<Thrown> thrown;         // every Throw/ThrowNew, in order
    std::vector<Thrown> described;      // ExceptionDescribe calls

    // What a stack object was told through its private methods.
    int batchesSent = 0;                      // batchSent calls
    std::int64_t batchStart = 0;              // the last batchSent's
    std::vector<std::int64_t> transmitTimes;  // the last batchSent's
    std::vector<std::int32_t> sendErrors;     // the last batchSent's
    std::vector<std::int64_t> sendStamps;     // the last batchSent's
    int singlesSent = 0;                      // writes of the field singleSend
    std::int64_t singleSerial = 0;            // the last one's serial (0 for none, or for a failure)
    std::int32_t singleError = 0;             // the last one's error
    std::vector<SendFailure> failures;        // sendFailedNow calls, in order
    std::vector<std::int64_t> dropped;        // receiveDropped calls
    std::vector<bool> stampsAtInit;           // transmitStampsAtInit calls
};

class Vm {
public:
    // A native frame is guaranteed room for this many local references.
    static constexpr int kLocalReferenceLimit = 16;

    Vm();
    ~Vm();
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;

    JNIEnv* env() { return &env_.env; }

    // Classes. Scripted classes get their methods through defineMethod.
    ClassDef& defineClass(const std::string& name, bool throwable = false);
    ClassDef* findClass(const std::string& name);
    void defineMethod(const std::string& className, const std::string& name, const std::string& signature,
                      MethodBody body);
    void defineLongField(const std::string& className, const std::string& name, LongFieldWrite written);
    Object* classObject(const std::string& name);

    // Objects, owned by the VM for its whole life.
    Object* newInstance(const std::string& className);
    Object* newString(const std::string& text);
    Object* newByteArray(const std::vector<std::int8_t>& bytes);
    Object* newIntArray(const std::vector<std::int32_t>& ints);
    Object* newLongArray(std::size_t length);
    Object* newObjectArray(const std::string& elementClass, const std::vector<Object*>& elements);

    // A scripted stack object (log(String, String) and the private methods
    // through which the library tells it of its calls, all recorded), a buffer
    // (addPacket, clear) and a callback (both callback methods, answering
    // what `answer` says for the n-th call, counted from 1 per method).
    Object* newStackObject(const std::string& className);
    Object* newBuffer();
    Object* newCallback(std::function<bool(int call)> answer);

    // Native frames: one per entry call. References made for the call's
    // arguments and by the library live until leaveNative.
    void enterNative();
    jobject argumentReference(Object* object);  // null for null
    void leaveNative();
    // Local frames: references made after a push end at its pop, but for the
    // result, which lives on in the frame below.
    jint pushLocalFrame(jint capacity);
    jobject popLocalFrame(jobject result);
    Object* deref(jobject reference);           // checks that the reference is live

    Object* pendingException() const { return pending_; }
    void clearPendingException() { pending_ = nullptr; }

    Record record;
    std::vector<std::string> violations;
    int peakLocalReferences = 0;  // the most live local references of any frame so far

    // For the function table.
    struct Reference {
        Object* target = nullptr;
        enum class Type { Local, WeakGlobal } type = Type::Local;
        bool live = true;
        int frame = 0;
    };
    jobject newLocal(Object* object);  // null for null
    jweak newWeakGlobal(Object* object);
    void deleteReference(jobject reference, Reference::Type type, const char* function);
    void violation(const std::string& text);
    // Records a JNI call made while an exception is pending; true when it is.
    bool refusedWithPending(const char* function);
    void throwNew(ClassDef* cls, const std::string& message);
    void throwByName(const std::string& className, const std::string& message);
    // Calls method on object with arguments already in jvalues.
    jvalue invoke(jobject object, jmethodID method, const std::vector<jvalue>& args, char returnType,
                  const char* function);
    std::vector<jvalue> argumentsOf(jmethodID method, va_list args);
    std::vector<jvalue> argumentsOf(jmethodID method, const jvalue* args);

    // Array elements and string chars handed out: the copy, and what it copies.
    struct Pin {
        Object* object;
        bool string;
    };
    std::map<const void*, Pin> pins;

    // The env handed to the library, and the VM behind it.
    struct Env {
        JNIEnv env;
        Vm* vm;
    };

private:
    Env env_;
    JNINativeInterface_ table_;
    std::deque<Object> objects_;
    std::deque<Reference> references_;
    std::map<std::string, std::unique_ptr<ClassDef>> classes_;
    Object* pending_ = nullptr;
    int frame_ = 0;        // the current native frame, 0 outside any
    int liveLocals_ = 0;   // live local references made in the current frame
    struct LocalFrame {
        std::size_t firstReference;
        int liveLocalsBelow;
    };
    std::vector<LocalFrame> localFrames_;
};

// Hex text of bytes, "45 00 00 1c ...", for messages and reference files.
std::string hex(const std::vector<std::int8_t>& bytes);

// The one-line outcome of an entry call that returns a byte[], a String or
// nothing: the array's bytes, the quoted text, or the exception it raised
// ("throws CLASS: message").
std::string outcome(Vm& vm, Object* result);

}  // namespace jnihost
