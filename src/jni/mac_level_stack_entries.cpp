// The natives of MacLevelNetworkStack: the common family through the shared
// entry code, and the filter, listener and link queries of its own.
#include <jni.h>

#include <cstdio>
#include <cstdlib>

#include "../log/console.h"
#include "../log/log_bridge.h"
#include "../maclevel/filter_rows.h"
#include "../platform/ipv6_text.h"
#include "stack_entries.h"
#include "static_objects.h"

namespace tarvonio {
namespace {

// Exports the MAC-level stack's natives to Java, most of them passing the one static macLevelStack
// to the shared entry functions, which do the admission, session and exception work. Filter and
// listener calls follow the same pattern here: an EntryCall first, then a SessionRef that keeps
// the device open until the function returns. The link queries skip both and ask the stack
// directly. Errors reach Java as pending exceptions, so code after a throw may only clean up and
// return. These limits feed the length and stamp offset checks made before a packet is registered
// or sent.
constexpr PacketLimits kMacPacketLimits{MacLevelNetworkStack::kMinimumPacket, MacLevelNetworkStack::kStampBytes};
constexpr const char* kMalformedFilter = "Malformed Filter instruction. Each instruction must have 4 integers.";

jbyteArray newByteArray(JNIEnv* env, const unsigned char* bytes, jsize length) {
    jbyteArray array = env->NewByteArray(length);
    // The length test lets a caller pass a null pointer with length 0, as getPPPoEHeader does,
    // without that pointer reaching JNI. A failed allocation returns null with the VM's error
    // pending.
    if (array != nullptr && length > 0) env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes));
    return array;
}

// "Getting source mac... : 00-1A-2B-3C-4D-5E" to the console, and the address to Java.
jbyteArray macToJava(JNIEnv* env, const char* label, const unsigned char* mac) {
    // The console line is written before the array is made, so it appears even when the allocation
    // then fails.
    consoleWrite(label);
    printHex(mac, 6);
    consoleWrite("\n");
    return newByteArray(env, mac, 6);
}

jstring ipv6Text(JNIEnv* env, const unsigned char* address) {
    char text[kIpv6TextRoom];
    formatIpv6(address, text);
    return env->NewStringUTF(text);
}

// The adapter's IPv6 addresses as RFC 5952 texts, in the system's order.
jobjectArray ipv6AddressesToJava(JNIEnv* env, const AdapterIpv6& ipv6) {
    jclass stringClass = env->FindClass("java/lang/String");
    if (stringClass == nullptr) return nullptr;
    jobjectArray texts = env->NewObjectArray(ipv6.link.addressCount, stringClass, nullptr);
    env->DeleteLocalRef(stringClass);
    if (texts == nullptr) return nullptr;
    for (int i = 0; i < ipv6.link.addressCount; ++i) {
        jstring text = ipv6Text(env, ipv6.link.addresses[i]);
        if (text == nullptr) return nullptr;
        env->SetObjectArrayElement(texts, i, text);
        env->DeleteLocalRef(text);
    }
    return texts;
}

// The rows of an int[][], four ints each, as filter instructions; false with
// an exception raised for a row that is not four ints.
bool readFilterRows(JNIEnv* env, jobjectArray rows, jsize count, FilterInstruction* instructions) {
    for (jsize i = 0; i < count; ++i) {
        auto row = static_cast<jintArray>(env->GetObjectArrayElement(rows, i));
        // The element read can leave an exception pending, and the JNI calls below must not run
        // with one.
        if (env->ExceptionCheck()) return false;
        // A null row is as malformed as a short one.
        const jsize length = row != nullptr ? env->GetArrayLength(row) : -1;
        // Zeroed so that the values copied below are defined even when the row was not read. A row
        // of three ints skips the read, since asking for four would raise an index exception in
        // place of the filter message, and goes on as zeros with length 3.
        jint ints[4] = {};
        if (length == 4) env->GetIntArrayRegion(row, 0, 4, ints);
        // Released on every pass, otherwise a long filter would hold one local reference for each
        // row until the native returns.
        if (row != nullptr) env->DeleteLocalRef(row);
        const std::int32_t values[4] = {ints[0], ints[1], ints[2], ints[3]};
        if (!filterInstructionOfRow(values, length, &instructions[i])) {
            throwMeasurementException(env, kMalformedFilter);
            return false;
        }
    }
    return true;
}

// The checks run in a fixed order: open session, null array, empty array, memory, rows, driver.
// With no open device a null filter therefore reports the missing initialization, not a malformed
// filter.
void setPacketFilter(JNIEnv* env, jobjectArray filter) {
    EntryCall call;
    if (!call.admitted()) return;
    // The device stays open for the whole call, whatever close does meanwhile.
    SessionRef session = macLevelStack.useSession();
    if (!session) {
        throwMeasurementException(env, "Network Stack must be initialized before setting Packet filter");
        return;
    }
    if (filter == nullptr) {
        throwMeasurementException(env, kMalformedFilter);
        return;
    }
    const jsize count = env->GetArrayLength(filter);
    // Past this test count is at least 1, so a null from calloc can only mean that memory ran out.
    if (count == 0) {
        throwMeasurementException(env, "Empty Filter accepted.");
        return;
    }
    auto* instructions =
        static_cast<FilterInstruction*>(std::calloc(static_cast<std::size_t>(count), sizeof(FilterInstruction)));
    if (instructions == nullptr) {
        throwJavaException(env, "java/lang/OutOfMemoryError", "Native : no memory for the filter program");
        return;
    }
    if (readFilterRows(env, filter, count, instructions)) {
        // The program only points at the instruction block, so the block has to stay allocated
        // until setFilter has returned.
        FilterProgram filterProgram{static_cast<std::uint32_t>(count), instructions};
        if (!macLevelStack.setFilter(*session, &filterProgram)) {
            // Read straight after the refused call, because later system calls can overwrite the
            // thread's last error.
            DWORD error = GetLastError();
            char message[160];
            std::snprintf(message, sizeof message,
                          "Native : the capture driver refused the packet filter of %d instructions (error %lu)",
                          static_cast<int>(count), static_cast<unsigned long>(error));
            char words[256];
            systemErrorText(error, words, sizeof words);
            // The old reason is dropped before the new one is recorded, and both happen before the
            // throw, which attaches the recorded reason as the cause. Java then sees the summary
            // with the instruction count, and the system's own words beneath it.
            forgetFailureReason();
            recordFailureReason(static_cast<int>(error), "the capture driver refused the packet filter: %s", words);
            throwWithFailureReason(env, kMeasurementException, message);
        }
    }
    // Reached after success, a malformed row and a driver refusal alike. Freeing is no JNI call,
    // so a pending exception does not matter here.
    std::free(instructions);
}

}  // namespace
}  // namespace tarvonio

using tarvonio::kMacPacketLimits;
using tarvonio::macLevelStack;

extern "C" {

// The header builder is attached before stackInit runs, so the stack has it while opening. This
// happens even for an init that is then refused because the stack is open, which changes nothing,
// as the pointer is the same each time.
JNIEXPORT void JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_init(JNIEnv* env, jobject self,
                                                                              jobjectArray addresses) {
    macLevelStack.headerBuilderRef = &tarvonio::headerBuilder;
    // The stack chooses its adapter itself: the addresses play no part.
    tarvonio::stackInit(env, self, macLevelStack, addresses, false);
}

// Closing a stack that is not open returns quietly, without an exception.
JNIEXPORT void JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_close(JNIEnv* env, jobject self) {
    tarvonio::stackClose(env, self, macLevelStack);
}

JNIEXPORT void JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_receive(JNIEnv* env, jobject self,
                                                                                 jlong timeoutMillis, jobject buffer,
                                                                                 jobject callback) {
    tarvonio::stackReceive(env, self, macLevelStack, timeoutMillis, buffer, callback);
}

// The packet waits in the stack's schedule until the next send. A stamp offset is either kNone or
// between 0 and the packet length minus the stamp size, that last value included.
JNIEXPORT void JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_registerPacket(
    JNIEnv* env, jobject self, jlong timeOffsetMillis, jbyteArray packet, jint timestampOffset, jint checksumFlag) {
    tarvonio::stackRegisterPacket(env, self, macLevelStack, kMacPacketLimits, timeOffsetMillis, packet,
                                  timestampOffset, checksumFlag);
}

JNIEXPORT void JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_registerPacketMicros(
    JNIEnv* env, jobject self, jlong offsetMicros, jbyteArray packet, jint timestampOffset, jint checksumFlag) {
    tarvonio::stackRegisterPacketMicros(env, self, macLevelStack, kMacPacketLimits, offsetMicros, packet,
                                        timestampOffset, checksumFlag);
}

JNIEXPORT void JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_clearSchedule(JNIEnv*, jobject) {
    tarvonio::stackClearSchedule(macLevelStack);
}

JNIEXPORT jlong JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_singleTransmitTime(JNIEnv*, jobject,
                                                                                             jlong serial) {
    return tarvonio::stackSingleTransmitTime(macLevelStack, serial);
}

// Takes the whole schedule and returns one send time for each packet in it, so an empty schedule
// gives an empty array.
JNIEXPORT jlongArray JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_send(JNIEnv* env, jobject self) {
    return tarvonio::stackSend(env, self, macLevelStack);
}

// Returns -1 when a check refuses the packet. Stamp and checksums go into a copy, so the Java
// array keeps its bytes.
JNIEXPORT jlong JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_sendPacket(JNIEnv* env, jobject self,
                                                                                     jbyteArray packet,
                                                                                     jint timestampOffset,
                                                                                     jint checksumFlag) {
    return tarvonio::stackSendPacket(env, self, macLevelStack, kMacPacketLimits, packet, timestampOffset,
                                     checksumFlag);
}

// The third argument is never read.
JNIEXPORT jlong JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_sendTimedPacket(JNIEnv* env, jobject self,
                                                                                          jbyteArray packet,
                                                                                          jint delayMillis, jint) {
    // The wait comes before the session is looked up: with a delay of 50, a stack closed during
    // those 50 ms is reported as uninitialized. The packet goes out with kNone for both stamp
    // offset and checksum flag.
    return tarvonio::stackSendTimedPacket(env, self, macLevelStack, kMacPacketLimits, packet, delayMillis);
}

JNIEXPORT void JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_setPacketFilter(JNIEnv* env, jobject,
                                                                                         jobjectArray filter) {
    tarvonio::setPacketFilter(env, filter);
}

JNIEXPORT void JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_openListener(JNIEnv* env, jobject self) {
    tarvonio::EntryCall call;
    if (!call.admitted()) return;
    // Declared before the session, so the session is released first, while the binding still
    // holds.
    tarvonio::JavaContextScope binding(env, self);
    // A stack with no open device has nothing to configure.
    tarvonio::SessionRef session = macLevelStack.useSession();
    if (session) macLevelStack.openListener(*session);
}

JNIEXPORT jboolean JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_isPPPoE(JNIEnv*, jobject) {
    return macLevelStack.isPPPoE() ? JNI_TRUE : JNI_FALSE;
}

// The six bytes match the fixed length that macToJava prints and copies.
JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_getSourceMac(JNIEnv* env, jobject) {
    unsigned char mac[6];
    macLevelStack.sourceMacOf(mac);
    return tarvonio::macToJava(env, "Getting source mac... : ", mac);
}

JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_getDestMac(JNIEnv* env, jobject) {
    unsigned char mac[6];
    macLevelStack.destMacOf(mac);
    return tarvonio::macToJava(env, "Getting dest mac... : ", mac);
}

// Where IPv6 frames go, six bytes; none (an empty array) when the last init
// learned no IPv6 router's MAC on Ethernet, or before the first.
JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_getIpv6RouterMac(JNIEnv* env, jobject) {
    tarvonio::AdapterIpv6 ipv6;
    macLevelStack.ipv6Of(&ipv6);
    return tarvonio::newByteArray(env, ipv6.routerMac, ipv6.routerMacValid ? 6 : 0);
}

// The IPv6 default router of the last init's adapter, or null.
JNIEXPORT jstring JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_getIpv6Router(JNIEnv* env, jobject) {
    tarvonio::AdapterIpv6 ipv6;
    macLevelStack.ipv6Of(&ipv6);
    return ipv6.link.hasRouter ? tarvonio::ipv6Text(env, ipv6.link.router) : nullptr;
}

JNIEXPORT jobjectArray JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_getIpv6Addresses(JNIEnv* env,
                                                                                                 jobject) {
    tarvonio::AdapterIpv6 ipv6;
    macLevelStack.ipv6Of(&ipv6);
    return tarvonio::ipv6AddressesToJava(env, ipv6);
}

// The PPPoE session header is not handed to Java, on any link.
JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_MacLevelNetworkStack_getPPPoEHeader(JNIEnv* env, jobject) {
    // Java gets an empty array, and null only if even that cannot be allocated.
    return tarvonio::newByteArray(env, nullptr, 0);
}

}  // extern "C"
