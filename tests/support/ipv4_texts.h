#pragma once
// The table of IPv4 address texts in tests/ipv4_texts.txt, shared by the
// Linux tests, the Windows suite and the Java tests.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ipv4_texts {

struct Case {
    std::string text;  // the bytes of the text, escapes resolved
    bool valid = false;
    std::uint32_t value = 0;  // first byte most significant
    int line = 0;
};

inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a.b.c.d" in plain decimal, as the table writes results.
inline bool readDottedQuad(const std::string& text, std::uint32_t* value) {
    std::uint32_t address = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t end = at;
        std::uint32_t byte = 0;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - at < 3) {
            byte = byte * 10 + static_cast<std::uint32_t>(text[end] - '0');
            ++end;
        }
        if (end == at || byte > 255) return false;
        address = address << 8 | byte;
        at = end;
        if (part < 3) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
    }
    *value = address;
    return at == text.size();
}

// One table line, or false with *error set for a line that is not a case.
inline bool readCase(const std::string& line, Case* out, std::string* error) {
    std::size_t at = line.find('"');
    if (at == std::string::npos) {
        *error = "no opening quote";
        return false;
    }
    std::string text;
    for (++at;; ++at) {
        if (at >= line.size()) {
            *error = "no closing quote";
            return false;
        }
        char c = line[at];
        if (c == '"') break;
        if (c != '\\') {
            text += c;
            continue;
        }
        ++at;
        if (at < line.size() && (line[at] == '"' || line[at] == '\\')) {
            text += line[at];
        } else if (at + 2 < line.size() && line[at] == 'x' && hexDigit(line[at + 1]) >= 0 &&
                   hexDigit(line[at + 2]) >= 0) {
            text += static_cast<char>(hexDigit(line[at + 1]) * 16 + hexDigit(line[at + 2]));
            at += 2;
        } else {
            *error = "unknown escape";
            return false;
        }
    }
    std::string result = line.substr(at + 1);
    result.erase(0, result.find_first_not_of(" \t"));
    result.erase(result.find_last_not_of(" \t\r") + 1);
    out->text = text;
    if (result == "refused") {
        out->valid = false;
        return true;
    }
    out->valid = true;
    if (!readDottedQuad(result, &out->value)) {
        *error = "the result is neither an address nor \"refused\": " + result;
        return false;
    }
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

// The text with its unprintable bytes as \xHH, for messages.
inline std::string printable(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string shown = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            shown += c;
        } else if (c == ' ') {
            shown += ' ';
        } else {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0x0F];
        }
    }
    return shown + "\"";
}

}  // namespace ipv4_texts
