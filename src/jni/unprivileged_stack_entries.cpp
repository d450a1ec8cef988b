// The natives of UnprivilegedNetworkStack: the raw stacks' entry code on the
// stack without privilege, and the identifier the system gave its requests.
#include <jni.h>

#include "../unprivileged/unprivileged_network_stack.h"
#include "stack_entries.h"
#include "static_objects.h"

namespace {
constexpr tarvonio::PacketLimits kEchoPacketLimits{tarvonio::UnprivilegedNetworkStack::kMinimumPacket,
                                                   tarvonio::UnprivilegedNetworkStack::kStampBytes,
                                                   tarvonio::UnprivilegedNetworkStack::kMinimumIpv6Packet};
}  // namespace

using tarvonio::unprivilegedStack;

extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_init(JNIEnv* env, jobject self,
                                                                                          jobjectArray addresses) {
    tarvonio::stackInit(env, self, unprivilegedStack, addresses);
}

extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_close(JNIEnv* env,
                                                                                           jobject self) {
    tarvonio::stackClose(env, self, unprivilegedStack);
}

extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_receive(
    JNIEnv* env, jobject self, jlong timeoutMillis, jobject buffer, jobject callback) {
    tarvonio::stackReceive(env, self, unprivilegedStack, timeoutMillis, buffer, callback);
}

extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_setCallbackBufferSize(
    JNIEnv*, jobject, jint size) {
    unprivilegedStack.callbackBufferSize = size;
}

extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_registerPacket(
    JNIEnv* env, jobject self, jlong timeOffsetMillis, jbyteArray packet, jint timestampOffset, jint checksumFlag) {
    tarvonio::stackRegisterPacket(env, self, unprivilegedStack, kEchoPacketLimits, timeOffsetMillis, packet,
                                  timestampOffset, checksumFlag);
}

extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_registerPacketMicros(
    JNIEnv* env, jobject self, jlong offsetMicros, jbyteArray packet, jint timestampOffset, jint checksumFlag) {
    tarvonio::stackRegisterPacketMicros(env, self, unprivilegedStack, kEchoPacketLimits, offsetMicros, packet,
                                        timestampOffset, checksumFlag);
}

extern "C" JNIEXPORT jlongArray JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_send(JNIEnv* env,
                                                                                                jobject self) {
    return tarvonio::stackSend(env, self, unprivilegedStack);
}

extern "C" JNIEXPORT jlong JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_sendPacket(
    JNIEnv* env, jobject self, jbyteArray packet, jint timestampOffset, jint checksumFlag) {
    return tarvonio::stackSendPacket(env, self, unprivilegedStack, kEchoPacketLimits, packet, timestampOffset,
                                     checksumFlag);
}

// The third argument is never read, as on the raw stacks.
extern "C" JNIEXPORT jlong JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_sendTimedPacket(
    JNIEnv* env, jobject self, jbyteArray packet, jint delayMillis, jint) {
    return tarvonio::stackSendTimedPacket(env, self, unprivilegedStack, kEchoPacketLimits, packet, delayMillis);
}

extern "C" JNIEXPORT void JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_clearSchedule(JNIEnv*,
                                                                                                   jobject) {
    tarvonio::stackClearSchedule(unprivilegedStack);
}

extern "C" JNIEXPORT jlong JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_singleTransmitTime(
    JNIEnv*, jobject, jlong serial) {
    return tarvonio::stackSingleTransmitTime(unprivilegedStack, serial);
}

extern "C" JNIEXPORT jint JNICALL Java_tarvo_measurements_nio_UnprivilegedNetworkStack_identifier(JNIEnv*, jobject,
                                                                                                jboolean ipv6) {
    return unprivilegedStack.identifier(ipv6 == JNI_TRUE);
}
