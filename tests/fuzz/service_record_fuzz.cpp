// The service record parser over any bytes a record file may hold. What it
// accepts agrees with a plain reading of the lines (the last line of each key
// wins) and writes back to a text that parses to the same record; what it
// refuses leaves the record as it was.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/posix/service_record.h"

namespace {

using tarvonio::ServiceRecord;

// The last value of each line's key, the key ending at the line's first '='.
std::map<std::string, std::string> lastValues(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        std::size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return values;
}

bool sameNumber(const std::string& text, std::uint32_t value) { return std::stoull(text) == value; }

bool same(const ServiceRecord& a, const ServiceRecord& b) {
    return a.name == b.name && a.displayName == b.displayName && a.serviceType == b.serviceType &&
           a.startType == b.startType && a.errorControl == b.errorControl && a.binaryPath == b.binaryPath &&
           a.state == b.state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    ServiceRecord record;
    record.name = "UNTOUCHED";
    if (!tarvonio::parseRecord(text, size, &record)) {
        if (record.name != "UNTOUCHED") __builtin_trap();
        return 0;
    }
    std::string input(text, size);
    if (input.find('\0') != std::string::npos || input.back() != '\n') __builtin_trap();
    if (!tarvonio::service_record::validServiceName(record.name)) __builtin_trap();
    std::map<std::string, std::string> values = lastValues(input);
    if (values["name"] != record.name || values["display"] != record.displayName ||
        values["binary"] != record.binaryPath || !sameNumber(values["type"], record.serviceType) ||
        !sameNumber(values["start"], record.startType) || !sameNumber(values["error"], record.errorControl) ||
        !sameNumber(values["state"], record.state)) {
        __builtin_trap();
    }
    std::string written = tarvonio::textOf(record);
    ServiceRecord again;
    if (!tarvonio::parseRecord(written, &again) || !same(record, again) || tarvonio::textOf(again) != written) {
        __builtin_trap();
    }
    return 0;
}
