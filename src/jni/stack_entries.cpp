#include "stack_entries.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>

#include "../log/class_cache.h"
#include "../log/log_bridge.h"
#include "../stack/clocks.h"
#include "../stack/saturating.h"
#include "../stack/single_sends.h"
#include "../stack/transmit_times.h"
#include "static_objects.h"

namespace tarvonio {

namespace {

constexpr const char* kUninitialized = "Uninitialized network stack";
// Packets up to this many bytes are copied onto the stack to be sent.
constexpr jsize kStackCopyBytes = 2048;

void throwUninitialized(JNIEnv* env) { throwJavaException(env, kMeasurementInitializationException, kUninitialized); }

// Refuses a packet the stack could not send without reading or writing
// outside it; the message gives the offset and the length. firstByte is the
// packet's first byte (any value for an empty one).
bool packetFits(JNIEnv* env, jint length, unsigned char firstByte, jint timestampOffset, PacketLimits limits) {
    char message[200];
    const bool ipv6 = limits.ipv6MinimumLength > 0 && length > 0 && (firstByte >> 4) == 6;
    const std::int32_t minimumLength = ipv6 ? limits.ipv6MinimumLength : limits.minimumLength;
    if (length < minimumLength) {
        std::snprintf(message, sizeof message,
                      "Native : packet of %d bytes is shorter than %d bytes (timestamp offset %d)", static_cast<int>(length),
                      static_cast<int>(minimumLength), static_cast<int>(timestampOffset));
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

// The first two addresses of an init call as modified UTF-8, given back at
// the end. No stack reads more than two (the raw stacks: one of each
// family), so no more are copied.
class InitAddresses {
public:
    static constexpr jsize kMost = 2;

    InitAddresses(JNIEnv* env, jobjectArray addresses) : env_(env) {
        if (addresses == nullptr) return;
        const jsize length = env->GetArrayLength(addresses);
        for (jsize i = 0; i < length && i < kMost; ++i) {
            strings_[i] = static_cast<jstring>(env->GetObjectArrayElement(addresses, i));
            if (env->ExceptionCheck()) return;
            // A null element ends the list: a null first one leaves none.
            if (strings_[i] == nullptr) return;
            texts_[i] = env->GetStringUTFChars(strings_[i], nullptr);
            if (texts_[i] == nullptr) return;
            count_ = i + 1;
        }
    }
    ~InitAddresses() {
        // Only release calls here: they are allowed with an exception pending.
        for (jsize i = 0; i < kMost; ++i) {
            if (texts_[i] != nullptr) env_->ReleaseStringUTFChars(strings_[i], texts_[i]);
            if (strings_[i] != nullptr) env_->DeleteLocalRef(strings_[i]);
        }
    }
    InitAddresses(const InitAddresses&) = delete;
    InitAddresses& operator=(const InitAddresses&) = delete;

    // None for a null or empty array, a null first element, or a copy the VM
    // could not make (its error is then pending).
    const char* const* texts() const { return texts_; }
    int count() const { return count_; }

private:
    JNIEnv* env_;
    jstring strings_[kMost] = {};
    const char* texts_[kMost] = {};
    int count_ = 0;
};

// The private methods through which a stack object is told what became of
// its calls, for the last few classes seen: an entry call looks up none.
// Classes are held weakly, so none is kept from unloading.
struct ToldMethods {
    jmethodID batchSent = nullptr;       // batchSent(long start, long[] transmitTimes, int[] errors, long[] stamps)
    // A single send is told in a field, which costs it far less than a call
    // into Java: the serial of its transmit stamp, 0 for none, or its error negated.
    jfieldID singleSend = nullptr;
    jmethodID sendFailedNow = nullptr;   // sendFailedNow(int packetIndex, int error)
    jmethodID receiveDropped = nullptr;  // receiveDropped(long count)
    jmethodID atInit = nullptr;          // transmitStampsAtInit(boolean)
};

class ToldMethodCache {
public:
    ToldMethods of(JNIEnv* env, jobject self) {
        ToldMethods methods;
        if (self == nullptr) return methods;
        // The stack classes' own base, first: one check instead of a class lookup per call.
        const Known* known = stackBase(env);
        if (known != nullptr && env->IsInstanceOf(self, known->cls)) return known->methods;
        jclass cls = env->GetObjectClass(self);
        if (cls == nullptr) return methods;
        if (!cache_.find(env, cls, &methods)) {
            methods = lookUpAll(env, cls);
            cache_.add(env, cls, methods);
        }
        env->DeleteLocalRef(cls);
        return methods;
    }

private:
    struct Known {
        jclass cls;
        ToldMethods methods;
    };

    static ToldMethods lookUpAll(JNIEnv* env, jclass cls) {
        ToldMethods methods;
        methods.batchSent = lookUp(env, cls, "batchSent", "(J[J[I[J)V");
        methods.singleSend = lookUpField(env, cls, "singleSend", "J");
        methods.sendFailedNow = lookUp(env, cls, "sendFailedNow", "(II)V");
        methods.receiveDropped = lookUp(env, cls, "receiveDropped", "(J)V");
        methods.atInit = lookUp(env, cls, "transmitStampsAtInit", "(Z)V");
        return methods;
    }

    // The class every stack class extends, with its methods, held for
    // the library's life; null where the calling class loader has none.
    const Known* stackBase(JNIEnv* env) {
        const Known* known = stackBase_.load(std::memory_order_acquire);
        if (known != nullptr || searched_.load(std::memory_order_acquire) || env->ExceptionCheck()) return known;
        std::lock_guard<std::mutex> lock(searching_);
        known = stackBase_.load(std::memory_order_acquire);
        if (known != nullptr || searched_.load(std::memory_order_relaxed)) return known;
        jclass cls = env->FindClass("tarvo/measurements/nio/StackBase");
        if (cls == nullptr) {
            env->ExceptionClear();
        } else {
            auto held = static_cast<jclass>(env->NewGlobalRef(cls));
            env->DeleteLocalRef(cls);
            if (held != nullptr) {
                known = new Known{held, lookUpAll(env, held)};
                stackBase_.store(known, std::memory_order_release);
            } else {
                env->ExceptionClear();
            }
        }
        searched_.store(true, std::memory_order_release);
        return known;
    }

    static jmethodID lookUp(JNIEnv* env, jclass cls, const char* name, const char* signature) {
        jmethodID method = env->GetMethodID(cls, name, signature);
        // A class without it is told nothing.
        if (method == nullptr) env->ExceptionClear();
        return method;
    }
    static jfieldID lookUpField(JNIEnv* env, jclass cls, const char* name, const char* signature) {
        jfieldID field = env->GetFieldID(cls, name, signature);
        if (field == nullptr) env->ExceptionClear();
        return field;
    }
    ClassCache<ToldMethods> cache_;
    std::atomic<const Known*> stackBase_{nullptr};
    std::atomic<bool> searched_{false};
    std::mutex searching_;
};

// Never destroyed: entry calls may still run while the process exits.
ToldMethodCache& toldMethods() {
    static auto* cache = new ToldMethodCache;
    return *cache;
}

// Tells the calling object of each failed send as it happens, on the sending thread.
struct FailureTelling {
    JNIEnv* env;
    jobject self;
    jmethodID method;
};

void tellFailure(void* context, std::size_t index, std::int32_t error) {
    auto* telling = static_cast<FailureTelling*>(context);
    // No Java call with an exception pending; one that throws here ends the batch as a log line would.
    if (telling->method == nullptr || telling->env->ExceptionCheck()) return;
    telling->env->CallVoidMethod(telling->self, telling->method, static_cast<jint>(index), static_cast<jint>(error));
}

SendReport reportTelling(FailureTelling* telling, std::int64_t* transmitTimes, std::int32_t* errors,
                         std::int64_t* stamps = nullptr) {
    SendReport report;
    report.transmitTimes = transmitTimes;
    report.errors = errors;
    report.stamps = stamps;
    report.failed = tellFailure;
    report.context = telling;
    return report;
}

// Hands the calling object the outcome of its batch; nothing while an
// exception is pending, which the caller then sees instead.
void tellBatch(JNIEnv* env, jobject self, jmethodID method, std::int64_t start, const std::int64_t* transmitTimes,
               const std::int32_t* errors, const std::int64_t* stamps, std::size_t count) {
    if (method == nullptr || env->ExceptionCheck()) return;
    const auto length = static_cast<jsize>(count);
    jlongArray times = env->NewLongArray(length);
    jintArray codes = times != nullptr ? env->NewIntArray(length) : nullptr;
    jlongArray stamped = codes != nullptr ? env->NewLongArray(length) : nullptr;
    // Without all three the VM's OutOfMemoryError is pending.
    if (stamped != nullptr) {
        static_assert(sizeof(jint) == sizeof(std::int32_t), "errors are copied as they are");
        env->SetLongArrayRegion(times, 0, length, reinterpret_cast<const jlong*>(transmitTimes));
        env->SetIntArrayRegion(codes, 0, length, reinterpret_cast<const jint*>(errors));
        env->SetLongArrayRegion(stamped, 0, length, reinterpret_cast<const jlong*>(stamps));
        env->CallVoidMethod(self, method, static_cast<jlong>(start), times, codes, stamped);
    }
    if (stamped != nullptr) env->DeleteLocalRef(stamped);
    if (codes != nullptr) env->DeleteLocalRef(codes);
    if (times != nullptr) env->DeleteLocalRef(times);
}

// Tells the object that opened a stack whether its sends will have transmit times.
void handTransmitStampsAtInit(JNIEnv* env, jobject self, NetworkStackBase& stack) {
    if (self == nullptr || env->ExceptionCheck()) return;
    SessionRef session = stack.useSession();
    const bool told = session && (*session).transmitStampRoom() > 0;
    ToldMethods methods = toldMethods().of(env, self);
    if (methods.atInit != nullptr) env->CallVoidMethod(self, methods.atInit, static_cast<jboolean>(told));
}

// The stamps of earlier single sends, read at this entry call.
void readWaitingStamps(NetworkStackBase& stack, StackSession& session) {
    if (stack.singleSends.waiting() > 0) readSingleSendStamps(session);
}

// One packet sent at once. Its stamp is read when asked for, or by the next
// call that is no single send: a loop of single sends that never asks reads
// none, and the kernel's queue, whose room bounds them, holds them meanwhile.
std::int64_t sendOne(JNIEnv* env, jobject self, NetworkStackBase& stack, StackSession& session, unsigned char* data,
                     jsize length, jint timestampOffset, jint checksumFlag) {
    const ToldMethods methods = toldMethods().of(env, self);
    FailureTelling telling{env, self, methods.sendFailedNow};
    std::int32_t error = 0;
    const SendReport report = reportTelling(&telling, nullptr, &error);
    std::int64_t sendTime;
    std::uint64_t serial;
    {
        SendOutcomes errors(session, report, 1);
        SingleSendCall single(session);
        sendTime = stack.sendPacket(session, data, length, timestampOffset, checksumFlag);
        serial = single.serial();
    }
    if (methods.singleSend != nullptr && !env->ExceptionCheck()) {
        // A failure's error is above 0, so it is told negated; one below 0 stays below.
        const jlong told = error > 0 ? -static_cast<jlong>(error) : error < 0 ? error : static_cast<jlong>(serial);
        env->SetLongField(self, methods.singleSend, told);
    }
    return sendTime;
}

void registerOne(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits, std::int64_t offsetMicros,
                 jbyteArray packet, jint timestampOffset, jint checksumFlag) {
    EntryCall call;
    if (!call.admitted()) return;
    SessionRef session = stack.useSession();
    if (!session) {
        throwUninitialized(env);
        return;
    }
    JavaContextScope binding(env, self);
    readWaitingStamps(stack, *session);
    if (packet == nullptr) {
        throwNullPointerException(env, "packet");
        return;
    }
    jsize length = env->GetArrayLength(packet);
    jbyte first = 0;
    if (length > 0 && limits.ipv6MinimumLength > 0) env->GetByteArrayRegion(packet, 0, 1, &first);
    if (!packetFits(env, length, static_cast<unsigned char>(first), timestampOffset, limits)) return;
    jbyte* bytes = env->GetByteArrayElements(packet, nullptr);
    if (bytes == nullptr) return;
    bool registered = stack.registerPacketMicros(offsetMicros, reinterpret_cast<const unsigned char*>(bytes), length,
                                                 timestampOffset, checksumFlag);
    env->ReleaseByteArrayElements(packet, bytes, JNI_ABORT);
    if (!registered) throwJavaException(env, "java/lang/OutOfMemoryError", "Native : no memory to schedule the packet");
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
        InitAddresses given(env, addresses);
        if (env->ExceptionCheck()) {
            stack.abandonOpening();
            return;
        }
        // Without an address there is nothing to open: the stack is never asked.
        if (given.count() > 0) opened = stack.init(given.texts(), given.count());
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
    readWaitingStamps(stack, *session);
    const std::uint32_t dropped = stack.receive(*session, timeoutMillis);
    if (dropped == 0 || env->ExceptionCheck()) return;
    const ToldMethods methods = toldMethods().of(env, self);
    if (methods.receiveDropped != nullptr) env->CallVoidMethod(self, methods.receiveDropped, static_cast<jlong>(dropped));
}

void stackRegisterPacket(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits,
                         jlong timeOffsetMillis, jbyteArray packet, jint timestampOffset, jint checksumFlag) {
    registerOne(env, self, stack, limits, saturatingMul(timeOffsetMillis, 1000), packet, timestampOffset, checksumFlag);
}

void stackRegisterPacketMicros(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits,
                               jlong offsetMicros, jbyteArray packet, jint timestampOffset, jint checksumFlag) {
    registerOne(env, self, stack, limits, offsetMicros, packet, timestampOffset, checksumFlag);
}

void stackClearSchedule(NetworkStackBase& stack) {
    EntryCall call;
    if (!call.admitted()) return;
    stack.clearSchedule();
}

jlong stackSingleTransmitTime(NetworkStackBase& stack, jlong serial) {
    EntryCall call;
    if (!call.admitted() || serial <= 0) return -1;
    SessionRef session = stack.useSession();
    return transmitTimeOfSingleSend(stack.singleSends, session.get(), static_cast<std::uint64_t>(serial));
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
    readWaitingStamps(stack, *session);
    // The batch is the schedule as it stands now; packets registered while it
    // runs, from another thread or from a log line, go with the next one.
    PacketSchedule batch = stack.takeSchedule();
    std::size_t count = batch.size();
    constexpr std::size_t kBytesPerPacket = 3 * sizeof(std::int64_t) + sizeof(std::int32_t);
    if (count > static_cast<std::size_t>(INT_MAX) || count > SIZE_MAX / kBytesPerPacket) {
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
    // Send times, transmit times, stamps, then errors: 28 bytes a packet, made before the batch.
    auto* sendTimes = static_cast<std::int64_t*>(std::malloc(count > 0 ? count * kBytesPerPacket : 1));
    if (sendTimes == nullptr) {
        stack.restoreSchedule(batch);
        env->DeleteLocalRef(result);
        throwJavaException(env, "java/lang/OutOfMemoryError", "Native : no memory for the send times");
        return nullptr;
    }
    std::int64_t* transmitTimes = sendTimes + count;
    std::int64_t* stamps = transmitTimes + count;
    auto* errors = reinterpret_cast<std::int32_t*>(stamps + count);
    const ToldMethods methods = toldMethods().of(env, self);
    FailureTelling telling{env, self, methods.sendFailedNow};
    const std::int64_t start = stack.sendScheduled(*session, batch, sendTimes, reportTelling(&telling, transmitTimes, errors, stamps));
    static_assert(sizeof(jlong) == sizeof(std::int64_t), "send times are copied as they are");
    // A log line that threw during the batch leaves its exception to the caller.
    if (!env->ExceptionCheck()) {
        env->SetLongArrayRegion(result, 0, static_cast<jsize>(count), reinterpret_cast<const jlong*>(sendTimes));
    }
    tellBatch(env, self, methods.batchSent, start, transmitTimes, errors, stamps, count);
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
    // The stack stamps and sends a copy, so the stamp and checksums written for
    // the send never reach the Java array. A probe fits a copy on the stack;
    // the VM's own copy serves a longer packet.
    if (length <= kStackCopyBytes) {
        unsigned char copy[kStackCopyBytes];
        if (length > 0) env->GetByteArrayRegion(packet, 0, length, reinterpret_cast<jbyte*>(copy));
        if (!packetFits(env, length, length > 0 ? copy[0] : 0, timestampOffset, limits)) return -1;
        return sendOne(env, self, stack, *session, copy, length, timestampOffset, checksumFlag);
    }
    jbyte* bytes = env->GetByteArrayElements(packet, nullptr);
    if (bytes == nullptr) return -1;
    if (!packetFits(env, length, static_cast<unsigned char>(bytes[0]), timestampOffset, limits)) {
        env->ReleaseByteArrayElements(packet, bytes, JNI_ABORT);
        return -1;
    }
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
