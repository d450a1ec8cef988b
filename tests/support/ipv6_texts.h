#pragma once
// The table of IPv6 address texts in tests/ipv6_texts.txt, shared by the
// Linux tests, the Windows suite and the Java tests. Its lines are read as
// those of tests/ipv4_texts.txt are; the result is an RFC 5952 text, and
// "winsock" with another result may follow: what Winsock's inet_pton reads.
#include <fstream>
#include <string>
#include <vector>

#include "ipv4_texts.h"

namespace ipv6_texts {

struct Case {
    std::string text;       // the bytes of the text, escapes resolved
    bool valid = false;
    std::string canonical;  // the address's RFC 5952 text, when valid
    // What Winsock's inet_pton reads instead: "refused", an RFC 5952 text, or
    // "" where it reads the text as the library does.
    std::string winsock;
    int line = 0;
};

// One table line, or false with *error set for a line that is not a case.
inline bool readCase(const std::string& line, Case* out, std::string* error) {
    // The quoted text is read by the IPv4 table's rules; only the result differs.
    const std::size_t close = line.rfind('"');
    if (close == std::string::npos || close == line.find('"')) {
        *error = "no quoted text";
        return false;
    }
    ipv4_texts::Case quoted;
    if (!ipv4_texts::readCase(line.substr(0, close + 1) + " refused", &quoted, error)) return false;
    std::vector<std::string> words;
    const std::string rest = line.substr(close + 1);
    for (std::size_t at = 0; (at = rest.find_first_not_of(" \t\r", at)) != std::string::npos;) {
        const std::size_t end = rest.find_first_of(" \t\r", at);
        words.push_back(rest.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    if (words.size() != 1 && (words.size() != 3 || words[1] != "winsock")) {
        *error = "expected a result, then perhaps \"winsock\" and another";
        return false;
    }
    const std::string& result = words[0];
    out->text = quoted.text;
    out->winsock = words.size() == 3 ? words[2] : "";
    out->valid = result != "refused";
    out->canonical = out->valid ? result : "";
    return true;
}

// Every case of the file; false with *error naming the line that is wrong.
inline bool load(const std::string& path, std::vector<Case>* cases, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        Case c;
        c.line = number;
        std::string why;
        if (!readCase(line, &c, &why)) {
            *error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        cases->push_back(c);
    }
    if (cases->empty()) {
        *error = path + " holds no case";
        return false;
    }
    return true;
}

}  // namespace ipv6_texts
