#pragma once
// Windows paths as the file and service stand-ins read them: a backslash is a
// separator like a slash.
#include <string>
#include <vector>

namespace tarvonio {

inline std::string linuxPathOf(const char* windowsPath) {
    std::string path(windowsPath);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

// An absolute path with "." and ".." resolved by name alone and repeated
// separators folded, as Windows forms full paths; a trailing separator stays.
inline std::string normalisedPath(const std::string& absolutePath) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= absolutePath.size()) {
        std::size_t end = absolutePath.find('/', start);
        if (end == std::string::npos) end = absolutePath.size();
        std::string part = absolutePath.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string& part : parts) result += "/" + part;
    if (result.empty() || absolutePath.back() == '/') result += "/";
    return result;
}

}  // namespace tarvonio
