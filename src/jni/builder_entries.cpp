// The native methods of RawIPHeaderBuilder, MacLevelIPHeaderBuilder and
// IcmpPacketBuilder. They need no stack, bind no logging context and log
// nothing; a null argument becomes a NullPointerException naming it, and when
// the VM cannot allocate, its error is left pending and nothing else is called.
#include <jni.h>

#include <cstdint>

#include "../log/log_bridge.h"
#include "../packet/checksum.h"
#include "static_objects.h"

namespace tarvonio {
namespace {

// Modified UTF-8 of a Java string, released when the scope ends.
class Utf8Chars {
public:
    Utf8Chars(JNIEnv* env, jstring text) : env_(env), text_(text), chars_(env->GetStringUTFChars(text, nullptr)) {}
    ~Utf8Chars() {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
    }
    Utf8Chars(const Utf8Chars&) = delete;
    Utf8Chars& operator=(const Utf8Chars&) = delete;

    const char* get() const { return chars_; }

private:
    JNIEnv* env_;
    jstring text_;
    const char* chars_;
};

jbyteArray newByteArray(JNIEnv* env, const unsigned char* bytes, jsize length) {
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) return nullptr;
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes));
    return array;
}

// The IPv4 header, after the link header when withLinkHeader is set. The
// type of service that Java passes goes into no field.
jbyteArray buildHeaderArray(JNIEnv* env, jstring source, jstring destination, jint ttl, jint protocol,
                            jint identification, jint payloadLength, bool withLinkHeader) {
    if (source == nullptr) {
        throwNullPointerException(env, "source");
        return nullptr;
    }
    if (destination == nullptr) {
        throwNullPointerException(env, "destination");
        return nullptr;
    }
    // Big enough for the longer (PPPoE) link header, so no heap is needed.
    unsigned char header[link_header::kPPPoELinkLength + ipv4_header::kLength];
    int linkLength = 0;
    {
        Utf8Chars sourceText(env, source);
        if (sourceText.get() == nullptr) return nullptr;
        Utf8Chars destinationText(env, destination);
        if (destinationText.get() == nullptr) return nullptr;
        if (withLinkHeader) {
            // The IPv4 length counts the payload the Java side appends; the
            // unsigned sum wraps like the 16-bit fields it ends up in.
            const auto ipLength = static_cast<std::uint32_t>(payloadLength) + ipv4_header::kLength;
            linkLength = headerBuilder.buildLinkHeaderWithLength(header, static_cast<std::int32_t>(ipLength));
        }
        headerBuilder.buildIPHeader(header + linkLength, sourceText.get(), destinationText.get(),
                                    static_cast<std::uint8_t>(ttl), static_cast<std::uint16_t>(identification),
                                    static_cast<std::uint8_t>(protocol), static_cast<std::int32_t>(payloadLength));
    }
    return newByteArray(env, header, linkLength + ipv4_header::kLength);
}

// A raw IPv4 packet starts at byte 0 whatever the MAC-level stack's link is;
// a MAC-level frame starts its IPv4 packet past the link header once the
// link is known.
void fillChecksumArray(JNIEnv* env, jbyteArray packet, bool atLinkOffset) {
    if (packet == nullptr) {
        throwNullPointerException(env, "packet");
        return;
    }
    const jsize length = env->GetArrayLength(packet);
    jbyte* bytes = env->GetByteArrayElements(packet, nullptr);
    if (bytes == nullptr) return;
    if (atLinkOffset) {
        headerBuilder.fillChecksumsAtLinkOffset(reinterpret_cast<unsigned char*>(bytes),
                                                static_cast<std::uint32_t>(length));
    } else {
        fillChecksums(reinterpret_cast<unsigned char*>(bytes), static_cast<std::uint32_t>(length));
    }
    // Written back explicitly, so the release copies nothing whether or not
    // the VM handed out a copy.
    env->SetByteArrayRegion(packet, 0, length, bytes);
    env->ReleaseByteArrayElements(packet, bytes, JNI_ABORT);
}

}  // namespace
}  // namespace tarvonio

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_packet_builder_RawIPHeaderBuilder_buildHeader(
    JNIEnv* env, jclass, jstring source, jstring destination, jint ttl, jint /*typeOfService*/, jint protocol,
    jint identification, jint payloadLength) {
    return tarvonio::buildHeaderArray(env, source, destination, ttl, protocol, identification, payloadLength,
                                      false);
}

JNIEXPORT void JNICALL Java_tarvo_measurements_nio_packet_builder_RawIPHeaderBuilder_fillIPChecksum(
    JNIEnv* env, jclass, jbyteArray packet) {
    tarvonio::fillChecksumArray(env, packet, false);
}

JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_packet_builder_MacLevelIPHeaderBuilder_buildHeader(
    JNIEnv* env, jclass, jstring source, jstring destination, jint ttl, jint /*typeOfService*/, jint protocol,
    jint identification, jint payloadLength) {
    return tarvonio::buildHeaderArray(env, source, destination, ttl, protocol, identification, payloadLength,
                                      true);
}

JNIEXPORT void JNICALL Java_tarvo_measurements_nio_packet_builder_MacLevelIPHeaderBuilder_fillIPChecksum(
    JNIEnv* env, jclass, jbyteArray packet) {
    tarvonio::fillChecksumArray(env, packet, true);
}

JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_packet_builder_IcmpPacketBuilder_buildIcmpHeader(
    JNIEnv* env, jclass, jint type, jint identifier, jint sequence) {
    unsigned char header[tarvonio::icmp_header::kLength];
    tarvonio::headerBuilder.buildIcmpHeader(header, static_cast<std::uint8_t>(type),
                                            static_cast<std::uint16_t>(identifier),
                                            static_cast<std::uint16_t>(sequence));
    return tarvonio::newByteArray(env, header, tarvonio::icmp_header::kLength);
}

}  // extern "C"
