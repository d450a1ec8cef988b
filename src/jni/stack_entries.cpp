#include "stack_entries.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "../log/class_cache.h"
#include "../log/log_bridge.h"
#include "../stack/clocks.h"
#include "../stack/transmit_times.h"
#include "static_objects.h"

namespace tarvonio {

namespace {

constexpr const char* kUninitialized = "Uninitialized network stack";
// Packets up to this many bytes are copied onto the stack to be sent.
constexpr jsize kStackCopyBytes = 2048;

void throwUninitialized(JNIEnv* env) { throwJavaException(env, kMeasurementInitializationException, kUninitialized); }

// Refuses a packet the stack could not send without reading or writing
// outside it; the message gives the offset and the length.
bool packetFits(JNIEnv* env, jint length, jint timestampOffset, PacketLimits limits) {
    char message[200];
    if (length < limits.minimumLength) {
        std::snprintf(message, sizeof message,
                      "Native : packet of %d bytes is shorter than %d bytes (timestamp offset %d)", static_cast<int>(length),
                      static_cast<int>(limits.minimumLength), static_cast<int>(timestampOffset));
        throwMeasurementException(env, message);
        return false;
    }
    if (timestampOffset != kNone && (timestampOffset < 0 || timestampOffset > length - limits.stampBytes)) {
        std::snprintf(message, sizeof message,
                      "Native : timestamp offset %d leaves no room for the %d-byte stamp in a packet of %d bytes",
                      static_cast<int>(timestampOffset), static_cast<int>(limits.stampBytes), static_cast<int>(length));
        throwMeasurementException(env, message);
        return false;
    }
    return true;
}

// The first address of an init call as modified UTF-8, given back at the end.
// No stack reads more than the first address, so no more are copied.
class FirstAddress {
public:
    FirstAddress(JNIEnv* env, jobjectArray addresses) : env_(env) {
        if (addresses == nullptr || env->GetArrayLength(addresses) == 0) return;
        string_ = static_cast<jstring>(env->GetObjectArrayElement(addresses, 0));
        if (string_ != nullptr) text_ = env->GetStringUTFChars(string_, nullptr);
    }
    ~FirstAddress() {
        // Only release calls here: they are allowed with an exception pending.
        if (text_ != nullptr) env_->ReleaseStringUTFChars(string_, text_);
        if (string_ != nullptr) env_->DeleteLocalRef(string_);
    }
    FirstAddress(const FirstAddress&) = delete;
    FirstAddress& operator=(const FirstAddress&) = delete;

    // Null for a null or empty array, a null element, or a copy the VM could
    // not make (its error is then pending).
    const char* text() const { return text_; }

private:
    JNIEnv* env_;
    jstring string_ = nullptr;
    const char* text_ = nullptr;
};

// The private methods through which a stack class takes the transmit times of
// its last send call, for the last few classes seen: an entry call looks up
// none. Classes are held weakly, so none is kept from unloading.
struct TransmittedMethods {
    jmethodID many = nullptr;  // transmitted(long[])
    jmethodID one = nullptr;   // transmitted(long)
    jmethodID atInit = nullptr;  // transmitStampsAtInit(boolean)
};

class TransmittedMethodCache {
public:
    TransmittedMethods of(JNIEnv* env, jobject self) {
        TransmittedMethods methods;
        jclass cls = env->GetObjectClass(self);
        if (cls == nullptr) return methods;
        if (!cache_.find(env, cls, &methods)) {
            methods.many = lookUp(env, cls, "transmitted", "([J)V");
            methods.one = lookUp(env, cls, "transmitted", "(J)V");
            methods.atInit = lookUp(env, cls, "transmitStampsAtInit", "(Z)V");
            cache_.add(env, cls, methods);
        }
        env->DeleteLocalRef(cls);
        return methods;
    }

private:
    static jmethodID lookUp(JNIEnv* env, jclass cls, const char* name, const char* signature) {
        jmethodID method = env->GetMethodID(cls, name, signature);
        // A class without it is told nothing.
        if (method == nullptr) env->ExceptionClear();
        return method;
    }
    ClassCache<TransmittedMethods> cache_;
};

// Never destroyed: entry calls may still run while the process exits.
TransmittedMethodCache& transmittedMethods() {
    static auto* cache = new TransmittedMethodCache;
    return *cache;
}

// Hands the calling object the transmit times of its call; nothing while an
// exception is pending, which the caller then sees instead.
void handTransmitTimes(JNIEnv* env, jobject self, const std::int64_t* times, std::size_t count) {
    if (self == nullptr || env->ExceptionCheck()) return;
    TransmittedMethods methods = transmittedMethods().of(env, self);
    if (count == 1 && methods.one != nullptr) {
        env->CallVoidMethod(self, methods.one, static_cast<jlong>(times[0]));
        return;
    }
    if (methods.many == nullptr) return;
    jlongArray array = env->NewLongArray(static_cast<jsize>(count));
    if (array == nullptr) return;  // the VM's OutOfMemoryError is pending
    env->SetLongArrayRegion(array, 0, static_cast<jsize>(count), reinterpret_cast<const jlong*>(times));
    env->CallVoidMethod(self, methods.many, array);
    env->DeleteLocalRef(array);
}

// Tells the object that opened a stack whether its sends will have transmit times.
void handTransmitStampsAtInit(JNIEnv* env, jobject self, NetworkStackBase& stack) {
    if (self == nullptr || env->ExceptionCheck()) return;
    SessionRef session = stack.useSession();
    const bool told = session && (*session).transmitStampRoom() > 0;
    TransmittedMethods methods = transmittedMethods().of(env, self);
    if (methods.atInit != nullptr) env->CallVoidMethod(self, methods.atInit, static_cast<jboolean>(told));
}

// One packet sent at once, its transmit time gathered and handed up.
std::int64_t sendOne(JNIEnv* env, jobject self, NetworkStackBase& stack, StackSession& session, unsigned char* data,
                     jsize length, jint timestampOffset, jint checksumFlag) {
    std::int64_t transmitTime = -1;
    std::int64_t sendTime;
    {
        TransmitTimes transmitted(session, &transmitTime, 1);
        sendTime = stack.sendPacket(session, data, length, timestampOffset, checksumFlag);
        transmitted.finish();
    }
    handTransmitTimes(env, self, &transmitTime, 1);
    return sendTime;
}

}  // namespace

void stackInit(JNIEnv* env, jobject self, NetworkStackBase& stack, jobjectArray addresses, bool usesAddress) {
    EntryCall call;
    if (!call.admitted()) return;
    // init binds before it looks at the stack, unlike the other entries.
    JavaContextScope binding(env, self);
    forgetFailureReason();
    // Of two inits at once, or one from inside the other's log line, only
    // the first opens.
    if (!stack.beginOpening()) {
        throwJavaException(env, kMeasurementInitializationException, "Network Stack must close before re initialization");
        return;
    }
    bool opened = false;
    if (!usesAddress) {
        opened = stack.init(nullptr, 0);
    } else {
        FirstAddress address(env, addresses);
        if (env->ExceptionCheck()) {
            stack.abandonOpening();
            return;
        }
        // Without an address there is nothing to open: the stack is never asked.
        if (address.text() != nullptr) {
            const char* texts[] = {address.text()};
            opened = stack.init(texts, 1);
        }
    }
    if (!opened) stack.abandonOpening();
    if (env->ExceptionCheck()) {
        // A log line threw: the caller gets that exception and no open stack.
        if (opened) stack.discardSession();
        return;
    }
    if (!opened) {
        // The reason the stack recorded, if any, goes with it as the cause.
        throwWithFailureReason(env, kMeasurementInitializationException, kUninitialized);
        return;
    }
    handTransmitStampsAtInit(env, self, stack);
}

void stackClose(JNIEnv* env, jobject self, NetworkStackBase& stack) {
    EntryCall call;
    if (!call.admitted() || !stack.isInitialized()) return;
    JavaContextScope binding(env, self);
    stack.close();
}

void stackReceive(JNIEnv* env, jobject self, NetworkStackBase& stack, jlong timeoutMillis, jobject buffer,
                  jobject callback) {
    EntryCall call;
    if (!call.admitted()) return;
    SessionRef session = stack.useSession();
    if (!session) {
        throwUninitialized(env);
        return;
    }
    JavaContextScope binding(env, self);
    if (buffer == nullptr && callback == nullptr) {
        throwMeasurementException(env, "Native : No Buffer or callback context.");
        return;
    }
    ReceiveClaim claim(stack);
    if (!claim.claimed()) {
        throwMeasurementException(env, "Native : receive already in progress");
        return;
    }
    if (const char* missing = stack.setCallbackContext(env, buffer, callback)) {
        throwMeasurementException(env, missing);
        return;
    }
    stack.receive(*session, timeoutMillis);
}

void stackRegisterPacket(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits,
                         jlong timeOffsetMillis, jbyteArray packet, jint timestampOffset, jint checksumFlag) {
    EntryCall call;
    if (!call.admitted()) return;
    if (!stack.isInitialized()) {
        throwUninitialized(env);
        return;
    }
    JavaContextScope binding(env, self);
    if (packet == nullptr) {
        throwNullPointerException(env, "packet");
        return;
    }
    jsize length = env->GetArrayLength(packet);
    if (!packetFits(env, length, timestampOffset, limits)) return;
    jbyte* bytes = env->GetByteArrayElements(packet, nullptr);
    if (bytes == nullptr) return;
    bool registered = stack.registerPacket(timeOffsetMillis, reinterpret_cast<const unsigned char*>(bytes), length,
                                           timestampOffset, checksumFlag);
    env->ReleaseByteArrayElements(packet, bytes, JNI_ABORT);
    if (!registered) throwJavaException(env, "java/lang/OutOfMemoryError", "Native : no memory to schedule the packet");
}

jlongArray stackSend(JNIEnv* env, jobject self, NetworkStackBase& stack) {
    EntryCall call;
    if (!call.admitted()) return nullptr;
    SessionRef session = stack.useSession();
    if (!session) {
        throwUninitialized(env);
        return nullptr;
    }
    JavaContextScope binding(env, self);
    // The batch is the schedule as it stands now; packets registered while it
    // runs, from another thread or from a log line, go with the next one.
    PacketSchedule batch = stack.takeSchedule();
    std::size_t count = batch.size();
    if (count > static_cast<std::size_t>(INT_MAX) || count > SIZE_MAX / (2 * sizeof(std::int64_t))) {
        stack.restoreSchedule(batch);
        throwMeasurementException(env, "Native : too many packets scheduled for one send");
        return nullptr;
    }
    // Both arrays are made before the batch, so send times are never lost to a
    // failed allocation after the packets went out.
    jlongArray result = env->NewLongArray(static_cast<jsize>(count));
    if (result == nullptr) {
        stack.restoreSchedule(batch);
        return nullptr;
    }
    // Send times, then transmit times: 16 bytes a packet, made before the batch.
    auto* sendTimes = static_cast<std::int64_t*>(std::malloc(count > 0 ? 2 * count * sizeof(std::int64_t) : 1));
    if (sendTimes == nullptr) {
        stack.restoreSchedule(batch);
        env->DeleteLocalRef(result);
        throwJavaException(env, "java/lang/OutOfMemoryError", "Native : no memory for the send times");
        return nullptr;
    }
    std::int64_t* transmitTimes = sendTimes + count;
    stack.sendScheduled(*session, batch, sendTimes, transmitTimes);
    static_assert(sizeof(jlong) == sizeof(std::int64_t), "send times are copied as they are");
    // A log line that threw during the batch leaves its exception to the caller.
    if (!env->ExceptionCheck()) {
        env->SetLongArrayRegion(result, 0, static_cast<jsize>(count), reinterpret_cast<const jlong*>(sendTimes));
    }
    handTransmitTimes(env, self, transmitTimes, count);
    std::free(sendTimes);
    return result;
}

jlong stackSendPacket(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits, jbyteArray packet,
                      jint timestampOffset, jint checksumFlag) {
    EntryCall call;
    if (!call.admitted()) return -1;
    SessionRef session = stack.useSession();
    if (!session) {
        throwUninitialized(env);
        return -1;
    }
    JavaContextScope binding(env, self);
    if (packet == nullptr) {
        throwNullPointerException(env, "packet");
        return -1;
    }
    jsize length = env->GetArrayLength(packet);
    if (!packetFits(env, length, timestampOffset, limits)) return -1;
    // The stack stamps and sends a copy, so the stamp and checksums written for
    // the send never reach the Java array. A probe fits a copy on the stack;
    // the VM's own copy serves a longer packet.
    if (length <= kStackCopyBytes) {
        unsigned char copy[kStackCopyBytes];
        env->GetByteArrayRegion(packet, 0, length, reinterpret_cast<jbyte*>(copy));
        return sendOne(env, self, stack, *session, copy, length, timestampOffset, checksumFlag);
    }
    jbyte* bytes = env->GetByteArrayElements(packet, nullptr);
    if (bytes == nullptr) return -1;
    std::int64_t sendTime = sendOne(env, self, stack, *session, reinterpret_cast<unsigned char*>(bytes), length,
                                    timestampOffset, checksumFlag);
    env->ReleaseByteArrayElements(packet, bytes, JNI_ABORT);
    return sendTime;
}

jlong stackSendTimedPacket(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits,
                           jbyteArray packet, jint delayMillis) {
    EntryCall call;
    if (!call.admitted()) return -1;
    // The delay comes first, even before the stack is looked at; a negative one does not sleep.
    sleepMillis(delayMillis);
    return stackSendPacket(env, self, stack, limits, packet, kNone, kNone);
}

}  // namespace tarvonio
