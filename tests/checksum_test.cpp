/*
 * Tests the 32-bit word sum of internetChecksum and the in-place filling that fillChecksums does
 * for IPv4 and IPv6 packets. Packets written as hex text become bytes through fromHex, and filled
 * runs the library on a copy, so a test still holds the input to compare with. Three kinds of
 * proof are used: fixed expected bytes, equality with the separate implementation in
 * reference_checksum, and the receiver's rule that a filled checksum makes the ones'-complement
 * sum 0xFFFF. The random tests use fixed seeds, so a failing round comes back on the next run.
 */
#include "packet/checksum.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/reference_checksum.h"

namespace tarvonio {
namespace {

using namespace reference_checksum;

// Spaces are dropped before the digits are paired, so the case tables may group bytes freely:
// "4500 0013" gives 45 00 00 13. A lone digit left at the end is ignored, and std::stoi throws on
// a pair that does not start with a hex digit.
Bytes fromHex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The library writes into a fresh vector built from the packet's range, so the caller's packet
// stays as it was and can serve as the "before" side. The copy also leaves behind spare capacity
// that push_back or a shrinking resize gave the packet, which helps a memory checker notice an
// access past the end.
Bytes filled(const Bytes& packet) {
    Bytes exact(packet.begin(), packet.end());
    fillChecksums(exact.data(), static_cast<std::uint32_t>(exact.size()));
    return exact;
}

// Comparing text instead of vectors makes a failed expectation print readable bytes. Both sides of
// a comparison pass through here, so the grouping used in the case tables plays no part.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// The ones'-complement sum written out the way RFC 1071 adds it: network-order
// words with the carries folded back in.
std::uint16_t onesComplementSum(const Bytes& data, std::uint32_t start = 0) {
    // A start value lets two pieces be summed as one: the result for a pseudo header is passed in
    // as the start for the transport. This holds only if the first piece has an even length,
    // because an odd one would shift the pairing of the bytes that follow.
    std::uint32_t sum = start;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        // The first byte of a pair is the high half, whatever the host's byte order. An odd last
        // byte is paired with zero, so a final 0xAB counts as 0xAB00.
        sum += static_cast<std::uint32_t>(data[i] << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
        // Folding after each word keeps the sum within 16 bits: 0xFFFF + 0x0001 = 0x10000 folds to
        // 0x0001. With two full words, 0x1FFFE folds to 0xFFFF, so one fold per step is enough.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

// ---- internetChecksum

TEST(InternetChecksum, ShortBuffers) {
    const unsigned char bytes[] = {0x12, 0x34, 0xAB};
    // With nothing to add, the initial value must come back whole. 0xDEADBEEF does not fit in 16
    // bits, so this also shows that the function does not fold its result; a negative length
    // counts as empty.
    EXPECT_EQ(internetChecksum(bytes, 0, 0xDEADBEEF), 0xDEADBEEFu);
    EXPECT_EQ(internetChecksum(bytes, -5, 77), 77u);
    // An odd byte takes the first place in memory of a word whose second byte is zero, which is
    // why the expectation is built with hostWord and not with a fixed number that would hold for
    // one byte order only.
    EXPECT_EQ(internetChecksum(bytes, 1, 1000), 1000u + hostWord(0x12, 0));
    EXPECT_EQ(internetChecksum(bytes, 2, 1000), 1000u + hostWord(0x12, 0x34));
    EXPECT_EQ(internetChecksum(bytes, 3, 1000), 1000u + hostWord(0x12, 0x34) + hostWord(0xAB, 0));
}

TEST(InternetChecksum, IsTheWrappingSumOfTheWordsForAnyLengthAlignmentAndInitial) {
    std::mt19937 random(41);
    for (int round = 0; round < 20000; ++round) {
        // The first 2000 rounds walk through the lengths 0 to 199 ten times, so each short length
        // is certain to occur; later rounds draw from 0 to 2099.
        const std::size_t length = round < 2000 ? static_cast<std::size_t>(round % 200) : random() % 2100;
        const std::size_t offset = random() % 8;
        // The data ends where the allocation ends; the offset makes its start
        // unaligned in every way.
        Bytes buffer(offset + length);
        for (auto& byte : buffer) byte = static_cast<unsigned char>(random());
        // Every third round starts from zero, the plain case, and the others from a random 32-bit
        // value that may push the sum over 2^32.
        const std::uint32_t initial = round % 3 == 0 ? 0 : static_cast<std::uint32_t>(random());
        const unsigned char* data = buffer.data() + offset;
        // ASSERT ends the test at the first mismatch, which keeps one broken length from printing
        // thousands of failures.
        ASSERT_EQ(internetChecksum(data, static_cast<std::int32_t>(length), initial),
                  referenceSum(data, length, initial))
            << "length " << length << " offset " << offset << " initial " << initial;
    }
}

TEST(InternetChecksum, WrapsModulo32BitsLikeTheWordLoop) {
    struct Case {
        std::size_t length;
        unsigned char fill;
        std::uint32_t initial;
    };
    // The sum must wrap modulo 2^32 and lose the carry, not fold it back in. 1500 bytes of 0xFF
    // are 750 words of 0xFFFF, together 49151250; added to an initial 0xFFFFFFFF this wraps to
    // 49151249. The odd lengths add a last padded word on top of a long run.
    const Case cases[] = {
        {1500, 0xFF, 0xFFFFFFFFu},
        {1501, 0xFF, 0xFFFF0000u},
        {65535, 0xFF, 0},
        // Long enough that every lane sum wraps many times over.
        {1u << 20, 0xFF, 0x80000000u},
        {(1u << 20) + 3, 0xA5, 0xFFFFFFF0u},
    };
    for (const Case& c : cases) {
        const Bytes buffer(c.length, c.fill);
        EXPECT_EQ(internetChecksum(buffer.data(), static_cast<std::int32_t>(c.length), c.initial),
                  referenceSum(buffer.data(), c.length, c.initial))
            << "length " << c.length;
    }
}

// ---- fillChecksums: hand-picked packets with their expected bytes

TEST(FillChecksums, HandPickedPackets) {
    struct Case {
        const char* name;
        std::string packet;
        std::string expected;
    };
    // A header checksum is the complement of the sum of its words with the checksum field taken as
    // zero. In the header-only case 4500 + 0014 + 4006 = 851a, whose complement is 7ae5. In the
    // case with bytes past the total length, the IPv4 header says 28 bytes but the buffer has 32,
    // so the pseudo header carries a UDP length of 12, not 8, and the result is 4655. A computed
    // UDP checksum of 0000 becomes ffff, since zero in that field means that no checksum was sent.
    const Case cases[] = {
        {"19 bytes are too short for a header", "4500 0013 0000 0000 4011 1234 0a00 0001 0a00 00",
         "4500 0013 0000 0000 4011 1234 0a00 0001 0a00 00"},
        {"header only, TCP without room for its header", "4500 0014 0000 0000 4006 aaaa 0000 0000 0000 0000",
         "4500 0014 0000 0000 4006 7ae5 0000 0000 0000 0000"},
        {"header checksum with options in it, ICMP after them",
         "4600 0024 abcd 0000 4001 9999 c0a8 0001 c0a8 0002 0101 0101 0800 7777 1234 0001 dead beef",
         "4600 0024 abcd 0000 4001 4ab6 c0a8 0001 c0a8 0002 0101 0101 0800 482d 1234 0001 dead beef"},
        {"stale checksum fields do not count",
         "4500 0073 0000 4000 4011 ffff c0a8 0001 c0a8 00c7 0000 0000 0000 ffff",
         "4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7 0000 0000 0000 7dcd"},
        {"odd ICMP transport pads its last byte with zero", "4500 0019 0000 0000 4001 0000 0000 0000 0000 0000 0800 abcd 01",
         "4500 0019 0000 0000 4001 7ae5 0000 0000 0000 0000 0800 f6ff 01"},
        {"bytes past the total length are summed and counted in the pseudo header",
         "4500 001c 0001 0000 4011 0000 0a00 0001 0a00 0002 1f90 0035 0008 0000 cafe babe",
         "4500 001c 0001 0000 4011 66ce 0a00 0001 0a00 0002 1f90 0035 0008 4655 cafe babe"},
        {"UDP sum of zero is sent as all ones", "4500 001c 0000 0000 4011 0000 0000 0000 0000 0000 ffe6 0000 0000 1234",
         "4500 001c 0000 0000 4011 7ad2 0000 0000 0000 0000 ffe6 0000 0000 ffff"},
        {"TCP sum of zero stays zero",
         "4500 0028 0000 0000 4006 0000 0000 0000 0000 0000 ffe5 0000 0000 0000 0000 0000 0000 0000 1234 0000",
         "4500 0028 0000 0000 4006 7ad1 0000 0000 0000 0000 ffe5 0000 0000 0000 0000 0000 0000 0000 0000 0000"},
        {"ICMP sum of zero stays zero", "4500 0018 0000 0000 4001 0000 0000 0000 0000 0000 ffff 5555",
         "4500 0018 0000 0000 4001 7ae6 0000 0000 0000 0000 ffff 0000"},
        {"IHL 0: empty header sum, transport from byte 0",
         "0002 0304 0506 0000 0901 0b0c 0d0e 0f10 1112 1314 1516 1718",
         "0002 8584 0506 0000 0901 ffff 0d0e 0f10 1112 1314 1516 1718"},
        {"IHL 2: UDP checksum field inside the addresses",
         "0266 6768 696a 4000 6d11 6f70 7172 7374 7576 7778 797a 7b7c 7d7e 7f80 8182 8384",
         "0266 6768 696a 4000 6d11 ecc6 7172 f23e 7576 7778 797a 7b7c 7d7e 7f80 8182 8384"},
        {"IHL 15 beyond a 40-byte buffer leaves it as it is",
         "4f00 0028 0000 0000 4006 1234 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 5678 0000",
         "4f00 0028 0000 0000 4006 1234 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 5678 0000"},
    };
    // The IHL 0 and IHL 2 cases pin the order of the work. With IHL 0 the transport covers the
    // header checksum field too, and 8584 comes out only if the old 0b0c there no longer counts.
    // With IHL 2 the UDP checksum sits at bytes 14 and 15, within the addresses, and f23e comes
    // out only if those bytes are already zero when the pseudo header is summed.
    for (const Case& c : cases) {
        EXPECT_EQ(hex(filled(fromHex(c.packet))), hex(fromHex(c.expected))) << c.name;
    }
}

TEST(FillChecksums, FragmentsGetOnlyTheHeaderChecksum) {
    struct Case {
        unsigned flags;
        bool fragment;
    };
    // The 16-bit field holds three flag bits and a 13-bit offset. A packet is a fragment if more
    // fragments (0x2000) is set or the offset (0x1FFF) is not zero, so 0x4010 counts as one
    // through its offset 16 although don't fragment is set. A fragment carries only part of the
    // transport, so no transport checksum can be worked out from it.
    const Case cases[] = {
        {0x0000, false}, {0x4000, false},  // don't fragment alone is no fragment
        {0x8000, false},                   // nor is the reserved bit
        {0x2000, true},  {0x0001, true},  {0x1FFF, true}, {0x6000, true}, {0x4010, true},
    };
    for (unsigned char protocol : {kIcmp, kIgmp, kTcp, kUdp}) {
        for (const Case& c : cases) {
            // The 28 transport bytes are enough for each of the four protocols, TCP needing the
            // most with 20. A transport that stays unchanged can therefore be put down to the
            // fragment bits and not to a short buffer.
            Bytes before = fromHex(
                "4500 0030 1234 0000 4000 5555 0a00 0001 0a00 0002"
                "0800 6666 0102 0304 0506 0708 090a 0b0c 0d0e 0f10 1112 1314 1516 1718");
            before[6] = static_cast<unsigned char>(c.flags >> 8);
            before[7] = static_cast<unsigned char>(c.flags);
            before[9] = protocol;
            const Bytes after = filled(before);
            SCOPED_TRACE("protocol " + std::to_string(protocol) + " flags " + std::to_string(c.flags));

            // The header checksum is due for fragments as well, since each one travels with a
            // header of its own.
            EXPECT_EQ(onesComplementSum(Bytes(after.begin(), after.begin() + 20)), 0xFFFF);
            const Bytes transportBefore(before.begin() + 20, before.end());
            const Bytes transportAfter(after.begin() + 20, after.end());
            if (c.fragment) {
                EXPECT_EQ(hex(transportAfter), hex(transportBefore));
            } else {
                // This shows only that something was written. It works because the bytes that lie
                // in each protocol's checksum field here are not the right checksum beforehand.
                EXPECT_NE(hex(transportAfter), hex(transportBefore));
            }
        }
    }
}

TEST(FillChecksums, UnknownProtocolsAndShortTransportsGetOnlyTheHeaderChecksum) {
    // (protocol, transport length): each one below its protocol's minimum, or
    // a protocol without a checksum of its own.
    const std::pair<unsigned char, std::size_t> cases[] = {
        {kTcp, 0}, {kTcp, 19}, {kUdp, 0}, {kUdp, 7}, {kIcmp, 0}, {kIcmp, 3},
        {kIgmp, 1}, {0, 40}, {4, 40}, {41, 40}, {89, 40}, {255, 40},
    };
    for (const auto& [protocol, transportLength] : cases) {
        // The filler 0x5A is not zero, so clearing a checksum field by mistake would show as a
        // change. The total length field is filler as well and does not match the buffer, which
        // must not matter.
        Bytes packet(20 + transportLength, 0x5A);
        packet[0] = 0x45;
        packet[6] = 0;
        packet[7] = 0;
        packet[9] = protocol;
        const Bytes after = filled(packet);
        // Only bytes 10 and 11 are taken over from the result, so the comparison demands that
        // every other byte stayed the same. The two copied bytes prove nothing by themselves; the
        // header sum below checks them.
        Bytes expected = packet;
        expected[10] = after[10];
        expected[11] = after[11];
        EXPECT_EQ(after, expected) << "protocol " << int(protocol) << " transport " << transportLength;
        EXPECT_EQ(onesComplementSum(Bytes(after.begin(), after.begin() + 20)), 0xFFFF) << "header checksum";
    }
}

// ---- fillChecksums against the reference

// Every small length with every IHL, protocol and fragment state: this is
// where a length check missing or off by one reads or writes past the buffer.
TEST(FillChecksums, MatchesTheReferenceOnEverySmallShape) {
    std::mt19937 random(7);
    const unsigned char protocols[] = {kIcmp, kIgmp, kTcp, kUdp, 0, 99};
    const unsigned flagsChoices[] = {0x0000, 0x4000, 0x2000, 0x0008};
    for (std::size_t length = 0; length <= 90; ++length) {
        for (unsigned ihl = 0; ihl < 16; ++ihl) {
            for (unsigned char protocol : protocols) {
                for (unsigned flags : flagsChoices) {
                    Bytes packet(length);
                    for (auto& byte : packet) byte = static_cast<unsigned char>(random());
                    // The high half of byte 0 stays random, so version 6 turns up too and, from 40
                    // bytes on, runs through the IPv6 side. Both implementations get the same
                    // bytes, so the fields set below need not make sense for that version.
                    if (length > 0) packet[0] = static_cast<unsigned char>((packet[0] & 0xF0) | ihl);
                    // Each field is set only if the packet reaches that far; lengths down to zero
                    // are part of the test and must not be written past their end here either.
                    if (length > 7) {
                        packet[6] = static_cast<unsigned char>(flags >> 8);
                        packet[7] = static_cast<unsigned char>(flags);
                    }
                    if (length > 9) packet[9] = protocol;
                    Bytes expected = packet;
                    referenceFill(expected);
                    ASSERT_EQ(filled(packet), expected)
                        << "length " << length << " IHL " << ihl << " protocol " << int(protocol) << " flags "
                        << flags << "\nexpected " << hex(expected);
                }
            }
        }
    }
}

TEST(FillChecksums, MatchesTheReferenceOnRandomPackets) {
    std::mt19937 random(2024);
    // TCP and UDP are listed twice to be drawn more often, as they are the ones with a pseudo
    // header. The last four numbers have no checksum that fillChecksums fills.
    const unsigned char protocols[] = {kIcmp, kIgmp, kTcp, kUdp, kTcp, kUdp, 0, 50, 132, 255};
    const unsigned flagsChoices[] = {0x0000, 0x4000, 0x2000, 0x6000, 0x00B9, 0x1FFF, 0x20B9, 0x8000};
    for (int round = 0; round < 50000; ++round) {
        const std::size_t length = random() % 1601;
        // Mostly plain headers, but every IHL shows up.
        const unsigned ihl = random() % 4 == 0 ? random() % 16 : 5 + random() % 3;
        const unsigned char protocol = protocols[random() % std::size(protocols)];
        const unsigned flags = flagsChoices[random() % std::size(flagsChoices)];
        Bytes packet(length);
        for (auto& byte : packet) byte = static_cast<unsigned char>(random());
        // Packets below 20 bytes stay fully random, as they are too short for an IPv4 header.
        // Above that the version is fixed to 4, so the rounds are spent on IPv4 alone.
        if (length >= 20) {
            packet[0] = static_cast<unsigned char>(0x40 | ihl);
            packet[6] = static_cast<unsigned char>(flags >> 8);
            packet[7] = static_cast<unsigned char>(flags);
            packet[9] = protocol;
        }
        Bytes expected = packet;
        referenceFill(expected);
        ASSERT_EQ(filled(packet), expected) << "length " << length << " IHL " << ihl << " protocol "
                                            << int(protocol) << " flags " << flags << "\nexpected " << hex(expected);
    }
}

// Past 65535 bytes the pseudo-header length is cut to 16 bits before the
// protocol is added, and the sums run long enough to wrap their lanes.
TEST(FillChecksums, MatchesTheReferenceBeyondTheIpv4Maximum) {
    std::mt19937 random(65536);
    // With a 20-byte header, 65536 + 20 - 17 leaves 65519 transport bytes, and adding UDP's
    // protocol number 17 gives exactly 65536, one more than 16 bits hold. 65536 + 20 - 6 does the
    // same for TCP. For 70001 bytes the transport length 69981 is cut to 4445 before it is added.
    const std::size_t lengths[] = {65535, 65535 + 1, 65536 + 20 - 17, 65536 + 20 - 6, 70001, (1u << 20) + 7};
    for (std::size_t length : lengths) {
        for (unsigned char protocol : {kTcp, kUdp, kIcmp}) {
            Bytes packet(length);
            // Setting the top bit makes each word at least 0x8080, so the sums grow fast. In the
            // largest packet the 524288 whole words in the first 2^20 bytes add up to more than
            // four times 2^32.
            for (auto& byte : packet) byte = static_cast<unsigned char>(random() | 0x80);
            packet[0] = 0x45;
            packet[6] = 0;
            packet[7] = 0;
            packet[9] = protocol;
            Bytes expected = packet;
            referenceFill(expected);
            ASSERT_EQ(filled(packet), expected) << "length " << length << " protocol " << int(protocol);
        }
    }
}

// ---- what a receiver checks

TEST(FillChecksums, ReceiversFindEverySumAllOnes) {
    std::mt19937 random(99);
    const unsigned char protocols[] = {kIcmp, kIgmp, kTcp, kUdp};
    for (int round = 0; round < 5000; ++round) {
        // Header lengths run from 20 to 60 bytes in steps of four, that is IHL 5 to 15, so options
        // are covered too.
        const std::size_t header = 4 * (5 + random() % 11);
        const unsigned char protocol = protocols[random() % 4];
        // Below these sizes the transport checksum is left alone and the sum would not come to
        // 0xFFFF, so the random length is added on top of the minimum.
        const std::size_t minimum = protocol == kTcp ? 20 : protocol == kUdp ? 8 : 4;
        const std::size_t transportLength = minimum + random() % 1500;
        Bytes packet(header + transportLength);
        for (auto& byte : packet) byte = static_cast<unsigned char>(random());
        packet[0] = static_cast<unsigned char>(0x40 | header / 4);
        // Clearing more fragments and the offset is needed here, because a fragment would keep its
        // random transport checksum.
        packet[6] &= 0x40;  // at most don't fragment
        packet[7] = 0;
        packet[9] = protocol;
        const Bytes after = filled(packet);

        EXPECT_EQ(onesComplementSum(Bytes(after.begin(), after.begin() + header)), 0xFFFF);
        const Bytes transport(after.begin() + header, after.end());
        if (protocol == kTcp || protocol == kUdp) {
            // Bytes 12 to 19 are the source and destination addresses. Zero, protocol and a 16-bit
            // length follow, 12 bytes in all, so the transport starts on a word boundary of the
            // sum. The length is at most 1519 and fits its two bytes.
            Bytes pseudo(after.begin() + 12, after.begin() + 20);
            pseudo.push_back(0);
            pseudo.push_back(protocol);
            pseudo.push_back(static_cast<unsigned char>(transportLength >> 8));
            pseudo.push_back(static_cast<unsigned char>(transportLength));
            // A UDP checksum sent as ffff in place of 0000 passes as well, because adding 0xFFFF
            // leaves a nonzero ones'-complement sum unchanged.
            EXPECT_EQ(onesComplementSum(transport, onesComplementSum(pseudo)), 0xFFFF)
                << "protocol " << int(protocol) << " length " << transportLength;
        } else {
            EXPECT_EQ(onesComplementSum(transport), 0xFFFF);
        }
    }
}


// ---- IPv6

// Expected bytes worked out apart from the library: the pseudo header of
// RFC 8200 8.1 (source, final destination, 32-bit upper-layer length, next
// header) and the upper layer, after the extension headers.
TEST(FillChecksumsIpv6, HandPickedPackets) {
    struct Case {
        const char* name;
        std::string packet;
        std::string expected;
    };
    // In the echo request the pseudo header adds 0001 + 0001 + 000c + 003a = 0048 and the message
    // without its stale checksum adds 2fd3; together they make 301b, whose complement is cfe4. The
    // routing type 0 case and the one without segments left both give 2432, because source, final
    // destination and upper-layer length agree. In the hop-by-hop case that is left alone, length
    // byte 01 means (1 + 1) * 8 = 16 bytes, which takes up all that follows the fixed header.
    const Case cases[] = {
        {"ICMPv6 echo request, stale checksum",
         "6000 0000 000c 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8000 abcd 1234 0001 dead beef",
         "6000 0000 000c 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8000 cfe4 1234 0001 dead beef"},
        {"UDP behind a hop-by-hop header",
         "6000 0000 0015 0040 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 1100 0502 0000 0100 3039 0035 000d 1111 6865 6c6c 6f",
         "6000 0000 0015 0040 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 1100 0502 0000 0100 3039 0035 000d 301f 6865 6c6c 6f"},
        {"TCP behind 16 bytes of destination options",
         "6000 0000 0024 3c40 2001 0db8 0001 0000 0000 0000 0000 0001 2001 0db8 0002 0000 0000 0000 0000 0001 0601 010c 0000 0000 0000 0000 0000 0000 04d2 0050 0000 0001 0000 0000 5002 ffff 9999 0000",
         "6000 0000 0024 3c40 2001 0db8 0001 0000 0000 0000 0000 0001 2001 0db8 0002 0000 0000 0000 0000 0001 0601 010c 0000 0000 0000 0000 0000 0000 04d2 0050 0000 0001 0000 0000 5002 ffff 4f49 0000"},
        {"routing type 0 with a segment left: the last address is the final destination",
         "6000 0000 0030 2b40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0003 0000 0000 0000 0000 0003 3a04 0001 0000 0000 2001 0db8 0003 0000 0000 0000 0000 0003 2001 0db8 0004 0000 0000 0000 0000 0004 8000 0000 0007 0009",
         "6000 0000 0030 2b40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0003 0000 0000 0000 0000 0003 3a04 0001 0000 0000 2001 0db8 0003 0000 0000 0000 0000 0003 2001 0db8 0004 0000 0000 0000 0000 0004 8000 2432 0007 0009"},
        {"routing header without segments left: the header's destination",
         "6000 0000 0020 2b40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0004 0000 0000 0000 0000 0004 3a02 0000 0000 0000 2001 0db8 0003 0000 0000 0000 0000 0003 8000 0000 0007 0009",
         "6000 0000 0020 2b40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0004 0000 0000 0000 0000 0004 3a02 0000 0000 0000 2001 0db8 0003 0000 0000 0000 0000 0003 8000 2432 0007 0009"},
        {"segment routing header: the first segment is the final destination",
         "6000 0000 0030 2b40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0008 0000 0000 0000 0000 0008 1104 0401 0100 0000 2001 0db8 0009 0000 0000 0000 0000 0009 2001 0db8 0008 0000 0000 0000 0000 0008 1234 5678 0008 0000",
         "6000 0000 0030 2b40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0008 0000 0000 0000 0000 0008 1104 0401 0100 0000 2001 0db8 0009 0000 0000 0000 0000 0009 2001 0db8 0008 0000 0000 0000 0000 0008 1234 5678 0008 3bad"},
        {"routing type 3 with a segment left: final destination unknown, left alone",
         "6000 0000 0020 2b40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 3a02 0301 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 8000 0000 0007 0009",
         "6000 0000 0020 2b40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 3a02 0301 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 8000 0000 0007 0009"},
        {"fragment header of a whole packet",
         "6000 0000 0010 2c40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 3a00 0000 0000 0001 8000 0000 0007 0009",
         "6000 0000 0010 2c40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 3a00 0000 0000 0001 8000 2438 0007 0009"},
        {"fragment at offset 165",
         "6000 0000 0010 2c40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 3a00 0528 0000 0001 8000 0000 0007 0009",
         "6000 0000 0010 2c40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 3a00 0528 0000 0001 8000 0000 0007 0009"},
        {"first of several fragments",
         "6000 0000 0010 2c40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 3a00 0001 0000 0001 8000 0000 0007 0009",
         "6000 0000 0010 2c40 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 3a00 0001 0000 0001 8000 0000 0007 0009"},
        {"hop-by-hop, destination options, fragment, then UDP",
         "6000 0000 0022 0040 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 3c00 0104 0000 0000 2c00 0104 0000 0000 1100 0000 0000 0002 3039 0035 000a 0000 cafe",
         "6000 0000 0022 0040 2001 0db8 0000 0000 0000 0000 0000 0001 2001 0db8 0000 0000 0000 0000 0000 0002 3c00 0104 0000 0000 2c00 0104 0000 0000 1100 0000 0000 0002 3039 0035 000a a8f8 cafe"},
        {"UDP sum of zero is sent as all ones",
         "6000 0000 000a 1140 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 000a 0000 ffda",
         "6000 0000 000a 1140 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 000a ffff ffda"},
        {"ICMPv6 sum of zero stays zero",
         "6000 0000 0006 3a40 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 ffbf",
         "6000 0000 0006 3a40 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 ffbf"},
        {"bytes past the payload length are summed and counted",
         "6000 0000 0008 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8100 0000 0001 0002 0102 03",
         "6000 0000 0008 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8100 7ab3 0001 0002 0102 03"},
        {"hop-by-hop header longer than the packet: left alone",
         "6000 0000 0010 0040 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 3a01 0000 0000 0000 8100 0000 0001 0002",
         "6000 0000 0010 0040 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 3a01 0000 0000 0000 8100 0000 0001 0002"},
        {"no next header",
         "6000 0000 0008 3b40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8100 0000 0001 0002",
         "6000 0000 0008 3b40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8100 0000 0001 0002"},
        {"ESP: not walked",
         "6000 0000 0008 3240 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8100 0000 0001 0002",
         "6000 0000 0008 3240 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8100 0000 0001 0002"},
        {"header only",
         "6000 0000 0000 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001",
         "6000 0000 0000 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001"},
        {"39 bytes are no IPv6 header",
         "6000 0000 0000 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 00",
         "6000 0000 0000 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 00"},
        {"ICMPv6 of 3 bytes has no checksum field",
         "6000 0000 0003 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8000 12",
         "6000 0000 0003 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8000 12"},
        {"odd ICMPv6 pads its last byte with zero",
         "6000 0000 0009 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8000 ffff 0001 0001 ab",
         "6000 0000 0009 3a40 0000 0000 0000 0000 0000 0000 0000 0001 0000 0000 0000 0000 0000 0000 0000 0001 8000 d4b7 0001 0001 ab"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(filled(fromHex(c.packet))), hex(fromHex(c.expected))) << c.name;
    }
}

// A random IPv6 packet: header, a chain of extension headers (fragments
// whole and not, routing of every type), an upper layer of any protocol,
// sometimes cut anywhere.
Bytes randomIpv6Packet(std::mt19937& random) {
    // The first four entries are the extension headers and must stay in front, since the chain
    // below draws with % 4. The final next header is drawn from the whole list, so it may also
    // name an extension header whose contents are then just random bytes.
    const unsigned char kinds[] = {kHopByHop, kRouting, kFragment, kDestinationOptions, kTcp, kUdp, kIcmpv6,
                                   kIcmpv6, kUdp, 59, 50, 1};
    Bytes packet(40);
    for (auto& byte : packet) byte = static_cast<unsigned char>(random());
    packet[0] = static_cast<unsigned char>(0x60 | (packet[0] & 0x0F));
    // Index of the byte that names what comes next: byte 6 in the fixed header, then the first
    // byte of each extension header. It is written only once the following header has been chosen.
    std::size_t nextAt = 6;
    const int headers = static_cast<int>(random() % 5);
    for (int i = 0; i < headers; ++i) {
        const unsigned char kind = kinds[random() % 4];
        packet[nextAt] = kind;
        const std::size_t at = packet.size();
        // A fragment header is always 8 bytes long and has no length field; the other kinds get 8
        // to 32 bytes.
        const std::size_t size = kind == kFragment ? 8 : 8 * (1 + random() % 4);
        for (std::size_t b = 0; b < size; ++b) packet.push_back(static_cast<unsigned char>(random()));
        if (kind == kFragment) {
            if (random() % 2 == 0) {
                packet[at + 2] = 0;
                packet[at + 3] &= 0xF6;  // offset 0, no more fragments
            }
        } else {
            // The length field counts units of 8 bytes without the first, so 8 bytes are written
            // as 0 and 32 bytes as 3.
            packet[at + 1] = static_cast<unsigned char>(size / 8 - 1);
            if (kind == kRouting) {
                const unsigned char types[] = {0, 2, 4, 3, 5};
                packet[at + 2] = types[random() % 5];
                // At most 32 bytes leave room for one 16-byte address after the first 8, so a
                // random count of segments left mostly claims more than the header holds. Setting
                // it to zero in a third of the cases also covers routes already completed.
                if (random() % 3 == 0) packet[at + 3] = 0;
            }
        }
        nextAt = at;
    }
    packet[nextAt] = kinds[random() % std::size(kinds)];
    // A third of the packets get fewer than 24 upper-layer bytes, so lengths around the minimums
    // of 4, 8 and 20 come up often.
    const std::size_t upper = random() % 3 == 0 ? random() % 24 : random() % 1500;
    for (std::size_t b = 0; b < upper; ++b) packet.push_back(static_cast<unsigned char>(random()));
    // The cut can fall inside the fixed header, an extension header or the upper layer. The + 1
    // lets the full length be drawn and keeps the divisor above zero.
    if (random() % 8 == 0) packet.resize(random() % (packet.size() + 1));
    return packet;
}

TEST(FillChecksumsIpv6, MatchesTheReferenceOnRandomPackets) {
    std::mt19937 random(8200);
    for (int round = 0; round < 100000; ++round) {
        Bytes packet = randomIpv6Packet(random);
        Bytes expected = packet;
        referenceFill(expected);
        // The input is printed as well as the expected bytes, in a form that fromHex reads, so a
        // failing packet can be copied into the hand-picked cases.
        ASSERT_EQ(filled(packet), expected) << "round " << round << "\npacket   " << hex(packet)
                                            << "\nexpected " << hex(expected);
    }
}

// What the receiving host checks: the upper layer with the pseudo header
// sums to all ones, past a chain of extension headers, which stay as they were.
TEST(FillChecksumsIpv6, ReceiversFindTheSumAllOnes) {
    std::mt19937 random(4443);
    for (int round = 0; round < 5000; ++round) {
        Bytes packet(40);
        for (auto& byte : packet) byte = static_cast<unsigned char>(random());
        packet[0] = 0x60;
        std::size_t nextAt = 6;
        // Offset of the address the pseudo header needs. It starts at the destination in the fixed
        // header and moves into a routing header that still has segments left.
        std::size_t finalDestination = 24;
        // Each kind is left out half of the time while the order stays fixed, so chains from none
        // to all five headers occur.
        for (unsigned char kind : {kHopByHop, kDestinationOptions, kRouting, kFragment, kDestinationOptions}) {
            if (random() % 2 == 0) continue;
            packet[nextAt] = kind;
            const std::size_t at = packet.size();
            // A routing header is 8 bytes plus one to three whole addresses, which makes its last
            // 16 bytes an address.
            const std::size_t size = kind == kFragment ? 8
                                     : kind == kRouting ? 8 + 16 * (1 + random() % 3)
                                                        : 8 * (1 + random() % 3);
            for (std::size_t b = 0; b < size; ++b) packet.push_back(static_cast<unsigned char>(random()));
            if (kind == kFragment) {
                // Offset and more-fragments bit are both zero, so the packet is whole in spite of
                // its fragment header and its checksum must be filled.
                packet[at + 2] = 0;
                packet[at + 3] = 0;
            } else {
                packet[at + 1] = static_cast<unsigned char>(size / 8 - 1);
            }
            if (kind == kRouting) {
                packet[at + 2] = 0;
                packet[at + 3] = static_cast<unsigned char>(random() % 3);
                // For type 0 the last address in the list is where the packet ends up. With one
                // address the header has 24 bytes and the address starts at at + 8; with none left
                // to visit, the fixed header already holds the final destination.
                if (packet[at + 3] > 0) finalDestination = at + size - 16;
            }
            nextAt = at;
        }
        const unsigned char protocols[] = {kTcp, kUdp, kIcmpv6};
        const unsigned char protocol = protocols[random() % 3];
        packet[nextAt] = protocol;
        const std::size_t upperAt = packet.size();
        const std::size_t minimum = protocol == kTcp ? 20 : protocol == kUdp ? 8 : 4;
        const std::size_t upperLength = minimum + random() % 1400;
        for (std::size_t b = 0; b < upperLength; ++b) packet.push_back(static_cast<unsigned char>(random()));
        const Bytes after = filled(packet);

        // Source, final destination, 32-bit length, three zero bytes and the protocol make 40
        // bytes, an even count, so the upper layer can be summed on from here. The protocol is the
        // one after the whole chain, not the value in byte 6. The length is at most 1419, so its
        // upper two bytes are zero.
        Bytes pseudo(after.begin() + 8, after.begin() + 24);
        pseudo.insert(pseudo.end(), after.begin() + static_cast<std::ptrdiff_t>(finalDestination),
                      after.begin() + static_cast<std::ptrdiff_t>(finalDestination + 16));
        pseudo.insert(pseudo.end(), {0, 0, static_cast<unsigned char>(upperLength >> 8),
                                     static_cast<unsigned char>(upperLength), 0, 0, 0, protocol});
        const Bytes upper(after.begin() + static_cast<std::ptrdiff_t>(upperAt), after.end());
        EXPECT_EQ(onesComplementSum(upper, onesComplementSum(pseudo)), 0xFFFF)
            << "protocol " << int(protocol) << " length " << upperLength;
        // All bytes before the upper layer must be unchanged: IPv6 has no header checksum, and the
        // final destination is only read from the routing header, not moved into the fixed one.
        EXPECT_EQ(Bytes(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(upperAt)),
                  Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(upperAt)));
    }
}

// Past 65535 bytes (a jumbogram's size) the 32-bit upper-layer length
// enters the pseudo header whole.
TEST(FillChecksumsIpv6, MatchesTheReferenceBeyondSixteenBitLengths) {
    std::mt19937 random(2675);
    // With the 40-byte header taken off, the upper layers are 65535, 65536, 131079 and 1048541
    // bytes long. 65536 is 0x10000 and adds 1 to the folded sum, while a length cut to 16 bits
    // would add 0. The explicit std::size_t gives the list elements one common type, which the
    // loop over a braced list needs.
    for (std::size_t length : {std::size_t{65535 + 40}, std::size_t{65536 + 40}, std::size_t{131071 + 48},
                               std::size_t{(1u << 20) + 5}}) {
        for (unsigned char protocol : {kTcp, kUdp, kIcmpv6}) {
            Bytes packet(length);
            for (auto& byte : packet) byte = static_cast<unsigned char>(random() | 0x80);
            packet[0] = 0x60;
            // The upper layer follows the fixed header directly. The payload length in bytes 4 and
            // 5 stays random, as the sum goes by the size of the buffer.
            packet[6] = protocol;
            Bytes expected = packet;
            referenceFill(expected);
            ASSERT_EQ(filled(packet), expected) << "length " << length << " protocol " << int(protocol);
        }
    }
}

// Only version 6 is read as IPv6: a packet of any other version is filled
// as IPv4, as before IPv6 came.
TEST(FillChecksumsIpv6, OtherVersionsAreFilledAsIpv4) {
    // An ICMP message suits this test because its checksum uses no pseudo header and so does not
    // depend on anything in the IP header.
    const Bytes echo = fromHex("4500 001c 0000 0000 4001 0000 0a00 0001 0a00 0002 0800 0000 1234 0001");
    const Bytes asIpv4 = filled(echo);
    for (unsigned version = 0; version < 16; ++version) {
        Bytes packet = echo;
        // Header length 5 is kept for each version, so the transport starts at byte 20 throughout
        // and only the version changes.
        packet[0] = static_cast<unsigned char>(version << 4 | 5);
        const Bytes after = filled(packet);
        if (version == 6) {
            // The packet has 28 bytes and an IPv6 header needs 40, so not even the bytes at the
            // IPv4 checksum position may change.
            EXPECT_EQ(after, packet) << "shorter than an IPv6 header: nothing to fill";
            continue;
        }
        EXPECT_EQ(Bytes(after.begin() + 20, after.end()), Bytes(asIpv4.begin() + 20, asIpv4.end()))
            << "version " << version;
        // The version is part of the header sum, so the header checksum differs from that of
        // asIpv4 for versions other than 4. It is checked by the receiver's rule and not byte by
        // byte.
        EXPECT_EQ(onesComplementSum(Bytes(after.begin(), after.begin() + 20)), 0xFFFF) << "version " << version;
    }
}

}  // namespace
}  // namespace tarvonio
