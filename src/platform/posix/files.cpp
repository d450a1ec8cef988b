/*
 * Lists directory entries that match a DOS-style pattern and builds absolute paths, using Linux
 * directory and stat calls. FindFirstFileA splits off the last path component, turns it into
 * tokens and opens the directory; from there on each entry read is tested by a NameMatcher and, on
 * a match, described in Windows terms. The handle given out is the search object's own address,
 * kept in a mutex-guarded set that FindNextFileA and FindClose consult before using it. A search
 * holds its directory open until FindClose. GetFullPathNameA keeps no state and shares only the
 * path conversion and error mapping.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "paths.h"

namespace tarvonio {

namespace {

// The pattern's wildcards after Windows's translation for file searches: a
// * right before a dot stops at the name's last dot, a ? never eats a dot
// and fades out at a dot or the end, and a dot before a wildcard or at the
// end may also match the end of the name.
enum class Wildcard { Literal, Star, DosStar, DosQm, DosDot };

struct PatternToken {
    Wildcard kind;
    char literal;
};

// Looks one character ahead to choose each token. "*.*" becomes DosStar, DosDot, Star, so it also
// matches "README": the DosStar takes the whole name, the DosDot matches its end and the Star
// matches nothing.
std::vector<PatternToken> translatePattern(const std::string& pattern) {
    std::vector<PatternToken> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (c == '*') {
            tokens.push_back({next == '.' ? Wildcard::DosStar : Wildcard::Star, c});
        } else if (c == '?') {
            tokens.push_back({Wildcard::DosQm, c});
        } else if (c == '.' && (next == '*' || next == '?' || next == '\0')) {
            tokens.push_back({Wildcard::DosDot, c});
        } else {
            tokens.push_back({Wildcard::Literal, c});
        }
    }
    return tokens;
}

// Independent of the locale: bytes outside a to z pass unchanged, so non-ASCII letters match only
// byte for byte.
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Matches one name by recursion over token and name positions, remembering each result so that
// patterns with several stars don't repeat work. It borrows both the tokens and the name, so both
// must outlive it.
class NameMatcher {
public:
    NameMatcher(const std::vector<PatternToken>& tokens, const char* name)
        : tokens_(tokens), name_(name), length_(std::strlen(name)),
          memo_((tokens.size() + 1) * (length_ + 1), Unknown) {
        const char* dot = std::strrchr(name, '.');
        // Without a dot the limit is the end of the name, which lets a DosStar take all of it.
        lastDot_ = dot == nullptr ? length_ : static_cast<std::size_t>(dot - name);
    }

    bool matches() { return match(0, 0); }

private:
    enum : signed char { Unknown = -1, No = 0, Yes = 1 };

    bool match(std::size_t p, std::size_t n) {
        // The row width is length_ + 1 because n may equal length_. The reference stays valid
        // through the recursion since memo_ is not resized after construction.
        signed char& known = memo_[p * (length_ + 1) + n];
        if (known == Unknown) known = compute(p, n) ? Yes : No;
        return known == Yes;
    }

    bool compute(std::size_t p, std::size_t n) {
        // Tokens and name must run out together; leftover characters mean no match.
        if (p == tokens_.size()) return n == length_;
        const PatternToken& token = tokens_[p];
        switch (token.kind) {
            case Wildcard::Literal:
                return n < length_ && upperAscii(name_[n]) == upperAscii(token.literal) && match(p + 1, n + 1);
            case Wildcard::Star:
                for (std::size_t k = n; k <= length_; ++k) {
                    if (match(p + 1, k)) return true;
                }
                return false;
            case Wildcard::DosStar: {
                // It may not swallow the last dot, which the pattern's own dot must meet.
                std::size_t limit = lastDot_ >= n ? lastDot_ : length_;
                // For "*.txt" on "a.b.txt" the last dot is at 3, so k runs from 0 to 3 and
                // succeeds at 3. Once n is past the last dot, the limit is the end of the name
                // instead.
                for (std::size_t k = n; k <= limit; ++k) {
                    if (match(p + 1, k)) return true;
                }
                return false;
            }
            case Wildcard::DosQm: {
                if (n < length_ && name_[n] != '.') return match(p + 1, n + 1);
                std::size_t after = p;
                while (after < tokens_.size() && tokens_[after].kind == Wildcard::DosQm) ++after;
                return match(after, n);
            }
            case Wildcard::DosDot:
                if (n < length_ && name_[n] == '.') return match(p + 1, n + 1);
                // At the end of the name the dot consumes nothing, which is how "name." matches
                // "name".
                return n == length_ && match(p + 1, n);
        }
        return false;
    }

    const std::vector<PatternToken>& tokens_;
    const char* name_;
    std::size_t length_;
    std::size_t lastDot_;
    std::vector<signed char> memo_;
};

// One open search. It owns the directory stream, whose read position is the search's only
// progress.
struct FileSearch {
    DIR* directory;
    std::vector<PatternToken> pattern;
};

// Never destroyed: searches may still be closed while the process exits.
std::mutex& searchesMutexInstance() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<FileSearch*>& liveSearchesInstance() {
    static auto* searches = new std::set<FileSearch*>;
    return *searches;
}

// The pointer is only compared with the live ones, not dereferenced, so a null, invalid or closed
// handle yields nullptr.
FileSearch* searchOfHandle(HANDLE handle) {
    auto* search = static_cast<FileSearch*>(handle);
    std::lock_guard<std::mutex> lock(searchesMutexInstance());
    return liveSearchesInstance().count(search) ? search : nullptr;
}

// ENOENT means a missing file here; callers that failed on a directory turn it into
// ERROR_PATH_NOT_FOUND before calling.
DWORD fileErrorOf(int linuxError) {
    switch (linuxError) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOMEM:
        case EMFILE:
        case ENFILE: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_GEN_FAILURE;
    }
}

// Counts 100-nanosecond ticks from 1601, so the Unix epoch becomes 116444736000000000. Earlier
// times than 1601 give 0, and times too late for 64 bits give the largest value; the bound leaves
// a second's room for the nanosecond part.
FILETIME fileTimeOf(const timespec& time) {
    constexpr long long secondsFrom1601To1970 = 11644473600LL;
    constexpr ULONGLONG ticksPerSecond = 10000000ULL;
    ULONGLONG ticks = 0;
    if (time.tv_sec >= -secondsFrom1601To1970) {
        auto seconds = static_cast<ULONGLONG>(static_cast<long long>(time.tv_sec) + secondsFrom1601To1970);
        ticks = seconds > (~0ULL - ticksPerSecond) / ticksPerSecond
                    ? ~0ULL
                    : seconds * ticksPerSecond + static_cast<ULONGLONG>(time.tv_nsec) / 100;
    }
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

void describeEntry(DIR* directory, const char* name, WIN32_FIND_DATAA* data) {
    // Zeroing also terminates cFileName, since strncpy below adds no terminator to a name it has
    // to cut.
    std::memset(data, 0, sizeof *data);
    std::strncpy(data->cFileName, name, MAX_PATH - 1);
    struct stat status {};
    struct stat link {};
    bool isLink = fstatat(dirfd(directory), name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
    // Links are described by their target; a dangling one falls back to the link itself.
    if (fstatat(dirfd(directory), name, &status, 0) != 0) status = link;
    DWORD attributes = 0;
    if (S_ISDIR(status.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // Read-only means that no write bit is set for anyone: 0444 counts, 0644 doesn't. A mode of 0
    // means that no status was obtained.
    if (status.st_mode != 0 && (status.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    if (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    }
    if (isLink) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    data->dwFileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    // Linux's struct stat has no creation time, so the modification time stands in.
    data->ftCreationTime = fileTimeOf(status.st_mtim);
    data->ftLastAccessTime = fileTimeOf(status.st_atim);
    data->ftLastWriteTime = fileTimeOf(status.st_mtim);
    if (!S_ISDIR(status.st_mode) && status.st_size > 0) {
        auto size = static_cast<ULONGLONG>(status.st_size);
        // A size of 5368709120 bytes splits into high 1 and low 1073741824.
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(size);
    }
}

// Advances to the next entry the pattern matches; false at the end.
bool nextMatch(FileSearch* search, WIN32_FIND_DATAA* data) {
    while (dirent* entry = readdir(search->directory)) {
        if (NameMatcher(search->pattern, entry->d_name).matches()) {
            describeEntry(search->directory, entry->d_name, data);
            return true;
        }
    }
    return false;
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findData) {
    if (fileName == nullptr || findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = linuxPathOf(fileName);
    std::size_t slash = path.rfind('/');
    // A slash at position 0 needs its own case, as the substring before it would be empty rather
    // than the root.
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    if (directory.find_first_of("*?") != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // A path ending in a separator, such as "logs/", leaves no name to search for.
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* opened = opendir(directory.c_str());
    if (opened == nullptr) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : fileErrorOf(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto* search = new (std::nothrow) FileSearch{opened, translatePattern(pattern)};
    if (search == nullptr) {
        closedir(opened);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // The first match is found before the search is registered, so a failure here can free it
    // directly.
    if (!nextMatch(search, findData)) {
        closedir(opened);
        delete search;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lock(searchesMutexInstance());
    liveSearchesInstance().insert(search);
    return search;
}

BOOL FindNextFileA(HANDLE findFile, LPWIN32_FIND_DATAA findData) {
    FileSearch* search = searchOfHandle(findFile);
    if (search == nullptr || findData == nullptr) {
        SetLastError(search == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Running out of entries leaves the search live; the caller still has to close it.
    if (!nextMatch(search, findData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    auto* search = static_cast<FileSearch*>(findFile);
    {
        std::lock_guard<std::mutex> lock(searchesMutexInstance());
        // Erasing under the lock decides who owns the search: of two closes of one handle, only
        // the one that removes it goes on to free it.
        if (liveSearchesInstance().erase(search) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    closedir(search->directory);
    delete search;
    return TRUE;
}

DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (fileName[0] == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string path = linuxPathOf(fileName);
    if (path[0] != '/') {
        // With a null buffer getcwd allocates the result itself, hence the free below.
        char* current = getcwd(nullptr, 0);
        if (current == nullptr) {
            SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : fileErrorOf(errno));
            return 0;
        }
        path = std::string(current) + "/" + path;
        std::free(current);
    }
    std::string full = normalisedPath(path);
    // "/a/b" needs a buffer of 5: a smaller or null one returns 5, while success returns 4.
    if (full.size() >= bufferLength || buffer == nullptr) return static_cast<DWORD>(full.size() + 1);
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    if (filePart != nullptr) {
        *filePart = full.back() == '/' ? nullptr : buffer + full.rfind('/') + 1;
    }
    return static_cast<DWORD>(full.size());
}

}  // namespace tarvonio
