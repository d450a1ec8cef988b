/*
 * Plays the Java VM for a native library under test, without any Java. The constructor fills a JNI
 * function table, and a library given its JNIEnv lands in the functions below, which find their Vm
 * through that pointer and work on scripted objects by way of references. Breaches of JNI's rules
 * are gathered as violations and the run goes on, Java exceptions stay pending until cleared, and
 * the bodies of scripted methods write what the library told them into a record for tests to
 * compare. A call into the library belongs between enterNative and leaveNative, because local
 * references are tied to the frame these open and close. A table slot without an implementation
 * aborts the process.
 */
#include "jni_host.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace jnihost {

namespace {

// The cast holds only while the JNIEnv is the first member of Vm::Env, so that both share one
// address.
Vm& vmOf(JNIEnv* env) { return *reinterpret_cast<Vm::Env*>(env)->vm; }

// Every slot the library has no business calling ends the run, naming its
// index in the function table.
[[noreturn]] void unimplemented(std::size_t slot) {
    std::fprintf(stderr, "jni host: the library called JNI function table slot %u, which the host does not implement\n",
                 static_cast<unsigned>(slot));
    std::fflush(stderr);
    std::abort();
}

// One function per slot: the index is compiled in, as a call carries nothing that tells which slot
// it came through. It does not return, so the missing parameters and result do no harm to the
// caller.
template <std::size_t Slot>
void JNICALL trap() {
    unimplemented(Slot);
}

// The interface struct holds nothing but pointers, so its size gives the number of slots, the
// reserved ones at its start included. With another jni.h the trap table grows or shrinks along
// with it.
constexpr std::size_t kSlots = sizeof(JNINativeInterface_) / sizeof(void*);

// Expands to trap<0>, trap<1> and so on, which puts at index i the trap that reports i.
template <std::size_t... Slot>
std::array<void (JNICALL*)(), kSlots> trapTable(std::index_sequence<Slot...>) {
    return {&trap<Slot>...};
}

bool isArray(const Object* object) {
    return object->kind == Kind::ByteArray || object->kind == Kind::IntArray || object->kind == Kind::LongArray ||
           object->kind == Kind::ObjectArray;
}

// Zero stands for an empty array as well as for an object that is no array. A caller that must
// tell them apart asks isArray first, as GetArrayLength does.
jsize lengthOf(const Object* object) {
    switch (object->kind) {
        case Kind::ByteArray: return static_cast<jsize>(object->bytes.size());
        case Kind::IntArray: return static_cast<jsize>(object->ints.size());
        case Kind::LongArray: return static_cast<jsize>(object->longs.size());
        case Kind::ObjectArray: return static_cast<jsize>(object->elements.size());
        default: return 0;
    }
}

// The referenced object when it is of the kind the function needs; a
// violation otherwise (a VM would crash or report a fatal error).
Object* expect(Vm& vm, jobject reference, Kind kind, const char* function) {
    if (reference == nullptr) {
        vm.violation(std::string(function) + " with a null reference");
        return nullptr;
    }
    Object* object = vm.deref(reference);
    // A null object here comes from a reference that deref has already reported, so it is passed
    // on without a second violation.
    if (object != nullptr && object->kind != kind) {
        vm.violation(std::string(function) + " on an object of the wrong kind");
        return nullptr;
    }
    return object;
}

// A region [start, start + length) of an array of `size` elements, or an
// ArrayIndexOutOfBoundsException pending.
bool regionFits(Vm& vm, jsize size, jsize start, jsize length) {
    // Compares by subtraction because start + length can overflow: with size 10, start 5 and
    // length 2147483647 the test is 2147483647 > 5, and the region is refused. Checking start >
    // size first keeps the difference from going negative. An empty region at the very end, start
    // 10 and length 0, fits.
    if (start < 0 || length < 0 || start > size || length > size - start) {
        vm.throwByName("java/lang/ArrayIndexOutOfBoundsException",
                       "Array region " + std::to_string(start) + ".." + std::to_string(std::int64_t{start} + length) +
                           " out of bounds for length " + std::to_string(size));
        return false;
    }
    return true;
}

// --- the function table -----------------------------------------------------

jint JNICALL GetVersion(JNIEnv*) { return JNI_VERSION_1_8; }

// This host has no invocation interface: a library that asks can only learn so.
jint JNICALL GetJavaVM(JNIEnv*, JavaVM** vm) {
    if (vm != nullptr) *vm = nullptr;
    return JNI_ERR;
}

jint JNICALL PushLocalFrame(JNIEnv* env, jint capacity) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("PushLocalFrame")) return JNI_ERR;
    return vm.pushLocalFrame(capacity);
}

// Takes no account of a pending exception, since JNI allows this call while one is pending; native
// code often unwinds its frames that way.
jobject JNICALL PopLocalFrame(JNIEnv* env, jobject result) { return vmOf(env).popLocalFrame(result); }

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("FindClass")) return nullptr;
    // Only looks the class up. A test has to define a class before the library asks for it, or the
    // library sees a NoClassDefFoundError.
    ClassDef* cls = vm.findClass(name);
    if (cls == nullptr) {
        vm.throwByName("java/lang/NoClassDefFoundError", name);
        return nullptr;
    }
    return static_cast<jclass>(vm.newLocal(cls->classObject));
}

jint JNICALL Throw(JNIEnv* env, jthrowable throwable) {
    Vm& vm = vmOf(env);
    Object* object = vm.deref(throwable);
    if (object == nullptr || object->cls == nullptr || !object->cls->throwable) {
        vm.violation("Throw of an object that is no Throwable");
        return -1;
    }
    // throwNew builds a new throwable from the class and text, so the pending object is not the
    // one passed in, though it reads the same.
    vm.throwNew(object->cls, object->text);
    return 0;
}

jint JNICALL ThrowNew(JNIEnv* env, jclass cls, const char* message) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("ThrowNew")) return -1;
    Object* classObject = expect(vm, cls, Kind::Class, "ThrowNew");
    if (classObject == nullptr) return -1;
    // The throwable flag of the class decides here, because scripted classes have no superclass
    // chain to walk.
    if (!classObject->cls->throwable) {
        vm.violation("ThrowNew of " + classObject->cls->name + ", which is no Throwable");
        return -1;
    }
    vm.throwNew(classObject->cls, message != nullptr ? message : "");
    return 0;
}

jthrowable JNICALL ExceptionOccurred(JNIEnv* env) {
    Vm& vm = vmOf(env);
    // With nothing pending newLocal answers null. Otherwise the call makes another local reference
    // that counts against the limit, which ExceptionCheck does not.
    return static_cast<jthrowable>(vm.newLocal(vm.pendingException()));
}

void JNICALL ExceptionDescribe(JNIEnv* env) {
    Vm& vm = vmOf(env);
    Object* pending = vm.pendingException();
    if (pending == nullptr) return;
    vm.record.described.push_back({pending->cls->name, pending->text});
    // Describing clears the exception, as in the VM.
    vm.clearPendingException();
}

void JNICALL ExceptionClear(JNIEnv* env) { vmOf(env).clearPendingException(); }

jboolean JNICALL ExceptionCheck(JNIEnv* env) { return vmOf(env).pendingException() != nullptr ? JNI_TRUE : JNI_FALSE; }

void JNICALL DeleteLocalRef(JNIEnv* env, jobject reference) {
    vmOf(env).deleteReference(reference, Vm::Reference::Type::Local, "DeleteLocalRef");
}

jweak JNICALL NewWeakGlobalRef(JNIEnv* env, jobject reference) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("NewWeakGlobalRef")) return nullptr;
    // A null reference gives a null weak reference. So does a dead one, after deref has reported
    // it.
    return vm.newWeakGlobal(reference != nullptr ? vm.deref(reference) : nullptr);
}

void JNICALL DeleteWeakGlobalRef(JNIEnv* env, jweak reference) {
    vmOf(env).deleteReference(reference, Vm::Reference::Type::WeakGlobal, "DeleteWeakGlobalRef");
}

jboolean JNICALL IsSameObject(JNIEnv* env, jobject a, jobject b) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("IsSameObject")) return JNI_FALSE;
    // Compares the targets, not the handles: two local references to one object differ as pointers
    // yet count as the same. Null equals null.
    Object* first = a != nullptr ? vm.deref(a) : nullptr;
    Object* second = b != nullptr ? vm.deref(b) : nullptr;
    return first == second ? JNI_TRUE : JNI_FALSE;
}

jclass JNICALL GetObjectClass(JNIEnv* env, jobject reference) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("GetObjectClass")) return nullptr;
    if (reference == nullptr) {
        vm.violation("GetObjectClass with a null reference");
        return nullptr;
    }
    Object* object = vm.deref(reference);
    // Only plain scripted instances are answered; asking for the class of a string, an array or a
    // class object is a violation.
    if (object == nullptr || object->kind != Kind::Instance) {
        vm.violation("GetObjectClass on an object the host does not script");
        return nullptr;
    }
    return static_cast<jclass>(vm.newLocal(object->cls->classObject));
}

jmethodID JNICALL GetMethodID(JNIEnv* env, jclass cls, const char* name, const char* signature) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("GetMethodID")) return nullptr;
    Object* classObject = expect(vm, cls, Kind::Class, "GetMethodID");
    if (classObject == nullptr) return nullptr;
    // The key is the name directly followed by the signature, as defineMethod builds it, for
    // instance "clear()V". Overloads such as the two forms of "callback" therefore stay apart.
    auto found = classObject->cls->methods.find(std::string(name) + signature);
    if (found == classObject->cls->methods.end()) {
        vm.throwByName("java/lang/NoSuchMethodError", name);
        return nullptr;
    }
    // The ID is the address of the Method that the class owns. invoke casts it back and compares
    // it with the class's own entry.
    return reinterpret_cast<jmethodID>(found->second.get());
}

jfieldID JNICALL GetFieldID(JNIEnv* env, jclass cls, const char* name, const char* signature) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("GetFieldID")) return nullptr;
    Object* classObject = expect(vm, cls, Kind::Class, "GetFieldID");
    if (classObject == nullptr) return nullptr;
    auto found = classObject->cls->longFields.find(name);
    // Fields are kept by name alone and are all longs, so the signature has to be checked apart
    // from the lookup.
    if (std::string(signature) != "J" || found == classObject->cls->longFields.end()) {
        vm.throwByName("java/lang/NoSuchFieldError", name);
        return nullptr;
    }
    return reinterpret_cast<jfieldID>(found->second.get());
}

void JNICALL SetLongField(JNIEnv* env, jobject object, jfieldID field, jlong value) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("SetLongField")) return;
    Object* self = expect(vm, object, Kind::Instance, "SetLongField");
    if (self == nullptr) return;
    auto* written = reinterpret_cast<Field*>(field);
    // Finds the field of that name in the object's own class and then compares addresses, so an ID
    // taken from another class is caught even when both have a field of the same name. A null ID
    // ends in the same violation.
    auto found = self->cls->longFields.find(written != nullptr ? written->name : std::string());
    if (found == self->cls->longFields.end() || found->second.get() != written) {
        vm.violation("SetLongField with a field ID of another class");
        return;
    }
    // The value is stored nowhere; it goes to the script of the field. A field defined with an
    // empty function takes writes without effect.
    if (written->written) written->written(vm, self, value);
}

jboolean JNICALL IsInstanceOf(JNIEnv* env, jobject object, jclass cls) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("IsInstanceOf")) return JNI_FALSE;
    Object* classObject = expect(vm, cls, Kind::Class, "IsInstanceOf");
    Object* self = vm.deref(object);
    // Scripted classes have no superclasses.
    return classObject != nullptr && self != nullptr && self->cls == classObject->cls ? JNI_TRUE : JNI_FALSE;
}

void JNICALL CallVoidMethodV(JNIEnv* env, jobject object, jmethodID method, va_list args) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("CallVoidMethodV")) return;
    // The arguments are unpacked before invoke has checked the method, which is why argumentsOf
    // has to cope with a null ID.
    vm.invoke(object, method, vm.argumentsOf(method, args), 'V', "CallVoidMethodV");
}

// Forwards to the va_list form, so a violation on this path names CallVoidMethodV.
void JNICALL CallVoidMethod(JNIEnv* env, jobject object, jmethodID method, ...) {
    va_list args;
    va_start(args, method);
    CallVoidMethodV(env, object, method, args);
    va_end(args);
}

void JNICALL CallVoidMethodA(JNIEnv* env, jobject object, jmethodID method, const jvalue* args) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("CallVoidMethodA")) return;
    vm.invoke(object, method, vm.argumentsOf(method, args), 'V', "CallVoidMethodA");
}

jboolean JNICALL CallBooleanMethodV(JNIEnv* env, jobject object, jmethodID method, va_list args) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("CallBooleanMethodV")) return JNI_FALSE;
    // When invoke refuses the call it returns a zeroed jvalue, which reads as JNI_FALSE here.
    return vm.invoke(object, method, vm.argumentsOf(method, args), 'Z', "CallBooleanMethodV").z;
}

jboolean JNICALL CallBooleanMethod(JNIEnv* env, jobject object, jmethodID method, ...) {
    va_list args;
    va_start(args, method);
    jboolean result = CallBooleanMethodV(env, object, method, args);
    va_end(args);
    return result;
}

jboolean JNICALL CallBooleanMethodA(JNIEnv* env, jobject object, jmethodID method, const jvalue* args) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("CallBooleanMethodA")) return JNI_FALSE;
    return vm.invoke(object, method, vm.argumentsOf(method, args), 'Z', "CallBooleanMethodA").z;
}

jstring JNICALL NewStringUTF(JNIEnv* env, const char* text) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("NewStringUTF")) return nullptr;
    if (text == nullptr) return nullptr;
    return static_cast<jstring>(vm.newLocal(vm.newString(text)));
}

const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring string, jboolean* isCopy) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("GetStringUTFChars")) return nullptr;
    Object* object = expect(vm, string, Kind::String, "GetStringUTFChars");
    if (object == nullptr) return nullptr;
    // Allocated with malloc because the release, leaveNative and the destructor hand it to free.
    // The extra byte is for the terminator.
    char* copy = static_cast<char*>(std::malloc(object->text.size() + 1));
    std::memcpy(copy, object->text.c_str(), object->text.size() + 1);
    // The pin remembers the handed-out pointer. The release recognises it by this entry, and
    // leaveNative reports it if it is still there. The flag marks it as string chars, so that the
    // release for array elements refuses it.
    vm.pins[copy] = Vm::Pin{object, true};
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return copy;
}

void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring, const char* chars) {
    Vm& vm = vmOf(env);
    auto pin = vm.pins.find(chars);
    // The string argument is ignored; the pointer alone identifies the pin. Pointers that were
    // never handed out, were released before or belong to array elements are violations and are
    // not freed here.
    if (pin == vm.pins.end() || !pin->second.string) {
        vm.violation("ReleaseStringUTFChars of chars the VM did not hand out");
        return;
    }
    vm.pins.erase(pin);
    std::free(const_cast<char*>(chars));
}

jsize JNICALL GetArrayLength(JNIEnv* env, jarray array) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("GetArrayLength")) return 0;
    if (array == nullptr) {
        vm.violation("GetArrayLength with a null reference");
        return 0;
    }
    // Uses deref rather than expect because four kinds of object are acceptable here, not one.
    Object* object = vm.deref(array);
    if (object == nullptr || !isArray(object)) {
        vm.violation("GetArrayLength of an object that is no array");
        return 0;
    }
    return lengthOf(object);
}

jobject JNICALL GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("GetObjectArrayElement")) return nullptr;
    Object* object = expect(vm, array, Kind::ObjectArray, "GetObjectArrayElement");
    if (object == nullptr) return nullptr;
    if (index < 0 || index >= lengthOf(object)) {
        vm.throwByName("java/lang/ArrayIndexOutOfBoundsException", std::to_string(index));
        return nullptr;
    }
    // A null element comes back as null with nothing pending, while a bad index gives null with an
    // exception, so the result alone does not tell them apart. A non-null element costs one local
    // reference; a loop over a long array has to delete them as it goes.
    return vm.newLocal(object->elements[static_cast<std::size_t>(index)]);
}

jobjectArray JNICALL NewObjectArray(JNIEnv* env, jsize length, jclass elementClass, jobject initial) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("NewObjectArray")) return nullptr;
    Object* classObject = expect(vm, elementClass, Kind::Class, "NewObjectArray");
    if (classObject == nullptr) return nullptr;
    if (length < 0) {
        vm.throwByName("java/lang/NegativeArraySizeException", std::to_string(length));
        return nullptr;
    }
    // The initial object goes into each element, so all of them point to the same object until
    // they are set.
    Object* first = initial != nullptr ? vm.deref(initial) : nullptr;
    return static_cast<jobjectArray>(vm.newLocal(
        vm.newObjectArray(classObject->cls->name, std::vector<Object*>(static_cast<std::size_t>(length), first))));
}

void JNICALL SetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("SetObjectArrayElement")) return;
    Object* object = expect(vm, array, Kind::ObjectArray, "SetObjectArrayElement");
    if (object == nullptr) return;
    if (index < 0 || index >= lengthOf(object)) {
        vm.throwByName("java/lang/ArrayIndexOutOfBoundsException", std::to_string(index));
        return;
    }
    // Stores the target, not the handle, so the element stays good after the library deletes its
    // local reference. A dead reference is reported by deref and stores null.
    object->elements[static_cast<std::size_t>(index)] = value != nullptr ? vm.deref(value) : nullptr;
}

jbyteArray JNICALL NewByteArray(JNIEnv* env, jsize length) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("NewByteArray")) return nullptr;
    // Checked before the vector is built, since a negative length turned into a size would ask for
    // an enormous one.
    if (length < 0) {
        vm.throwByName("java/lang/NegativeArraySizeException", std::to_string(length));
        return nullptr;
    }
    return static_cast<jbyteArray>(vm.newLocal(vm.newByteArray(std::vector<std::int8_t>(length))));
}

jlongArray JNICALL NewLongArray(JNIEnv* env, jsize length) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("NewLongArray")) return nullptr;
    if (length < 0) {
        vm.throwByName("java/lang/NegativeArraySizeException", std::to_string(length));
        return nullptr;
    }
    return static_cast<jlongArray>(vm.newLocal(vm.newLongArray(static_cast<std::size_t>(length))));
}

jintArray JNICALL NewIntArray(JNIEnv* env, jsize length) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("NewIntArray")) return nullptr;
    if (length < 0) {
        vm.throwByName("java/lang/NegativeArraySizeException", std::to_string(length));
        return nullptr;
    }
    // newIntArray takes contents rather than a length, so the zeros a new Java array starts with
    // are spelled out here.
    const std::vector<std::int32_t> zeros(static_cast<std::size_t>(length));
    return static_cast<jintArray>(vm.newLocal(vm.newIntArray(zeros)));
}

// Elements are always a copy; a release copies back unless JNI_ABORT and
// frees unless JNI_COMMIT.
template <typename Element>
Element* getElements(Vm& vm, jarray array, Kind kind, std::vector<Element>& (*storage)(Object*), jboolean* isCopy,
                     const char* function) {
    if (vm.refusedWithPending(function)) return nullptr;
    Object* object = expect(vm, array, kind, function);
    if (object == nullptr) return nullptr;
    std::vector<Element>& values = storage(object);
    // The extra byte keeps an empty array from asking malloc for zero bytes, which may return null
    // and would look like a failure to the library.
    auto* copy = static_cast<Element*>(std::malloc(values.size() * sizeof(Element) + 1));
    // The data pointer of an empty vector may be null, and memcpy must not be given one even for
    // zero bytes.
    if (!values.empty()) std::memcpy(copy, values.data(), values.size() * sizeof(Element));
    vm.pins[copy] = Vm::Pin{object, false};
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return copy;
}

template <typename Element>
void releaseElements(Vm& vm, Element* elements, jint mode, std::vector<Element>& (*storage)(Object*),
                     const char* function) {
    auto pin = vm.pins.find(elements);
    // The pin says which array the elements came from, so the array the library passes to the
    // release is not consulted. Releasing a pointer twice, or releasing string chars as elements,
    // ends here without touching memory.
    if (pin == vm.pins.end() || pin->second.string) {
        vm.violation(std::string(function) + " of elements the VM did not hand out");
        return;
    }
    // An unknown mode is recorded and then handled like mode 0: the elements are copied back and
    // freed.
    if (mode != 0 && mode != JNI_COMMIT && mode != JNI_ABORT) vm.violation(std::string(function) + " with an unknown mode");
    std::vector<Element>& values = storage(pin->second.object);
    if (mode != JNI_ABORT && !values.empty()) std::memcpy(values.data(), elements, values.size() * sizeof(Element));
    // After JNI_COMMIT the pin stays, so the library still owes a final release, and leaveNative
    // reports the elements if none comes.
    if (mode != JNI_COMMIT) {
        vm.pins.erase(pin);
        std::free(elements);
    }
}

// These two pick the vector that getElements and releaseElements work on, which lets one pair of
// templates serve both element types.
std::vector<std::int8_t>& bytesOf(Object* object) { return object->bytes; }
std::vector<std::int32_t>& intsOf(Object* object) { return object->ints; }

// The region functions and the element copies move raw bytes between JNI buffers and vectors of
// fixed-width integers, which is right only while the sizes agree.
static_assert(sizeof(jbyte) == 1 && sizeof(jint) == 4 && sizeof(jlong) == 8, "JNI primitive sizes");

jbyte* JNICALL GetByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* isCopy) {
    return reinterpret_cast<jbyte*>(
        getElements<std::int8_t>(vmOf(env), array, Kind::ByteArray, bytesOf, isCopy, "GetByteArrayElements"));
}

void JNICALL ReleaseByteArrayElements(JNIEnv* env, jbyteArray, jbyte* elements, jint mode) {
    releaseElements<std::int8_t>(vmOf(env), reinterpret_cast<std::int8_t*>(elements), mode, bytesOf,
                                 "ReleaseByteArrayElements");
}

jint* JNICALL GetIntArrayElements(JNIEnv* env, jintArray array, jboolean* isCopy) {
    // The cast is needed because jint is long on Windows while std::int32_t is int: the same size,
    // but different types.
    return reinterpret_cast<jint*>(
        getElements<std::int32_t>(vmOf(env), array, Kind::IntArray, intsOf, isCopy, "GetIntArrayElements"));
}

void JNICALL ReleaseIntArrayElements(JNIEnv* env, jintArray, jint* elements, jint mode) {
    releaseElements<std::int32_t>(vmOf(env), reinterpret_cast<std::int32_t*>(elements), mode, intsOf,
                                  "ReleaseIntArrayElements");
}

void JNICALL GetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, jbyte* buffer) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("GetByteArrayRegion")) return;
    Object* object = expect(vm, array, Kind::ByteArray, "GetByteArrayRegion");
    // A region that does not fit leaves an exception pending and the buffer untouched; no part of
    // it is copied.
    if (object == nullptr || !regionFits(vm, lengthOf(object), start, length)) return;
    // For length 0 the copy is skipped, since the array's data and the caller's buffer may both be
    // null then.
    if (length > 0) std::memcpy(buffer, object->bytes.data() + start, static_cast<std::size_t>(length));
}

void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, const jbyte* buffer) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("SetByteArrayRegion")) return;
    Object* object = expect(vm, array, Kind::ByteArray, "SetByteArrayRegion");
    if (object == nullptr || !regionFits(vm, lengthOf(object), start, length)) return;
    if (length > 0) std::memcpy(object->bytes.data() + start, buffer, static_cast<std::size_t>(length));
}

void JNICALL GetIntArrayRegion(JNIEnv* env, jintArray array, jsize start, jsize length, jint* buffer) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("GetIntArrayRegion")) return;
    Object* object = expect(vm, array, Kind::IntArray, "GetIntArrayRegion");
    if (object == nullptr || !regionFits(vm, lengthOf(object), start, length)) return;
    // Start and length count elements. The pointer arithmetic scales start by itself, but memcpy
    // needs the length turned into bytes.
    if (length > 0) std::memcpy(buffer, object->ints.data() + start, static_cast<std::size_t>(length) * sizeof(jint));
}

void JNICALL SetIntArrayRegion(JNIEnv* env, jintArray array, jsize start, jsize length, const jint* buffer) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("SetIntArrayRegion")) return;
    Object* object = expect(vm, array, Kind::IntArray, "SetIntArrayRegion");
    if (object == nullptr || !regionFits(vm, lengthOf(object), start, length)) return;
    if (length > 0) std::memcpy(object->ints.data() + start, buffer, static_cast<std::size_t>(length) * sizeof(jint));
}

// Long arrays can be written by region but have no reading counterpart in the table, nor access to
// their elements; a library that calls one of those runs into a trap.
void JNICALL SetLongArrayRegion(JNIEnv* env, jlongArray array, jsize start, jsize length, const jlong* buffer) {
    Vm& vm = vmOf(env);
    if (vm.refusedWithPending("SetLongArrayRegion")) return;
    Object* object = expect(vm, array, Kind::LongArray, "SetLongArrayRegion");
    if (object == nullptr || !regionFits(vm, lengthOf(object), start, length)) return;
    if (length > 0) {
        std::memcpy(object->longs.data() + start, buffer, static_cast<std::size_t>(length) * sizeof(jlong));
    }
}

// The parameter types of a method signature, one letter each: B C S I Z J F D,
// and L for any reference (objects and arrays).
std::string parameterTypes(const std::string& signature) {
    // Expects a well-formed signature. "([BIJJ)V" gives "LIJJ": the array is one reference
    // whatever it holds, followed by an int and two longs. The return type after the closing
    // parenthesis is not read.
    std::string types;
    std::size_t i = 1;  // past '('
    while (i < signature.size() && signature[i] != ')') {
        std::size_t dimensions = 0;
        while (signature[i] == '[') {
            ++dimensions;
            ++i;
        }
        char type = signature[i];
        // Jumps to the semicolon that ends a class name, and the increment below steps past it.
        // Letters inside the name are thus not taken for types: "(Ljava/lang/String;Z)V" gives
        // "LZ".
        if (type == 'L') i = signature.find(';', i);
        ++i;
        types.push_back(dimensions > 0 ? 'L' : type);
    }
    return types;
}

}  // namespace

// --- the VM -------------------------------------------------------------------

Vm::Vm() {
    const auto traps = trapTable(std::make_index_sequence<kSlots>());
    static_assert(sizeof traps == sizeof table_, "one trap per slot");
    // The traps have to go in before the assignments below, which would otherwise be overwritten.
    // To support another JNI function, write it above and assign its slot here; until then a call
    // to it aborts and names the slot.
    std::memcpy(&table_, traps.data(), sizeof table_);
    table_.GetVersion = GetVersion;
    table_.GetJavaVM = GetJavaVM;
    table_.PushLocalFrame = PushLocalFrame;
    table_.PopLocalFrame = PopLocalFrame;
    table_.FindClass = FindClass;
    table_.Throw = Throw;
    table_.ThrowNew = ThrowNew;
    table_.ExceptionOccurred = ExceptionOccurred;
    table_.ExceptionDescribe = ExceptionDescribe;
    table_.ExceptionClear = ExceptionClear;
    table_.ExceptionCheck = ExceptionCheck;
    table_.DeleteLocalRef = DeleteLocalRef;
    table_.NewWeakGlobalRef = NewWeakGlobalRef;
    table_.DeleteWeakGlobalRef = DeleteWeakGlobalRef;
    table_.IsSameObject = IsSameObject;
    table_.GetObjectClass = GetObjectClass;
    table_.GetMethodID = GetMethodID;
    table_.GetFieldID = GetFieldID;
    table_.SetLongField = SetLongField;
    table_.IsInstanceOf = IsInstanceOf;
    table_.CallVoidMethod = CallVoidMethod;
    table_.CallVoidMethodV = CallVoidMethodV;
    table_.CallVoidMethodA = CallVoidMethodA;
    table_.CallBooleanMethod = CallBooleanMethod;
    table_.CallBooleanMethodV = CallBooleanMethodV;
    table_.CallBooleanMethodA = CallBooleanMethodA;
    table_.NewStringUTF = NewStringUTF;
    table_.GetStringUTFChars = GetStringUTFChars;
    table_.ReleaseStringUTFChars = ReleaseStringUTFChars;
    table_.GetArrayLength = GetArrayLength;
    table_.GetObjectArrayElement = GetObjectArrayElement;
    table_.NewObjectArray = NewObjectArray;
    table_.SetObjectArrayElement = SetObjectArrayElement;
    table_.NewByteArray = NewByteArray;
    table_.NewIntArray = NewIntArray;
    table_.NewLongArray = NewLongArray;
    table_.GetByteArrayElements = GetByteArrayElements;
    table_.ReleaseByteArrayElements = ReleaseByteArrayElements;
    table_.GetIntArrayElements = GetIntArrayElements;
    table_.ReleaseIntArrayElements = ReleaseIntArrayElements;
    table_.GetByteArrayRegion = GetByteArrayRegion;
    table_.SetByteArrayRegion = SetByteArrayRegion;
    table_.GetIntArrayRegion = GetIntArrayRegion;
    table_.SetIntArrayRegion = SetIntArrayRegion;
    table_.SetLongArrayRegion = SetLongArrayRegion;
    // The JNIEnv points into this Vm, to its table and back to the Vm itself, so the Vm must stay
    // at its address while native code holds the pointer.
    env_.env.functions = &table_;
    env_.vm = this;

    // Defined in advance so that FindClass finds them and ThrowNew accepts them. The flag has to
    // be given here, because defineClass heeds it only when it creates the class.
    for (const char* name : {"java/lang/Throwable", "java/lang/NullPointerException", "java/lang/OutOfMemoryError",
                             "java/lang/NoSuchMethodError", "java/lang/NoSuchFieldError", "java/lang/NoClassDefFoundError",
                             "java/lang/ArrayIndexOutOfBoundsException", "java/lang/NegativeArraySizeException",
                             "java/lang/IllegalArgumentException",
                             "tarvo/measurements/nio/error/MeasurementException",
                             "tarvo/measurements/nio/error/MeasurementInitializationException"}) {
        defineClass(name, true);
    }
    // newString would define this class on demand, but the library may look it up before any
    // string exists.
    defineClass("java/lang/String");
}

Vm::~Vm() {
    // Frees copies that were handed out and not released, for a Vm destroyed without a leaveNative
    // after them.
    for (auto& pin : pins) std::free(const_cast<void*>(pin.first));
}

// Returns the class of that name and creates it with its class object on first use. The throwable
// flag counts only then: asking again with true does not turn a plain class into a throwable one.
ClassDef& Vm::defineClass(const std::string& name, bool throwable) {
    auto& slot = classes_[name];
    if (!slot) {
        slot = std::make_unique<ClassDef>();
        slot->name = name;
        slot->throwable = throwable;
        objects_.emplace_back();
        // The address of this object is kept in the class and in references, so objects_ has to be
        // a container whose elements stay in place as it grows.
        Object& classObject = objects_.back();
        classObject.kind = Kind::Class;
        classObject.cls = slot.get();
        slot->classObject = &classObject;
    }
    return *slot;
}

// Does not create anything, unlike defineClass; this is how FindClass can fail for a class no test
// has set up.
ClassDef* Vm::findClass(const std::string& name) {
    auto found = classes_.find(name);
    return found != classes_.end() ? found->second.get() : nullptr;
}

void Vm::defineMethod(const std::string& className, const std::string& name, const std::string& signature,
                      MethodBody body) {
    // Creates the class when it is not there yet, so methods can be defined before the first
    // instance is made.
    ClassDef& cls = defineClass(className);
    auto& method = cls.methods[name + signature];
    // A method ID stays valid while its class lives: a second definition
    // gives the same method a new body.
    if (!method) method = std::make_unique<Method>(Method{name, signature, {}});
    method->body = std::move(body);
}

void Vm::defineLongField(const std::string& className, const std::string& name, LongFieldWrite written) {
    auto& field = defineClass(className).longFields[name];
    // A field ID stays valid while its class lives.
    if (!field) field = std::make_unique<Field>(Field{name, {}});
    field->written = std::move(written);
}

// Creates the class if need be, so a test can pass the class object of a name that nothing else
// has defined, as for a static native method.
Object* Vm::classObject(const std::string& name) { return defineClass(name).classObject; }

Object* Vm::newInstance(const std::string& className) {
    objects_.emplace_back();
    Object& object = objects_.back();
    object.kind = Kind::Instance;
    // defineClass may append a class object to objects_ while the reference above is held, one
    // more reason why elements must not move.
    object.cls = &defineClass(className);
    return &object;
}

Object* Vm::newString(const std::string& text) {
    // Made as an instance first to get the String class, then given its own kind, which expect
    // asks for in the string functions.
    Object* object = newInstance("java/lang/String");
    object->kind = Kind::String;
    object->text = text;
    return object;
}

Object* Vm::newByteArray(const std::vector<std::int8_t>& bytes) {
    objects_.emplace_back();
    Object& object = objects_.back();
    object.kind = Kind::ByteArray;
    object.bytes = bytes;
    return &object;
}

Object* Vm::newLongArray(std::size_t length) {
    objects_.emplace_back();
    Object& object = objects_.back();
    object.kind = Kind::LongArray;
    object.longs.assign(length, 0);
    return &object;
}

Object* Vm::newIntArray(const std::vector<std::int32_t>& ints) {
    objects_.emplace_back();
    Object& object = objects_.back();
    object.kind = Kind::IntArray;
    object.ints = ints;
    return &object;
}

Object* Vm::newObjectArray(const std::string& elementClass, const std::vector<Object*>& elements) {
    objects_.emplace_back();
    Object& object = objects_.back();
    object.kind = Kind::ObjectArray;
    // The class of an array is named as in JNI: for elements of "java/lang/String" it is
    // "[Ljava/lang/String;".
    object.cls = &defineClass("[L" + elementClass + ";");
    object.elements = elements;
    return &object;
}

// Scripts the methods and the field through which the library reports its sending, then makes an
// instance. Calling it again for the same class gives the existing methods new bodies that do the
// same, so IDs the library has cached still work.
Object* Vm::newStackObject(const std::string& className) {
    defineMethod(className, "log", "(Ljava/lang/String;Ljava/lang/String;)V",
                 [](Vm& vm, Object*, const std::vector<jvalue>& args) {
                     Object* level = vm.deref(args[0].l);
                     Object* message = vm.deref(args[1].l);
                     // A null level or message is written as "null", so a line always has both
                     // parts.
                     vm.record.logLines.push_back((level ? level->text : "null") + " " +
                                                  (message ? message->text : "null"));
                     return jvalue{};
                 });
    defineMethod(className, "transmitStampsAtInit", "(Z)V", [](Vm& vm, Object*, const std::vector<jvalue>& args) {
        vm.record.stampsAtInit.push_back(args[0].z != JNI_FALSE);
        return jvalue{};
    });
    defineMethod(className, "batchSent", "(J[J[I[J)V", [](Vm& vm, Object*, const std::vector<jvalue>& args) {
        Object* times = vm.deref(args[1].l);
        Object* errors = vm.deref(args[2].l);
        Object* stamps = vm.deref(args[3].l);
        // Missing arrays are a violation, but the batch is still counted, with empty vectors in
        // their place.
        if (times == nullptr || errors == nullptr || stamps == nullptr) vm.violation("batchSent without its arrays");
        // Vectors and start are replaced with each batch, so the record shows the latest one,
        // while batchesSent counts them all. The contents are copied, so later writes to the
        // arrays do not alter the record.
        vm.record.sendStamps = stamps ? stamps->longs : std::vector<std::int64_t>{};
        ++vm.record.batchesSent;
        vm.record.batchStart = args[0].j;
        vm.record.transmitTimes = times ? times->longs : std::vector<std::int64_t>{};
        vm.record.sendErrors = errors ? errors->ints : std::vector<std::int32_t>{};
        return jvalue{};
    });
    // A single send is told in a field: its serial, 0 for none, or its error negated.
    defineLongField(className, "singleSend", [](Vm& vm, Object*, std::int64_t value) {
        ++vm.record.singlesSent;
        // Writing 7 records serial 7 and error 0; writing -5 records serial 0 and error 5; writing
        // 0 records neither but still counts as a send.
        vm.record.singleSerial = value > 0 ? value : 0;
        vm.record.singleError = value < 0 ? static_cast<std::int32_t>(-value) : 0;
    });
    defineMethod(className, "sendFailedNow", "(II)V", [](Vm& vm, Object*, const std::vector<jvalue>& args) {
        // The counts of batches and singles so far are stored with the failure, so a test can tell
        // after which sends it was reported.
        vm.record.failures.push_back({args[0].i, args[1].i, vm.record.batchesSent, vm.record.singlesSent});
        return jvalue{};
    });
    defineMethod(className, "receiveDropped", "(J)V", [](Vm& vm, Object*, const std::vector<jvalue>& args) {
        vm.record.dropped.push_back(args[0].j);
        return jvalue{};
    });
    return newInstance(className);
}

Object* Vm::newBuffer() {
    const std::string name = "tarvo/measurements/nio/PacketList";
    defineMethod(name, "addPacket", "([BIJJ)V", [](Vm& vm, Object*, const std::vector<jvalue>& args) {
        Object* packet = vm.deref(args[0].l);
        // The bytes are copied during the call, so the library may reuse its array for the next
        // packet.
        vm.record.added.push_back({packet ? packet->bytes : std::vector<std::int8_t>{}, args[1].i, args[2].j, args[3].j});
        return jvalue{};
    });
    defineMethod(name, "clear", "()V", [](Vm& vm, Object*, const std::vector<jvalue>&) {
        ++vm.record.clears;
        return jvalue{};
    });
    return newInstance(name);
}

Object* Vm::newCallback(std::function<bool(int call)> answer) {
    // Each callback object is a class of its own, so its answers are its own.
    const std::string name = "tarvo/measurements/nio/ScriptedCallback" + std::to_string(objects_.size());
    // The batch form, without arguments. The counter is raised before answer is asked, so the
    // first call passes 1. It lives in the record and thus runs on across all callbacks of this
    // Vm.
    defineMethod(name, "callback", "()Z", [answer](Vm& vm, Object*, const std::vector<jvalue>&) {
        jvalue result{};
        result.z = answer(++vm.record.batchCallbacks) ? JNI_TRUE : JNI_FALSE;
        return result;
    });
    // The packet form, told apart by its signature and counted separately. Packets land in the
    // same list as those of addPacket, with the array's own length as their size.
    defineMethod(name, "callback", "([BJJ)Z", [answer](Vm& vm, Object*, const std::vector<jvalue>& args) {
        Object* packet = vm.deref(args[0].l);
        std::vector<std::int8_t> bytes = packet ? packet->bytes : std::vector<std::int8_t>{};
        vm.record.added.push_back({bytes, static_cast<std::int32_t>(bytes.size()), args[1].j, args[2].j});
        jvalue result{};
        result.z = answer(++vm.record.packetCallbacks) ? JNI_TRUE : JNI_FALSE;
        return result;
    });
    return newInstance(name);
}

void Vm::enterNative() {
    if (frame_ != 0) violation("an entry call began inside another");
    static int frames = 0;
    // Frame numbers start at 1 and are not reused, even between Vms, because 0 stands for being
    // outside native code and a reference is matched to its frame by number.
    frame_ = ++frames;
    liveLocals_ = 0;
}

// To be called after enterNative: newLocal ties the reference to the current frame and reports a
// violation when there is none.
jobject Vm::argumentReference(Object* object) {
    if (object == nullptr) return nullptr;
    // The VM makes these itself; they do not use up the library's room.
    jobject reference = newLocal(object);
    --liveLocals_;
    return reference;
}

// Ends the entry call. References stay in the list marked dead, so a handle the library has kept
// is reported when used instead of pointing at something else. The reference the entry returned
// dies here too and has to be dereferenced before this.
void Vm::leaveNative() {
    for (Reference& reference : references_) {
        if (reference.type == Reference::Type::Local && reference.frame == frame_) reference.live = false;
    }
    for (const auto& pin : pins) {
        violation(pin.second.string ? "string chars still held when the entry returned"
                                    : "array elements still held when the entry returned");
    }
    // Freed only after the loop above has reported each of them. Clearing the list keeps the next
    // entry call from being blamed for these.
    for (auto& pin : pins) std::free(const_cast<void*>(pin.first));
    pins.clear();
    if (!localFrames_.empty()) violation("a local frame still pushed when the entry returned");
    localFrames_.clear();
    frame_ = 0;
    liveLocals_ = 0;
}

jint Vm::pushLocalFrame(jint capacity) {
    if (capacity < 0) return JNI_ERR;
    if (frame_ == 0) violation("PushLocalFrame outside any native frame");
    // Remembers where the new references will start and how many were live, then counts from zero,
    // so the limit applies to each pushed frame by itself. The requested capacity does not change
    // the limit.
    localFrames_.push_back(LocalFrame{references_.size(), liveLocals_});
    liveLocals_ = 0;
    return JNI_OK;
}

jobject Vm::popLocalFrame(jobject result) {
    if (localFrames_.empty()) {
        violation("PopLocalFrame without PushLocalFrame");
        return nullptr;
    }
    // Read before the references are ended: the result is usually one made inside this frame, and
    // dereferencing it later would be a violation.
    Object* kept = result != nullptr ? deref(result) : nullptr;
    const LocalFrame popped = localFrames_.back();
    localFrames_.pop_back();
    // References are only appended, so those made since the push are the ones from this index on.
    // Weak globals among them survive.
    for (std::size_t i = popped.firstReference; i < references_.size(); ++i) {
        Reference& reference = references_[i];
        if (reference.type == Reference::Type::Local && reference.frame == frame_) reference.live = false;
    }
    // With 5 live references at the push, the count returns to 5 whatever happened inside, and a
    // kept result makes it 6.
    liveLocals_ = popped.liveLocalsBelow;
    return newLocal(kept);
}

jobject Vm::newLocal(Object* object) {
    if (object == nullptr) return nullptr;
    if (frame_ == 0) violation("a local reference made outside any native frame");
    references_.push_back(Reference{object, Reference::Type::Local, true, frame_});
    ++liveLocals_;
    if (liveLocals_ > peakLocalReferences) peakLocalReferences = liveLocals_;
    // Tests for equality, so crossing the limit is reported once and not again for each further
    // reference.
    if (liveLocals_ == kLocalReferenceLimit + 1) {
        violation("more than " + std::to_string(kLocalReferenceLimit) + " live local references in one native frame");
    }
    // The handle is the address of the entry itself, so entries must neither move nor be removed
    // while the library could still hold it.
    return reinterpret_cast<jobject>(&references_.back());
}

jweak Vm::newWeakGlobal(Object* object) {
    if (object == nullptr) return nullptr;
    // Frame 0 and its type keep this reference out of reach of leaveNative and popLocalFrame; it
    // lives until it is deleted.
    references_.push_back(Reference{object, Reference::Type::WeakGlobal, true, 0});
    return reinterpret_cast<jweak>(&references_.back());
}

void Vm::deleteReference(jobject handle, Reference::Type type, const char* function) {
    // Deleting null does nothing and is no violation.
    if (handle == nullptr) return;
    auto* reference = reinterpret_cast<Reference*>(handle);
    if (!reference->live) {
        violation(std::string(function) + " of a reference that is no longer live");
        return;
    }
    // Catches a weak global passed to DeleteLocalRef and the reverse. The reference stays live in
    // that case.
    if (reference->type != type) {
        violation(std::string(function) + " of a reference of another type");
        return;
    }
    reference->live = false;
    if (type == Reference::Type::Local && reference->frame == frame_) --liveLocals_;
}

// A null handle gives null without a report, so callers that cannot accept null have to say so
// themselves. A dead handle is reported here and then looks like null to the caller.
Object* Vm::deref(jobject handle) {
    if (handle == nullptr) return nullptr;
    auto* reference = reinterpret_cast<Reference*>(handle);
    if (!reference->live) {
        violation("use of a reference that is no longer live");
        return nullptr;
    }
    return reference->target;
}

void Vm::violation(const std::string& text) { violations.push_back(text); }

// Stands at the head of functions that are not to run while an exception is pending. On true the
// caller returns its failure value and does nothing else, so the pending exception stays as it
// was.
bool Vm::refusedWithPending(const char* function) {
    if (pending_ == nullptr) return false;
    violation(std::string(function) + " called with an exception pending (" + pending_->cls->name + ")");
    return true;
}

void Vm::throwNew(ClassDef* cls, const std::string& message) {
    Object* throwable = newInstance(cls->name);
    throwable->text = message;
    // The record keeps each exception thrown, also those the library clears later, while pending_
    // holds only the latest.
    record.thrown.push_back({cls->name, message});
    pending_ = throwable;
}

void Vm::throwByName(const std::string& className, const std::string& message) {
    // Defines the class as throwable if it is not known yet, so the host can raise an exception no
    // test has prepared.
    throwNew(&defineClass(className, true), message);
}

std::vector<jvalue> Vm::argumentsOf(jmethodID methodId, va_list args) {
    std::vector<jvalue> values;
    const auto* method = reinterpret_cast<const Method*>(methodId);
    // No signature means no way to know what was passed. The empty result is harmless, as invoke
    // then reports the null method.
    if (method == nullptr) return values;
    // A va_list carries no types, so the signature alone decides how each argument is read. One
    // misread type would shift those after it.
    for (char type : parameterTypes(method->signature)) {
        jvalue value{};
        switch (type) {
            case 'J': value.j = va_arg(args, jlong); break;
            case 'F':
            case 'D': value.d = va_arg(args, double); break;
            case 'L': value.l = va_arg(args, jobject); break;
            // Bodies may still read the narrow member: a boolean JNI_TRUE is stored as the int 1,
            // whose low byte, first in memory on little-endian Windows machines, is what args[0].z
            // reads.
            default: value.i = va_arg(args, int); break;  // promoted to int
        }
        values.push_back(value);
    }
    return values;
}

std::vector<jvalue> Vm::argumentsOf(jmethodID methodId, const jvalue* args) {
    const auto* method = reinterpret_cast<const Method*>(methodId);
    if (method == nullptr) return {};
    // JNI passes no count, so it comes from the signature: "(J[J[I[J)V" takes 4 values. For "()V"
    // nothing is read, and args may be null.
    return std::vector<jvalue>(args, args + parameterTypes(method->signature).size());
}

jvalue Vm::invoke(jobject object, jmethodID methodId, const std::vector<jvalue>& args, char returnType,
                  const char* function) {
    const auto* method = reinterpret_cast<const Method*>(methodId);
    Object* self = object != nullptr ? deref(object) : nullptr;
    if (method == nullptr || self == nullptr) {
        violation(std::string(function) + (method == nullptr ? " with a null method" : " on a null object"));
        return jvalue{};
    }
    auto own = self->cls->methods.find(method->name + method->signature);
    // The ID must be the very entry of the object's own class. Two classes can each have a
    // "callback()Z", and comparing addresses is what tells their IDs apart.
    if (own == self->cls->methods.end() || own->second.get() != method) {
        violation(std::string(function) + " of " + method->name + " on an object of another class");
        return jvalue{};
    }
    // The last character of the signature is the return type for the void and boolean methods
    // called here. A mismatch is recorded, but the body still runs.
    if (method->signature.back() != returnType) {
        violation(std::string(function) + " of " + method->name + method->signature + ", which returns another type");
    }
    return method->body(*this, self, args);
}

std::string hex(const std::vector<std::int8_t>& bytes) {
    std::string text;
    // Room for a space, two digits and the terminator.
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The bytes are signed, and the cast keeps a negative one to two digits: 1 and -1 give "01
        // ff".
        std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", static_cast<unsigned char>(bytes[i]));
        text += digits;
    }
    return text;
}

// Turns the result of a call into one line of text for a test to compare. A pending exception goes
// before any result and is cleared here, so a second call would no longer show it.
std::string outcome(Vm& vm, Object* result) {
    if (Object* pending = vm.pendingException()) {
        vm.clearPendingException();
        return "throws " + pending->cls->name + ": " + pending->text;
    }
    if (result == nullptr) return "null";
    // The forms stay distinct: bytes 1 and 2 give "[01 02]", an empty array "[]", the string null
    // gives its text in quotes and a null result the bare word.
    if (result->kind == Kind::ByteArray) return "[" + hex(result->bytes) + "]";
    if (result->kind == Kind::String) return "\"" + result->text + "\"";
    return "an object";
}

}  // namespace jnihost
