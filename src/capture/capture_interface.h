#pragma once
// The device interface of the capture driver: control codes, NDIS OIDs and
// the records that cross it. Shared by the library and the driver (which
// includes nothing else of the library). Every record is little-endian.
#include <cstddef>
#include <cstdint>

namespace tarvonio {

// Device names are this prefix and the adapter's name. On Windows 4.0 a
// device answers to its name without the first 16 characters.
constexpr const char* kCaptureDevicePrefix = "TARVOPACKET_";
constexpr std::size_t kVersion4NameSkip = 16;

// DeviceIoControl codes.
constexpr std::uint32_t IOCTL_CAPTURE_GET_EVENT_NAME = 7415;
constexpr std::uint32_t IOCTL_CAPTURE_SET_READ_TIMEOUT = 7416;
constexpr std::uint32_t IOCTL_CAPTURE_SET_FILTER = 9030;
constexpr std::uint32_t IOCTL_CAPTURE_SET_BUFFER_SIZE = 9592;
constexpr std::uint32_t IOCTL_CAPTURE_SET_OID = 0x80000000;
constexpr std::uint32_t IOCTL_CAPTURE_QUERY_OID = 0x80000004;
// The Linux driver's own; other drivers refuse it. Input: none, or a 32-bit
// wait in microseconds (at most 1000000) for a stamp when none is queued.
// Output: a TransmitStampsHeader, then as many TransmitStampRecords as fit
// the rest of the buffer and the device has: the kernel's transmit stamps of
// the device's writes, each handed out once. Refused (ERROR_NOT_SUPPORTED)
// where the kernel cannot key stamps per write; a buffer shorter than the
// header gets ERROR_INSUFFICIENT_BUFFER.
constexpr std::uint32_t IOCTL_CAPTURE_TAKE_TRANSMIT_STAMPS = 9600;
constexpr std::uint32_t kMostTransmitStampWaitMicros = 1000000;

// Output limits of IOCTL_CAPTURE_GET_EVENT_NAME, terminator included: UTF-16,
// or 8-bit text on Windows 4.0.
constexpr std::uint32_t kEventNameBytes = 93;
constexpr std::uint32_t kVersion4EventNameBytes = 39;

// NDIS OIDs. The Windows headers define them as macros, with these values.
#ifndef OID_GEN_CURRENT_PACKET_FILTER
constexpr std::uint32_t OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr std::uint32_t OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105;
constexpr std::uint32_t OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F;
constexpr std::uint32_t OID_802_3_CURRENT_ADDRESS = 0x01010102;
constexpr std::uint32_t NDIS_PACKET_TYPE_PROMISCUOUS = 0x00000020;
#endif
static_assert(OID_GEN_CURRENT_PACKET_FILTER == 0x0001010E && OID_GEN_MAXIMUM_LOOKAHEAD == 0x00010105 &&
                  OID_GEN_CURRENT_LOOKAHEAD == 0x0001010F && OID_802_3_CURRENT_ADDRESS == 0x01010102 &&
                  NDIS_PACKET_TYPE_PROMISCUOUS == 0x20,
              "NDIS values");

// An OID request block: the header and then `length` bytes of data. The
// block handed to the driver is length + 11 bytes long (the record's size
// less its one data byte), for both input and output.
struct OidRequest {
    std::uint32_t oid;
    std::uint32_t length;
    std::uint8_t data[1];
};
constexpr std::uint32_t kOidRequestHeaderBytes = 8;
constexpr std::uint32_t kOidRequestExtraBytes = 11;
static_assert(offsetof(OidRequest, oid) == 0, "OidRequest: OID at 0");
static_assert(offsetof(OidRequest, length) == 4, "OidRequest: data length at 4");
static_assert(offsetof(OidRequest, data) == kOidRequestHeaderBytes, "OidRequest: data at 8");
static_assert(sizeof(OidRequest) == kOidRequestExtraBytes + 1, "OidRequest: 12 bytes with one data byte");

// A BSD Packet Filter instruction; the Linux kernel's classic BPF uses the
// same layout.
struct FilterInstruction {
    std::uint16_t code;
    std::uint8_t jt;
    std::uint8_t jf;
    std::uint32_t k;
};
static_assert(sizeof(FilterInstruction) == 8, "FilterInstruction is 8 bytes");
static_assert(offsetof(FilterInstruction, code) == 0 && offsetof(FilterInstruction, jt) == 2 &&
                  offsetof(FilterInstruction, jf) == 3 && offsetof(FilterInstruction, k) == 4,
              "FilterInstruction field offsets");

// A filter program as the library builds it; the driver receives only the
// instructions, count × 8 bytes.
struct FilterProgram {
    std::uint32_t count;
    FilterInstruction* instructions;
};
// 8 bytes with 32-bit pointers; 16 with 64-bit ones, the pointer aligned after 4 bytes of padding.
static_assert(offsetof(FilterProgram, count) == 0, "FilterProgram layout");
static_assert(offsetof(FilterProgram, instructions) == (sizeof(void*) == 8 ? 8 : 4), "FilterProgram layout");
static_assert(sizeof(FilterProgram) == (sizeof(void*) == 8 ? 16 : 8), "FilterProgram is 8 bytes, 16 with 64-bit pointers");

// The header in front of every frame that a read returns. The frame follows
// from its destination MAC address, then kReadRecordPadding zero bytes, so a
// read of n bytes holds a frame of n - kReadRecordOverhead bytes.
struct ReadRecordHeader {
    std::uint32_t seconds;         // the kernel's receive stamp, UTC
    std::uint32_t microseconds;
    std::uint32_t capturedLength;  // bytes of the frame in this record
    std::uint32_t wireLength;      // bytes of the frame as it was on the wire
    std::uint16_t headerLength;    // 20
    std::uint16_t reserved;        // 0
};
constexpr std::uint32_t kReadRecordHeaderBytes = 20;
constexpr std::uint32_t kReadRecordPadding = 2;
constexpr std::uint32_t kReadRecordOverhead = kReadRecordHeaderBytes + kReadRecordPadding;
static_assert(sizeof(ReadRecordHeader) == kReadRecordHeaderBytes, "read record header is 20 bytes");
static_assert(offsetof(ReadRecordHeader, seconds) == 0 && offsetof(ReadRecordHeader, microseconds) == 4 &&
                  offsetof(ReadRecordHeader, capturedLength) == 8 && offsetof(ReadRecordHeader, wireLength) == 12 &&
                  offsetof(ReadRecordHeader, headerLength) == 16 && offsetof(ReadRecordHeader, reserved) == 18,
              "read record header field offsets");

// The reply to IOCTL_CAPTURE_TAKE_TRANSMIT_STAMPS. A write's key is its
// number among the write calls of this open device, from 0 (modulo 2^32),
// refused writes included: the caller that counts its writes knows each key.
struct TransmitStampsHeader {
    std::uint32_t writes;    // write calls the device has taken so far
    std::uint32_t count;     // records that follow
    std::uint32_t room;      // stamps the device's queue holds before it drops some
    std::uint32_t reserved;  // 0
};
struct TransmitStampRecord {
    std::uint32_t key;
    std::uint32_t reserved;  // 0
    std::uint64_t wallNanos; // the kernel's software stamp as it handed the frame to the interface's driver, ns since 1970 UTC
};
constexpr std::uint32_t kTransmitStampsHeaderBytes = 16;
constexpr std::uint32_t kTransmitStampRecordBytes = 16;
static_assert(sizeof(TransmitStampsHeader) == kTransmitStampsHeaderBytes, "transmit stamps header is 16 bytes");
static_assert(offsetof(TransmitStampsHeader, writes) == 0 && offsetof(TransmitStampsHeader, count) == 4 &&
                  offsetof(TransmitStampsHeader, room) == 8 && offsetof(TransmitStampsHeader, reserved) == 12,
              "transmit stamps header field offsets");
static_assert(sizeof(TransmitStampRecord) == kTransmitStampRecordBytes, "transmit stamp record is 16 bytes");
static_assert(offsetof(TransmitStampRecord, key) == 0 && offsetof(TransmitStampRecord, reserved) == 4 &&
                  offsetof(TransmitStampRecord, wallNanos) == 8,
              "transmit stamp record field offsets");

}  // namespace tarvonio
