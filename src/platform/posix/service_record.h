#pragma once
// One service's record in the database, and its text: a line "key=value" for
// each of the seven keys, in any order; a later line of a key replaces an
// earlier one, unknown keys are passed over. A record file is read from
// disk, so its text is taken as outside bytes: whatever it holds, the parser
// answers true only for a whole record that writes back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tarvonio {

namespace service_record {

constexpr std::size_t kMaxServiceName = 256;
constexpr int kKeyCount = 7;

inline std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

inline bool validServiceName(const char* name) {
    if (name == nullptr) return false;
    std::size_t length = std::strlen(name);
    return length > 0 && length <= kMaxServiceName && std::strpbrk(name, "/\\\n") == nullptr;
}

inline bool validServiceName(const std::string& name) {
    return name.find('\0') == std::string::npos && validServiceName(name.c_str());
}

// Decimal digits only, at most 2^32 - 1.
inline bool parseNumber(const std::string& text, std::uint32_t* value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    std::uint64_t number = 0;
    for (char c : text) number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > 0xFFFFFFFFULL) return false;
    *value = static_cast<std::uint32_t>(number);
    return true;
}

}  // namespace service_record

struct ServiceRecord {
    std::string name;
    std::string displayName;
    std::uint32_t serviceType = 1;   // SERVICE_KERNEL_DRIVER
    std::uint32_t startType = 3;     // SERVICE_DEMAND_START
    std::uint32_t errorControl = 1;  // SERVICE_ERROR_NORMAL
    std::string binaryPath;
    std::uint32_t state = 1;  // SERVICE_STOPPED
};

inline std::string textOf(const ServiceRecord& record) {
    return "name=" + record.name + "\ndisplay=" + record.displayName + "\ntype=" + std::to_string(record.serviceType) +
           "\nstart=" + std::to_string(record.startType) + "\nerror=" + std::to_string(record.errorControl) +
           "\nbinary=" + record.binaryPath + "\nstate=" + std::to_string(record.state) + "\n";
}

// Every line ends with a line feed; text holds no zero byte; all seven keys
// are there; numbers are decimal and fit 32 bits; the name is a valid
// service name.
inline bool parseRecord(const char* text, std::size_t size, ServiceRecord* record) {
    using service_record::parseNumber;
    if (size == 0 || std::memchr(text, '\0', size) != nullptr) return false;
    static const char* const keys[service_record::kKeyCount] = {"name",  "display", "type", "start",
                                                                 "error", "binary",  "state"};
    bool seen[service_record::kKeyCount] = {};
    ServiceRecord read;
    std::size_t start = 0;
    while (start < size) {
        const void* found = std::memchr(text + start, '\n', size - start);
        if (found == nullptr) return false;
        std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - text);
        std::string line(text + start, end - start);
        start = end + 1;
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) return false;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        int index = 0;
        while (index < service_record::kKeyCount && key != keys[index]) ++index;
        if (index == service_record::kKeyCount) continue;
        bool good = true;
        switch (index) {
            case 0: read.name = value; break;
            case 1: read.displayName = value; break;
            case 2: good = parseNumber(value, &read.serviceType); break;
            case 3: good = parseNumber(value, &read.startType); break;
            case 4: good = parseNumber(value, &read.errorControl); break;
            case 5: read.binaryPath = value; break;
            default: good = parseNumber(value, &read.state); break;
        }
        if (!good) return false;
        seen[index] = true;
    }
    for (bool one : seen) {
        if (!one) return false;
    }
    if (!service_record::validServiceName(read.name)) return false;
    *record = read;
    return true;
}

inline bool parseRecord(const std::string& text, ServiceRecord* record) {
    return parseRecord(text.data(), text.size(), record);
}

}  // namespace tarvonio
