// The natives of RawNetworkStack and PelkarNetworkStack: the same entry code,
// each acting on its own static stack.
#include <jni.h>

#include "../raw/raw_network_stack.h"
#include "stack_entries.h"
#include "static_objects.h"

namespace tarvonio {
namespace {
constexpr PacketLimits kRawPacketLimits{RawNetworkStack::kMinimumPacket, RawNetworkStack::kStampBytes,
                                        RawNetworkStack::kMinimumIpv6Packet};
}  // namespace
}  // namespace tarvonio

using tarvonio::kRawPacketLimits;

// One set of exported natives for a Java stack class and its instance. A
// macro because the JNI names themselves differ per class.
#define TARVONIO_RAW_STACK_NATIVES(javaClass, instance)                                                              \
    extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_##javaClass##_init(JNIEnv* env, jobject self,      \
                                                                                     jobjectArray addresses) {        \
        tarvonio::stackInit(env, self, instance, addresses);                                                          \
    }                                                                                                                 \
    extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_##javaClass##_close(JNIEnv* env, jobject self) {   \
        tarvonio::stackClose(env, self, instance);                                                                    \
    }                                                                                                                 \
    extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_##javaClass##_receive(                             \
        JNIEnv* env, jobject self, jlong timeoutMillis, jobject buffer, jobject callback) {                           \
        tarvonio::stackReceive(env, self, instance, timeoutMillis, buffer, callback);                                 \
    }                                                                                                                 \
    extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_##javaClass##_setCallbackBufferSize(               \
        JNIEnv*, jobject, jint size) {                                                                                \
        instance.callbackBufferSize = size;                                                                           \
    }                                                                                                                 \
    extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_##javaClass##_registerPacket(                      \
        JNIEnv* env, jobject self, jlong timeOffsetMillis, jbyteArray packet, jint timestampOffset,                   \
        jint checksumFlag) {                                                                                          \
        tarvonio::stackRegisterPacket(env, self, instance, kRawPacketLimits, timeOffsetMillis, packet,                \
                                      timestampOffset, checksumFlag);                                                 \
    }                                                                                                                 \
    extern "C" JNIEXPORT jlongArray JNICALL Java_tarvo_measurements_nio_##javaClass##_send(JNIEnv* env,              \
                                                                                           jobject self) {            \
        return tarvonio::stackSend(env, self, instance);                                                              \
    }                                                                                                                 \
    extern "C" JNIEXPORT jlong JNICALL Java_tarvo_measurements_nio_##javaClass##_sendPacket(                         \
        JNIEnv* env, jobject self, jbyteArray packet, jint timestampOffset, jint checksumFlag) {                      \
        return tarvonio::stackSendPacket(env, self, instance, kRawPacketLimits, packet, timestampOffset,              \
                                         checksumFlag);                                                               \
    }                                                                                                                 \
    extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_##javaClass##_registerPacketMicros(                \
        JNIEnv* env, jobject self, jlong offsetMicros, jbyteArray packet, jint timestampOffset, jint checksumFlag) {   \
        tarvonio::stackRegisterPacketMicros(env, self, instance, kRawPacketLimits, offsetMicros, packet,             \
                                            timestampOffset, checksumFlag);                                           \
    }                                                                                                                 \
    extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_##javaClass##_clearSchedule(JNIEnv*, jobject) {    \
        tarvonio::stackClearSchedule(instance);                                                                       \
    }                                                                                                                 \
    extern "C" JNIEXPORT jlong JNICALL Java_tarvo_measurements_nio_##javaClass##_singleTransmitTime(                 \
        JNIEnv*, jobject, jlong serial) {                                                                             \
        return tarvonio::stackSingleTransmitTime(instance, serial);                                                   \
    }                                                                                                                 \
    /* The third argument is never read. */                                                                           \
    extern "C" JNIEXPORT jlong JNICALL Java_tarvo_measurements_nio_##javaClass##_sendTimedPacket(                    \
        JNIEnv* env, jobject self, jbyteArray packet, jint delayMillis, jint) {                                       \
        return tarvonio::stackSendTimedPacket(env, self, instance, kRawPacketLimits, packet, delayMillis);            \
    }

// Pasting the class name gives symbols such as Java_tarvo_measurements_nio_RawNetworkStack_init,
// which the VM looks up by exactly that spelling, so the first argument must match the Java class
// name. The second is substituted as text wherever the body names the instance, and is fully
// qualified because the expansion stands outside the namespace. It has to name a lasting object,
// since one call registers packets and a later one sends them. No semicolon follows, as each
// expansion ends with a function body. A native added to the macro appears for both classes at
// once.
TARVONIO_RAW_STACK_NATIVES(RawNetworkStack, tarvonio::rawStack)
TARVONIO_RAW_STACK_NATIVES(PelkarNetworkStack, tarvonio::pelkarStack)
