#pragma once
// The entry code shared by the stack classes: each Java class's natives act
// on its own static stack through these.
#include <jni.h>

#include <cstdint>

#include "../stack/network_stack_base.h"

namespace tarvonio {

// What a stack needs of a packet before it may touch it.
struct PacketLimits {
    std::int32_t minimumLength;  // bytes the stack reads unconditionally
    std::int32_t stampBytes;     // bytes of the send stamp at the timestamp offset
    // Bytes it reads of a packet whose version (first four bits) is 6; 0 where
    // that version means nothing to the stack.
    std::int32_t ipv6MinimumLength = 0;
};

// A stack that opens on an address of its own choice takes any array,
// null and empty included (usesAddress false).
void stackInit(JNIEnv* env, jobject self, NetworkStackBase& stack, jobjectArray addresses, bool usesAddress = true);
void stackClose(JNIEnv* env, jobject self, NetworkStackBase& stack);
void stackReceive(JNIEnv* env, jobject self, NetworkStackBase& stack, jlong timeoutMillis, jobject buffer,
                  jobject callback);
void stackRegisterPacket(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits,
                         jlong timeOffsetMillis, jbyteArray packet, jint timestampOffset, jint checksumFlag);
void stackRegisterPacketMicros(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits,
                               jlong offsetMicros, jbyteArray packet, jint timestampOffset, jint checksumFlag);
// Works open or closed; binds nothing, as it logs nothing.
void stackClearSchedule(NetworkStackBase& stack);
// The transmit time of a single send the stack holds by its serial, or -1.
jlong stackSingleTransmitTime(NetworkStackBase& stack, jlong serial);
jlongArray stackSend(JNIEnv* env, jobject self, NetworkStackBase& stack);
jlong stackSendPacket(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits, jbyteArray packet,
                      jint timestampOffset, jint checksumFlag);
jlong stackSendTimedPacket(JNIEnv* env, jobject self, NetworkStackBase& stack, PacketLimits limits,
                           jbyteArray packet, jint delayMillis);

}  // namespace tarvonio
