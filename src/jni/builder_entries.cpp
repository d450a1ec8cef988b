// The native methods of RawIPHeaderBuilder, MacLevelIPHeaderBuilder,
// IcmpPacketBuilder, RawIPv6HeaderBuilder, MacLevelIPv6HeaderBuilder,
// Icmpv6PacketBuilder and Ipv6Addresses. They need no stack, bind no logging context and log
// nothing; a null argument becomes a NullPointerException naming it, a text
// that is no address of its family an IllegalArgumentException naming the
// text, and when the VM cannot allocate, its error is left pending and
// nothing else is called.
#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../log/log_bridge.h"
#include "../packet/checksum.h"
#include "../platform/ipv4_text.h"
#include "../platform/ipv6_text.h"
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

// "source is not an IPv4 address: TEXT", or of family "IPv6", the text as
// Java gave it (modified UTF-8 both ways).
void throwNotAnAddress(JNIEnv* env, const char* argumentName, const char* text, bool ipv6 = false) {
    const char* const middle = ipv6 ? " is not an IPv6 address: " : " is not an IPv4 address: ";
    const std::size_t middleLength = std::strlen(middle);
    const std::size_t nameLength = std::strlen(argumentName);
    const std::size_t textLength = std::strlen(text);
    auto* message = static_cast<char*>(std::malloc(nameLength + middleLength + textLength + 1));
    if (message == nullptr) {
        throwJavaException(env, "java/lang/OutOfMemoryError", "Native : no memory for the message");
        return;
    }
    std::memcpy(message, argumentName, nameLength);
    std::memcpy(message + nameLength, middle, middleLength);
    std::memcpy(message + nameLength + middleLength, text, textLength + 1);
    throwJavaException(env, "java/lang/IllegalArgumentException", message);
    std::free(message);
}

// Reads one address argument; false with the exception raised when it is none.
bool readAddress(JNIEnv* env, const char* argumentName, const char* text, std::uint32_t* address) {
    if (parseIpv4(text, address)) return true;
    throwNotAnAddress(env, argumentName, text);
    return false;
}

// The same for an IPv6 address, read by parseIpv6.
bool readIpv6Address(JNIEnv* env, const char* argumentName, jstring text, unsigned char* address) {
    if (text == nullptr) {
        throwNullPointerException(env, argumentName);
        return false;
    }
    Utf8Chars chars(env, text);
    if (chars.get() == nullptr) return false;
    if (parseIpv6(chars.get(), address)) return true;
    throwNotAnAddress(env, argumentName, chars.get(), true);
    return false;
}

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
        // A text that is no address would give a header to the broadcast
        // address, which nobody asked for.
        std::uint32_t sourceAddress;
        std::uint32_t destinationAddress;
        if (!readAddress(env, "source", sourceText.get(), &sourceAddress) ||
            !readAddress(env, "destination", destinationText.get(), &destinationAddress)) {
            return nullptr;
        }
        if (withLinkHeader) {
            // The IPv4 length counts the payload the Java side appends; the
            // unsigned sum wraps like the 16-bit fields it ends up in.
            const auto ipLength = static_cast<std::uint32_t>(payloadLength) + ipv4_header::kLength;
            linkLength = headerBuilder.buildLinkHeaderWithLength(header, static_cast<std::int32_t>(ipLength));
        }
        headerBuilder.buildIPHeader(header + linkLength, sourceAddress, destinationAddress,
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

// The IPv6 header, after the IPv6 link header when withLinkHeader is set.
// Traffic class and next header keep their low 8 bits, the flow label its
// low 20, the payload length its low 16, as the IPv4 builder cuts its fields.
jbyteArray buildIpv6HeaderArray(JNIEnv* env, jstring source, jstring destination, jint hopLimit,
                                jint trafficClass, jint nextHeader, jint flowLabel, jint payloadLength,
                                bool withLinkHeader) {
    unsigned char sourceAddress[kIpv6AddressBytes];
    unsigned char destinationAddress[kIpv6AddressBytes];
    if (!readIpv6Address(env, "source", source, sourceAddress) ||
        !readIpv6Address(env, "destination", destination, destinationAddress)) {
        return nullptr;
    }
    unsigned char header[link_header::kPPPoELinkLength + ipv6_header::kLength];
    int linkLength = 0;
    if (withLinkHeader) {
        // The PPPoE length counts the payload the Java side appends, wrapping
        // like the 16-bit field it ends up in.
        const auto ipLength = static_cast<std::uint32_t>(payloadLength) + ipv6_header::kLength;
        linkLength = headerBuilder.buildIpv6LinkHeaderWithLength(header, static_cast<std::int32_t>(ipLength));
    }
    buildIpv6Header(header + linkLength, sourceAddress, destinationAddress, static_cast<std::uint8_t>(hopLimit),
                    static_cast<std::uint8_t>(trafficClass), static_cast<std::uint8_t>(nextHeader),
                    static_cast<std::uint32_t>(flowLabel), static_cast<std::uint16_t>(payloadLength));
    return newByteArray(env, header, linkLength + ipv6_header::kLength);
}

jstring formatIpv6Array(JNIEnv* env, jbyteArray address) {
    if (address == nullptr) {
        throwNullPointerException(env, "address");
        return nullptr;
    }
    if (env->GetArrayLength(address) != kIpv6AddressBytes) {
        throwJavaException(env, "java/lang/IllegalArgumentException", "an IPv6 address is 16 bytes");
        return nullptr;
    }
    unsigned char bytes[kIpv6AddressBytes];
    env->GetByteArrayRegion(address, 0, kIpv6AddressBytes, reinterpret_cast<jbyte*>(bytes));
    char text[kIpv6TextRoom];
    formatIpv6(bytes, text);
    return env->NewStringUTF(text);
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

JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_packet_builder_RawIPv6HeaderBuilder_buildHeader(
    JNIEnv* env, jclass, jstring source, jstring destination, jint hopLimit, jint trafficClass, jint nextHeader,
    jint flowLabel, jint payloadLength) {
    return tarvonio::buildIpv6HeaderArray(env, source, destination, hopLimit, trafficClass, nextHeader, flowLabel,
                                          payloadLength, false);
}

JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_packet_builder_MacLevelIPv6HeaderBuilder_buildHeader(
    JNIEnv* env, jclass, jstring source, jstring destination, jint hopLimit, jint trafficClass, jint nextHeader,
    jint flowLabel, jint payloadLength) {
    return tarvonio::buildIpv6HeaderArray(env, source, destination, hopLimit, trafficClass, nextHeader, flowLabel,
                                          payloadLength, true);
}

JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_packet_builder_Icmpv6PacketBuilder_buildEchoHeader(
    JNIEnv* env, jclass, jint type, jint identifier, jint sequence) {
    unsigned char header[tarvonio::icmpv6_echo_header::kLength];
    tarvonio::buildIcmpv6EchoHeader(header, static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(identifier),
                                    static_cast<std::uint16_t>(sequence));
    return tarvonio::newByteArray(env, header, tarvonio::icmpv6_echo_header::kLength);
}

JNIEXPORT jbyteArray JNICALL Java_tarvo_measurements_nio_packet_builder_Ipv6Addresses_parse(JNIEnv* env, jclass,
                                                                                           jstring text) {
    unsigned char address[tarvonio::kIpv6AddressBytes];
    if (!tarvonio::readIpv6Address(env, "text", text, address)) return nullptr;
    return tarvonio::newByteArray(env, address, tarvonio::kIpv6AddressBytes);
}

JNIEXPORT jstring JNICALL Java_tarvo_measurements_nio_packet_builder_Ipv6Addresses_format(JNIEnv* env, jclass,
                                                                                         jbyteArray address) {
    return tarvonio::formatIpv6Array(env, address);
}

}  // extern "C"
