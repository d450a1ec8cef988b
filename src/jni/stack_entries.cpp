#include "stack_entries.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "../log/log_bridge.h"
#include "../stack/clocks.h"
#include "static_objects.h"

namespace tarvonio {

namespace {

constexpr const char* kUninitialized = "Uninitialized network stack";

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

// Copies the Java strings of one init call and gives them back at the end.
class AddressTexts {
public:
    AddressTexts(JNIEnv* env, jobjectArray addresses) : env_(env), addresses_(addresses) {}
    ~AddressTexts() {
        // Only release calls here: they are allowed with an exception pending.
        for (jsize i = 0; i < taken_; ++i) {
            env_->ReleaseStringUTFChars(strings_[i], texts_[i]);
            env_->DeleteLocalRef(strings_[i]);
        }
        std::free(texts_);
        std::free(strings_);
    }
    AddressTexts(const AddressTexts&) = delete;
    AddressTexts& operator=(const AddressTexts&) = delete;

    // False with nothing pending for a null element; false with the VM's
    // error pending when it could not copy.
    bool take(jsize count) {
        if (env_->EnsureLocalCapacity(count) != 0) return false;
        texts_ = static_cast<const char**>(std::calloc(static_cast<std::size_t>(count), sizeof *texts_));
        strings_ = static_cast<jstring*>(std::calloc(static_cast<std::size_t>(count), sizeof *strings_));
        if (texts_ == nullptr || strings_ == nullptr) return false;
        for (jsize i = 0; i < count; ++i) {
            auto text = static_cast<jstring>(env_->GetObjectArrayElement(addresses_, i));
            if (text == nullptr) return false;
            const char* chars = env_->GetStringUTFChars(text, nullptr);
            if (chars == nullptr) {
                env_->DeleteLocalRef(text);
                return false;
            }
            strings_[i] = text;
            texts_[i] = chars;
            taken_ = i + 1;
        }
        return true;
    }
    const char* const* texts() const { return texts_; }

private:
    JNIEnv* env_;
    jobjectArray addresses_;
    const char** texts_ = nullptr;
    jstring* strings_ = nullptr;
    jsize taken_ = 0;
};

}  // namespace

void stackInit(JNIEnv* env, jobject self, NetworkStackBase& stack, jobjectArray addresses) {
    EntryCall call;
    // init binds before it looks at the stack, unlike the other entries.
    JavaContextScope binding(env, self);
    if (stack.isInitialized()) {
        throwJavaException(env, kMeasurementInitializationException, "Network Stack must close before re initialization");
        return;
    }
    // Without an address there is nothing to open: the stack is never asked.
    jsize count = addresses != nullptr ? env->GetArrayLength(addresses) : 0;
    if (count == 0) {
        throwUninitialized(env);
        return;
    }
    bool opened = false;
    {
        AddressTexts texts(env, addresses);
        if (texts.take(count)) {
            opened = stack.init(texts.texts(), count);
        } else if (env->ExceptionCheck()) {
            return;
        }
    }
    if (!opened) throwUninitialized(env);
}

void stackClose(JNIEnv* env, jobject self, NetworkStackBase& stack) {
    EntryCall call;
    if (!stack.isInitialized()) return;
    JavaContextScope binding(env, self);
    stack.close();
}

void stackReceive(JNIEnv* env, jobject self, NetworkStackBase& stack, jlong timeoutMillis, jobject buffer,
                  jobject callback) {
    EntryCall call;
    if (!stack.isInitialized()) {
        throwUninitialized(env);
        return;
    }
    JavaContextScope binding(env, self);
    if (buffer == nullptr && callback == nullptr) {
        throwMeasurementException(env, "Native : No Buffer or callback context.");
        return;
    }
    if (const char* missing = stack.setCallbackContext(env, buffer, callback)) {
        throwMeasurementException(env, missing);
        return;
    }
    stack.receive(timeoutMillis);
}

void stackRegisterPacket(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits,
                         jlong timeOffsetMillis, jbyteArray packet, jint timestampOffset, jint checksumFlag) {
    EntryCall call;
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
    if (!stack.isInitialized()) {
        throwUninitialized(env);
        return nullptr;
    }
    JavaContextScope binding(env, self);
    std::size_t count = stack.scheduledPacketCount();
    if (count > static_cast<std::size_t>(INT_MAX)) {
        throwMeasurementException(env, "Native : too many packets scheduled for one send");
        return nullptr;
    }
    // Both arrays are made before the batch, so send times are never lost to a
    // failed allocation after the packets went out.
    jlongArray result = env->NewLongArray(static_cast<jsize>(count));
    if (result == nullptr) return nullptr;
    auto* sendTimes = static_cast<std::int64_t*>(std::malloc(count > 0 ? count * sizeof(std::int64_t) : 1));
    if (sendTimes == nullptr) {
        env->DeleteLocalRef(result);
        throwJavaException(env, "java/lang/OutOfMemoryError", "Native : no memory for the send times");
        return nullptr;
    }
    stack.sendScheduled(sendTimes);
    static_assert(sizeof(jlong) == sizeof(std::int64_t), "send times are copied as they are");
    env->SetLongArrayRegion(result, 0, static_cast<jsize>(count), reinterpret_cast<const jlong*>(sendTimes));
    std::free(sendTimes);
    return result;
}

jlong stackSendPacket(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits, jbyteArray packet,
                      jint timestampOffset, jint checksumFlag) {
    EntryCall call;
    if (!stack.isInitialized()) {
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
    jbyte* bytes = env->GetByteArrayElements(packet, nullptr);
    if (bytes == nullptr) return -1;
    std::int64_t sendTime =
        stack.sendPacket(reinterpret_cast<unsigned char*>(bytes), length, timestampOffset, checksumFlag);
    // The stamp and checksums written for the send do not reach the Java array.
    env->ReleaseByteArrayElements(packet, bytes, JNI_ABORT);
    return sendTime;
}

jlong stackSendTimedPacket(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits,
                           jbyteArray packet, jint delayMillis) {
    EntryCall call;
    // The delay comes first, even before the stack is looked at; a negative one does not sleep.
    sleepMillis(delayMillis);
    return stackSendPacket(env, self, stack, limits, packet, kNone, kNone);
}

}  // namespace tarvonio
