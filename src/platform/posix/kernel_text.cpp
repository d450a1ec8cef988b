// System message texts and text conversion.
#include <cstring>

#include "kernel.h"

namespace tarvonio {

namespace {

// Gives the Windows-shaped calls FormatMessageA and WideCharToMultiByte their behaviour: error
// codes become English text, and UTF-16 becomes UTF-8. The first looks the code up in a constant
// table and copies the text into the caller's buffer or a block from LocalAlloc. The second runs
// one converter twice, to count the bytes and then to write them. Both check their arguments
// before touching any output, and a refusal sets the last error through failWith and returns 0.
struct SystemMessage {
    DWORD code;
    // Inserts such as %1 reach the caller as they stand, since FormatMessageA copies the text
    // without expanding it.
    const char* text;
};

// The English texts Windows gives for the codes the stand-ins report.
constexpr SystemMessage systemMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_NO_MORE_FILES, "There are no more files.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available.\r\n"},
    {ERROR_BAD_NET_NAME, "The network name cannot be found.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_NOT_LOCKED, "The segment is already unlocked.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {ERROR_NO_DATA, "The pipe is being closed.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service.\r\n"},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not respond to the start or control request in a timely fashion.\r\n"},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running.\r\n"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service.\r\n"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time.\r\n"},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started.\r\n"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion.\r\n"},
    {ERROR_SERVICE_EXISTS, "The specified service already exists.\r\n"},
};

// Scans the table in order and returns a pointer to a string literal, so the result needs no
// freeing. Null for a code without an entry, which FormatMessageA reports as
// ERROR_MR_MID_NOT_FOUND.
const char* systemMessageText(DWORD code) {
    for (const auto& message : systemMessages) {
        if (message.code == code) return message.text;
    }
    return nullptr;
}

// FALSE is 0, which is also the failure result of both public calls, so one helper serves their
// DWORD and int returns.
BOOL failWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}

bool isHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-8 bytes of one code point into out (room for 4); returns their count.
int encodeUtf8(std::uint32_t codePoint, unsigned char* out) {
    // The ranges are tested from the smallest up, so each code point gets its shortest encoding.
    if (codePoint < 0x80) {
        out[0] = static_cast<unsigned char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | codePoint >> 6);
        out[1] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        // U+20AC, for example, gives 0xE2, 0x82, 0xAC: its top four bits, then two groups of six.
        out[0] = static_cast<unsigned char>(0xE0 | codePoint >> 12);
        out[1] = static_cast<unsigned char>(0x80 | (codePoint >> 6 & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    // The largest value toUtf8 can form from a pair is 0x10FFFF, so this lead byte goes no higher
    // than 0xF4.
    out[0] = static_cast<unsigned char>(0xF0 | codePoint >> 18);
    out[1] = static_cast<unsigned char>(0x80 | (codePoint >> 12 & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (codePoint >> 6 & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    return 4;
}

// Converts count UTF-16 units to UTF-8; with out null only counts. A lone
// surrogate becomes U+FFFD, as Windows does.
std::size_t toUtf8(const WCHAR* text, std::size_t count, unsigned char* out) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Going through uint16_t keeps just the 16-bit unit, whatever the width or sign of WCHAR.
        std::uint32_t unit = static_cast<std::uint16_t>(text[i]);
        std::uint32_t codePoint = unit;
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // counts as lone and nothing past count is touched.
        if (isHighSurrogate(unit) && i + 1 < count && isLowSurrogate(static_cast<std::uint16_t>(text[i + 1]))) {
            // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            codePoint = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint16_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            // Just this unit is replaced; the one after it is looked at afresh in the next round.
            codePoint = 0xFFFD;
        }
        unsigned char bytes[4];
        int length = encodeUtf8(codePoint, bytes);
        // No size is checked here: the caller must have made room for the count that a pass with
        // out null returned for the same text.
        if (out != nullptr) std::memcpy(out + written, bytes, static_cast<std::size_t>(length));
        written += static_cast<std::size_t>(length);
    }
    return written;
}

}  // namespace

// The returned length leaves out the terminator, though it is copied too. The unnamed language and
// argument parameters have no effect.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*) {
    constexpr DWORD unsupported = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE;
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & unsupported) != 0 || source != nullptr ||
        buffer == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    const char* text = systemMessageText(messageId);
    if (text == nullptr) return failWith(ERROR_MR_MID_NOT_FOUND);
    DWORD length = static_cast<DWORD>(std::strlen(text));
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // The caller's buffer argument is where the new block's address goes;
        // size is then the least the block must hold.
        SIZE_T bytes = (length + 1 > size ? length + 1 : size);
        // With size 0, the 19 characters of "Access is denied." and its line end get 20 bytes;
        // with size 64 the block has 64. The caller owns the block.
        auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
        if (block == nullptr) return 0;
        std::memcpy(block, text, length + 1);
        *reinterpret_cast<char**>(buffer) = block;
        return length;
    }
    // The terminator must fit as well, and a buffer too small is left unwritten.
    if (size < length + 1) return failWith(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text, length + 1);
    return length;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideText, int wideCount, LPSTR multiByteText,
                        int multiByteSize, LPCSTR, LPBOOL usedDefaultChar) {
    // Both accepted code pages produce UTF-8.
    if ((codePage != CP_ACP && codePage != CP_UTF8) || flags != 0) return failWith(ERROR_INVALID_PARAMETER);
    // Of the negative counts just -1 is valid, and it requires text that ends in a zero unit.
    if (wideText == nullptr || wideCount == 0 || wideCount < -1 || multiByteSize < 0 ||
        (multiByteText == nullptr && multiByteSize > 0)) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    std::size_t units = 0;
    if (wideCount == -1) {
        while (wideText[units] != 0) ++units;
        // So "ab" converts three units. With an explicit count, the output is terminated only if
        // the counted units include the zero.
        ++units;  // the terminator is converted too
    } else {
        units = static_cast<std::size_t>(wideCount);
    }
    std::size_t needed = toUtf8(wideText, units, nullptr);
    // The result is returned as an int, so a larger count could not be reported.
    if (needed > static_cast<std::size_t>(INT32_MAX)) return failWith(ERROR_INVALID_PARAMETER);
    if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
    // A size query: the caller learns the bytes needed and nothing is written to multiByteText.
    if (multiByteSize == 0) return static_cast<int>(needed);
    // Checked before the second pass, so the output is written whole or not at all.
    if (needed > static_cast<std::size_t>(multiByteSize)) return failWith(ERROR_INSUFFICIENT_BUFFER);
    toUtf8(wideText, units, reinterpret_cast<unsigned char*>(multiByteText));
    return static_cast<int>(needed);
}

}  // namespace tarvonio
