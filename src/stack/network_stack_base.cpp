#include "network_stack_base.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "../log/log_bridge.h"
#include "../platform/timing.h"
#include "clocks.h"
#include "realtime_batch.h"
#include "saturating.h"
#include "send_report.h"
#include "single_sends.h"
#include "transmit_times.h"

namespace tarvonio {

// With 8-byte pointers the offsets are 0, 8, 12, 13, 16 and 20. registerPacket fills the struct by
// position, so it relies on this order too.
static_assert(offsetof(PacketDetails, data) == 0, "PacketDetails field order");
static_assert(offsetof(PacketDetails, length) == sizeof(void*), "PacketDetails field order");
static_assert(offsetof(PacketDetails, hasTimestamp) == sizeof(void*) + 4, "PacketDetails field order");
static_assert(offsetof(PacketDetails, hasChecksum) == sizeof(void*) + 5, "PacketDetails field order");
static_assert(offsetof(PacketDetails, timestampOffset) == sizeof(void*) + 8, "PacketDetails field order");
static_assert(offsetof(PacketDetails, checksumFlag) == sizeof(void*) + 12, "PacketDetails field order");

namespace {

// Looks up a method and clears the lookup's NoSuchMethodError when it fails.
jmethodID findMethod(JNIEnv* env, jclass cls, const char* name, const char* signature) {
    jmethodID method = env->GetMethodID(cls, name, signature);
    // JNI allows few calls while an exception is pending, and setCallbackContext goes on looking
    // up methods; it reports a missing one by its text instead.
    if (method == nullptr) env->ExceptionClear();
    return method;
}

bool javaCallFailed(JNIEnv* env) { return env->ExceptionCheck() == JNI_TRUE; }

// The session whose batch the calling thread is sending, if any.
thread_local const StackSession* batchOnThisThread = nullptr;

// Marks the calling thread as sending a batch on one session for a scope.
class BatchOnThisThread {
public:
    // The earlier mark is kept and put back, so a batch nested in another on the same thread
    // leaves the outer one marked.
    explicit BatchOnThisThread(const StackSession* session) : previous_(batchOnThisThread) {
        batchOnThisThread = session;
    }
    ~BatchOnThisThread() { batchOnThisThread = previous_; }
    BatchOnThisThread(const BatchOnThisThread&) = delete;
    BatchOnThisThread& operator=(const BatchOnThisThread&) = delete;

private:
    const StackSession* previous_;
};

}  // namespace

NetworkStackBase::~NetworkStackBase() {
    freeCopies(scheduledPackets);
    // A stack still open at unload gives its session back; nothing is running
    // on it any more, or the stack would not be destroyed.
    if (openSession != nullptr) {
        SessionRef last(openSession);
        openSession = nullptr;
    }
}

bool NetworkStackBase::isInitialized() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return state == State::Open;
}

SessionRef NetworkStackBase::useSession() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state != State::Open) return SessionRef();
    // The hold is taken under the same lock as the state check, so a close cannot give up the
    // stack's own hold in between.
    openSession->hold();
    return SessionRef(openSession);
}

// Of two threads opening at once only one finds Closed; the other gets false. The winner must go
// on to opened or abandonOpening, or the stack stays in Opening.
bool NetworkStackBase::beginOpening() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state != State::Closed) return false;
    state = State::Opening;
    return true;
}

void NetworkStackBase::abandonOpening() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state == State::Opening) state = State::Closed;
}

void NetworkStackBase::opened(StackSession* opening) {
    opening->singleSends_ = &singleSends;
    std::lock_guard<std::mutex> lock(stateMutex);
    openSession = opening;
    state = State::Open;
}

SessionRef NetworkStackBase::beginClosing() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state != State::Open) return SessionRef();
    // Closing refuses new calls and a new opening alike until endClosing sets Closed.
    state = State::Closing;
    SessionRef closing(openSession);  // takes over the stack's own hold
    openSession = nullptr;
    return closing;
}

void NetworkStackBase::endClosing(SessionRef& closing) {
    if (closing) {
        // The stamps of single sends are read now, or never: the queue goes with the session.
        readSingleSendStamps(*closing, SingleSends::kCloseWaitMicros);
        singleSends.giveUpSession((*closing).id());
        (*closing).markClosed();
    }
    // Released here, or by the last call still using it.
    closing.reset();
    std::lock_guard<std::mutex> lock(stateMutex);
    state = State::Closed;
}

void NetworkStackBase::sendFailed(StackSession& session, int error) {
    if (batchOnThisThread == &session) {
        session.batchSendFailureLines.log(LogLevel::Severe, "send failed with error: %d", error);
    } else {
        logFormat(LogLevel::Severe, "send failed with error: %d", error);
    }
    SendOutcomes::failed(session, error);
}

void NetworkStackBase::discardSession() {
    SessionRef closing = beginClosing();
    endClosing(closing);
}

bool NetworkStackBase::beginReceive() {
    bool expected = false;
    // Lets one receive in at a time and answers false to a second. The acquire pairs with
    // endReceive's release, so the next receiver sees what the last one wrote.
    return receiving.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void NetworkStackBase::endReceive() { receiving.store(false, std::memory_order_release); }

// Returns null when the context can be used, else the text of the first missing method. A JNIEnv
// belongs to one thread, so receive must run on the thread that called this.
const char* NetworkStackBase::setCallbackContext(JNIEnv* javaEnv, jobject buffer, jobject callback) {
    env = javaEnv;
    callbackObject = callback;
    bufferObject = buffer;
    bufferMode = false;
    callbackMode = false;
    if (buffer != nullptr) {
        bufferMode = true;
        jclass cls = env->GetObjectClass(buffer);
        addPacketMethod = findMethod(env, cls, "addPacket", "([BIJJ)V");
        clearMethod = findMethod(env, cls, "clear", "()V");
        env->DeleteLocalRef(cls);
    }
    if (callback != nullptr) {
        callbackMode = true;
        jclass cls = env->GetObjectClass(callback);
        callbackMethod = findMethod(env, cls, "callback", "()Z");
        callbackPacketMethod = findMethod(env, cls, "callback", "([BJJ)Z");
        env->DeleteLocalRef(cls);
    }
    // Only what the chosen delivery mode calls must exist.
    if (bufferMode && addPacketMethod == nullptr) return "Native : buffer has no method addPacket([BIJJ)V";
    if (bufferMode && callbackMode && clearMethod == nullptr) return "Native : buffer has no method clear()V";
    if (bufferMode && callbackMode && callbackMethod == nullptr)
        return "Native : callback has no method callback()Z";
    if (!bufferMode && callbackMode && callbackPacketMethod == nullptr)
        return "Native : callback has no method callback([BJJ)Z";
    return nullptr;
}

std::uint32_t NetworkStackBase::receive(StackSession& onSession, std::int64_t timeoutMillis) {
    const std::int64_t deadline = saturatingAdd(JavaTimeNanos(), saturatingMul(timeoutMillis, 1000));
    // Read once: a size set from another thread meanwhile applies to the next call.
    const std::int32_t batchSize = callbackBufferSize.load(std::memory_order_relaxed);
    bool stop = false;
    std::int64_t count = 0;
    unsigned char packet[kReceiveBufferSize];
    while (!stop && !onSession.isClosed()) {
        timeval selectTime;
        remainingSelectTime(JavaTimeNanos(), deadline, &selectTime);
        if (selectTime.tv_sec < 0 || (selectTime.tv_sec == 0 && selectTime.tv_usec < kMinimumWaitMicros)) break;
        std::int64_t packetReceiveTime = 0;
        std::int64_t packetMicrosecReceiveTime = 0;
        int length = receiveOne(onSession, selectTime, packet, &packetReceiveTime, &packetMicrosecReceiveTime);
        // A log line of the stack may have thrown.
        if (javaCallFailed(env)) return 0;
        if (length <= 0) continue;
        if (length > kReceiveBufferSize) length = kReceiveBufferSize;

        jbyteArray array = env->NewByteArray(length);
        if (array == nullptr) return 0;  // the VM's OutOfMemoryError is pending
        env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(packet));
        if (bufferMode) {
            env->CallVoidMethod(bufferObject, addPacketMethod, array, static_cast<jint>(length),
                                static_cast<jlong>(packetReceiveTime), static_cast<jlong>(packetMicrosecReceiveTime));
            env->DeleteLocalRef(array);
            if (javaCallFailed(env)) return 0;
            ++count;
            if (callbackMode && count > batchSize) {
                stop = env->CallBooleanMethod(callbackObject, callbackMethod) != JNI_FALSE;
                if (javaCallFailed(env)) return 0;
                env->CallVoidMethod(bufferObject, clearMethod);
                if (javaCallFailed(env)) return 0;
                count = 0;
            }
        } else {
            stop = env->CallBooleanMethod(callbackObject, callbackPacketMethod, array,
                                          static_cast<jlong>(packetReceiveTime),
                                          static_cast<jlong>(packetMicrosecReceiveTime)) != JNI_FALSE;
            env->DeleteLocalRef(array);
            if (javaCallFailed(env)) return 0;
        }
    }
    if (bufferMode && callbackMode) {
        env->CallBooleanMethod(callbackObject, callbackMethod);
        if (javaCallFailed(env)) return 0;
        env->CallVoidMethod(bufferObject, clearMethod);
        if (javaCallFailed(env)) return 0;
    }
    onSession.receiveFailureLines.reportLeftOut();
    if (javaCallFailed(env)) return 0;
    // Packets lost on this machine are not the network's loss: say so, for
    // the drops since the last receive that said so.
    std::uint32_t dropped = onSession.takeUnreportedDrops();
    if (dropped > 0) logFormat(LogLevel::Warning, "Native : %u packets dropped by the receive queue", dropped);
    return dropped;
}

bool NetworkStackBase::registerPacket(std::int64_t timeOffset, const unsigned char* data, std::int32_t length,
                                      std::int32_t timestampOffset, std::int32_t checksumFlag) {
    return registerPacketMicros(saturatingMul(timeOffset, 1000), data, length, timestampOffset, checksumFlag);
}

bool NetworkStackBase::registerPacketMicros(std::int64_t offsetMicros, const unsigned char* data,
                                            std::int32_t length, std::int32_t timestampOffset,
                                            std::int32_t checksumFlag) {
    if (length < 0) return false;
    // malloc(0) may answer null; a zero-length packet still needs a copy to own.
    auto* copy = static_cast<unsigned char*>(std::malloc(length > 0 ? static_cast<std::size_t>(length) : 1));
    if (copy == nullptr) return false;
    if (length > 0) std::memcpy(copy, data, static_cast<std::size_t>(length));
    PacketDetails packetToAdd{copy, length, timestampOffset > 0, checksumFlag > 0, timestampOffset, checksumFlag};
    // The list node is made outside the lock and spliced in under it.
    PacketSchedule entry;
    try {
        entry.emplace_back(offsetMicros, packetToAdd);
    } catch (const std::bad_alloc&) {
        std::free(copy);
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    scheduledPackets.splice(scheduledPackets.end(), entry);
    return true;
}

std::size_t NetworkStackBase::clearSchedule() {
    PacketSchedule dropped = takeSchedule();
    const std::size_t count = dropped.size();
    freeCopies(dropped);
    return count;
}

std::size_t NetworkStackBase::scheduledPacketCount() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return scheduledPackets.size();
}

PacketSchedule NetworkStackBase::takeSchedule() {
    PacketSchedule batch;
    std::lock_guard<std::mutex> lock(stateMutex);
    // The whole list moves at once; packets registered from now on belong to the next batch.
    batch.splice(batch.end(), scheduledPackets);
    return batch;
}

void NetworkStackBase::restoreSchedule(PacketSchedule& batch) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Put in front, so these packets stay ahead of those registered since they were taken.
    scheduledPackets.splice(scheduledPackets.begin(), batch);
}

std::int64_t NetworkStackBase::sendScheduled(StackSession& onSession, PacketSchedule& batch, std::int64_t* sendTimes,
                                             const SendReport& report) {
    TransmitTimes transmitted(onSession, report.transmitTimes, batch.size());
    SendOutcomes errors(onSession, report, batch.size());
    RealtimeBatch realtime;
    const std::int64_t sleepMargin = realtime.raised() ? kRealtimeSleepOvershootMicros : kSleepOvershootMicros;
    const std::int64_t start = JavaTimeNanos();
    std::int64_t previous = 0;
    std::size_t i = 0;
    bool cancelled = false;
    BatchOnThisThread sending(&onSession);
    beginPreciseWaits();
    for (auto& entry : batch) {
        // A packet never leaves before start + offset. One whose offset equals
        // the one before follows it at once, with no clock read.
        if (!cancelled && entry.first != previous) {
            cancelled = !onSession.waitUntilPrecisely(saturatingAdd(start, entry.first), sleepMargin);
        }
        previous = entry.first;
        cancelled = cancelled || onSession.isClosed() || javaExceptionPending();
        transmitted.nextPacket(i);
        errors.nextPacket(i);
        if (cancelled) {
            errors.notTried();
            sendTimes[i++] = -1;
        } else {
            sendTimes[i++] = sendDetails(onSession, entry.second);
        }
    }
    endPreciseWaits();
    transmitted.finish();
    // Copies are freed only once the whole batch is out: nothing is released
    // or allocated between two sends.
    freeCopies(batch);
    onSession.batchSendFailureLines.reportLeftOut();
    return start;
}

void NetworkStackBase::freeCopies(PacketSchedule& schedule) {
    for (auto& entry : schedule) std::free(entry.second.data);
    // Clearing drops the freed pointers, so a second call on the same list frees nothing twice.
    schedule.clear();
}

}  // namespace tarvonio
