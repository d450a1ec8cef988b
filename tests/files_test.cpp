// The file search stand-in: patterns matched as Windows matches them,
// backslashes as separators, entries in directory order, the find record, and
// full path names.
#include "platform/win32.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvonio {
namespace {

// Runs each test in a fresh temporary directory made the current one, so that relative patterns
// such as d\*.sys resolve inside it. The current directory belongs to the whole process, hence the
// restore in TearDown.
class FileSearch : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvonio-files-XXXXXX";
        // mkdtemp overwrites the six X in place, so the pattern must be a writable array and not a
        // string literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // With a null buffer getcwd allocates the result, which must be freed once it is copied.
        char* previous = getcwd(nullptr, 0);
        previousDirectory = previous;
        std::free(previous);
        ASSERT_EQ(chdir(root.c_str()), 0);
    }
    void TearDown() override {
        // Leave the directory before it is deleted, or the process would stay in one that no
        // longer exists.
        EXPECT_EQ(chdir(previousDirectory.c_str()), 0);
        std::filesystem::remove_all(root);
    }

    // Takes a path relative to root, with forward slashes, and creates missing parents. The single
    // byte written is the size of 1 that the find record test expects.
    void touch(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
        std::ofstream(root + "/" + path) << "x";
    }

    // Names that FindFirstFileA and FindNextFileA yield, in their order.
    static std::vector<std::string> found(const char* pattern, DWORD* error = nullptr) {
        std::vector<std::string> names;
        WIN32_FIND_DATAA data;
        HANDLE search = FindFirstFileA(pattern, &data);
        // A failed search and one without matches both give an empty list; only the error tells
        // them apart.
        if (search == INVALID_HANDLE_VALUE) {
            if (error) *error = GetLastError();
            return names;
        }
        // FindFirstFileA has already filled in the first entry, so it is stored before
        // FindNextFileA overwrites the record.
        do names.emplace_back(data.cFileName);
        while (FindNextFileA(search, &data));
        // Read before FindClose, which could change the last error.
        if (error) *error = GetLastError();
        EXPECT_TRUE(FindClose(search));
        return names;
    }

    // Sorts by byte value: capitals before small letters, and a dot before digits. The expected
    // lists below must follow that order, with tarvopacket.sys ahead of tarvopacket2.sys.
    static std::vector<std::string> sorted(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string root;
    std::string previousDirectory;
};

TEST_F(FileSearch, PatternsMatchAsOnWindows) {
    for (const char* name : {"tarvopacket.sys", "tarvopacket2.sys", "TarvoPacket.SYS", "tarvopacket.old.sys",
                             "tarvopacket.sys.bak", "tarvopacketsys", "xtarvopacket.sys", "tarvopacket", "a.b"}) {
        touch(std::string("d/") + name);
    }
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
    };
    // Matching ignores case, but the names come back as stored, so both spellings of
    // tarvopacket.sys are listed. A * also runs across dots, as tarvopacket.old.sys shows, and *.*
    // finds names without a dot: the nine files plus the two directory entries . and .. make
    // eleven.
    const Case cases[] = {
        {"tarvopacket*.sys", {"TarvoPacket.SYS", "tarvopacket.old.sys", "tarvopacket.sys", "tarvopacket2.sys"}},
        {"*.sys",
         {"TarvoPacket.SYS", "tarvopacket.old.sys", "tarvopacket.sys", "tarvopacket2.sys", "xtarvopacket.sys"}},
        {"TARVOPACKET.SYS", {"TarvoPacket.SYS", "tarvopacket.sys"}},
        // A ? matches one character that is no dot, or nothing before a dot or the end.
        {"tarvopacket?.sys", {"TarvoPacket.SYS", "tarvopacket.sys", "tarvopacket2.sys"}},
        {"a?b", {}},
        // A dot at the end also matches the end of a name without one.
        {"tarvopacket.", {"tarvopacket"}},
        {"*.*",
         {".", "..", "TarvoPacket.SYS", "a.b", "tarvopacket", "tarvopacket.old.sys", "tarvopacket.sys",
          "tarvopacket.sys.bak", "tarvopacket2.sys", "tarvopacketsys", "xtarvopacket.sys"}},
        {"*.b*", {"a.b", "tarvopacket.sys.bak"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorted(found((std::string("d\\") + c.pattern).c_str())), c.expected) << c.pattern;
    }
}

TEST_F(FileSearch, BackslashesAreSeparatorsAndEntriesComeInDirectoryOrder) {
    for (int i = 0; i < 40; ++i) touch("resources/tarvopacket" + std::to_string(i) + ".sys");
    // The order readdir gives depends on the file system, so the expected list is read from the
    // directory and the results are compared unsorted.
    std::vector<std::string> inDirectoryOrder;
    DIR* directory = opendir((root + "/resources").c_str());
    ASSERT_NE(directory, nullptr);
    while (dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            inDirectoryOrder.emplace_back(entry->d_name);
        }
    }
    closedir(directory);
    EXPECT_EQ(found(".\\resources\\tarvopacket*.sys"), inDirectoryOrder);
    EXPECT_EQ(found("./resources/tarvopacket*.sys"), inDirectoryOrder);
    std::string absolute = root;
    std::replace(absolute.begin(), absolute.end(), '/', '\\');
    // The doubled backslash must count as one separator.
    EXPECT_EQ(found((absolute + "\\resources\\\\tarvopacket*.sys").c_str()), inDirectoryOrder);
}

TEST_F(FileSearch, FailuresCarryWindowsErrors) {
    touch("d/tarvopacket.sys");
    struct Case {
        const char* pattern;
        DWORD expected;
    };
    // A missing directory, or a file where a directory should be, is a path error; a missing last
    // component is a file error, even when it is empty as in d\. Wildcards are accepted in the
    // last component only.
    const Case cases[] = {
        {"d\\other*.sys", ERROR_FILE_NOT_FOUND},
        {"missing\\tarvopacket*.sys", ERROR_PATH_NOT_FOUND},
        {"d\\tarvopacket.sys\\*", ERROR_PATH_NOT_FOUND},
        {"d\\", ERROR_FILE_NOT_FOUND},
        {"*\\tarvopacket.sys", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        WIN32_FIND_DATAA data;
        // Cleared for each case, since two neighbours expect ERROR_PATH_NOT_FOUND and a stale code
        // would let the second pass.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FindFirstFileA(c.pattern, &data), INVALID_HANDLE_VALUE) << c.pattern;
        EXPECT_EQ(GetLastError(), c.expected) << c.pattern;
    }
    DWORD atEnd = 0;
    EXPECT_EQ(found("d\\*.sys", &atEnd), std::vector<std::string>{"tarvopacket.sys"});
    EXPECT_EQ(atEnd, ERROR_NO_MORE_FILES);

    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA("d\\*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClose(search));
    // A closed handle must be recognised as such. No search may be opened in between, as it might
    // be given the same handle value.
    EXPECT_FALSE(FindClose(search));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindNextFileA(search, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileSearch, TheFindRecordDescribesTheEntry) {
    touch("d/.hidden");
    touch("d/readonly");
    chmod((root + "/d/readonly").c_str(), 0444);
    std::filesystem::create_directory(root + "/d/sub");
    // Sparse: more than 32 bits of size without the disk space.
    int big = open((root + "/d/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(big, 0);
    // The size is 5 * 2^30 + 7. The high half counts units of 2^32, so it is 1, and 2^30 + 7
    // remains for the low half.
    ASSERT_EQ(ftruncate(big, (5LL << 30) + 7), 0);
    close(big);
    struct Case {
        const char* name;
        DWORD attributes;
        DWORD sizeHigh;
        DWORD sizeLow;
    };
    // Attributes are compared whole, so FILE_ATTRIBUTE_NORMAL stands only where no other applies.
    // A leading dot means hidden, and a directory has size 0.
    const Case cases[] = {
        {".hidden", FILE_ATTRIBUTE_HIDDEN, 0, 1},
        {"readonly", FILE_ATTRIBUTE_READONLY, 0, 1},
        {"sub", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
        {"big", FILE_ATTRIBUTE_NORMAL, 1, (1u << 30) + 7},
    };
    for (const Case& c : cases) {
        WIN32_FIND_DATAA data;
        // Filled with junk so that a size or alternate name the search leaves unwritten does not
        // pass as zero or empty.
        std::memset(&data, 0xEE, sizeof data);
        HANDLE search = FindFirstFileA((std::string("d\\") + c.name).c_str(), &data);
        ASSERT_NE(search, INVALID_HANDLE_VALUE) << c.name;
        EXPECT_STREQ(data.cFileName, c.name);
        EXPECT_STREQ(data.cAlternateFileName, "") << c.name;
        EXPECT_EQ(data.dwFileAttributes, c.attributes) << c.name;
        EXPECT_EQ(data.nFileSizeHigh, c.sizeHigh) << c.name;
        EXPECT_EQ(data.nFileSizeLow, c.sizeLow) << c.name;
        // The high half advances every 2^32 steps of 100 ns, about 429 seconds, so it is zero only
        // for the first minutes of 1601.
        EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u) << c.name << ": a time after 1601";
        FindClose(search);
    }
}

TEST_F(FileSearch, FullPathNamesAreAbsoluteAndNormalised) {
    // Taken from the system and not from root, which would differ if /tmp were a symbolic link.
    std::string cwd = std::filesystem::current_path().string();
    std::string parent = std::filesystem::path(cwd).parent_path().string();
    struct Case {
        const char* name;
        std::string expected;
    };
    // None of these relative names exist on disk, so . and .. are resolved in the text alone. A
    // trailing separator is kept, and .. at the root stays there.
    const Case cases[] = {
        {".\\", cwd + "/"},
        {".", cwd},
        {"a\\b\\..\\c", cwd + "/a/c"},
        {"a\\.\\\\b\\", cwd + "/a/b/"},
        {"..\\", parent + "/"},
        {"\\etc\\\\passwd", "/etc/passwd"},
        {"\\..\\x", "/x"},
        {"/", "/"},
    };
    for (const Case& c : cases) {
        char buffer[1024];
        DWORD length = GetFullPathNameA(c.name, sizeof buffer, buffer, nullptr);
        EXPECT_EQ(std::string(buffer), c.expected) << c.name;
        EXPECT_EQ(length, c.expected.size()) << c.name;
    }

    char exact[64];
    char* filePart = nullptr;
    std::string wanted = cwd + "/resources/tarvopacket.sys";
    ASSERT_LT(wanted.size(), sizeof exact);
    // The buffer has exactly the length plus one for the terminator, the smallest size that
    // succeeds; the returned length leaves the terminator out.
    EXPECT_EQ(GetFullPathNameA(".\\resources\\tarvopacket.sys", static_cast<DWORD>(wanted.size() + 1), exact, &filePart),
              wanted.size());
    EXPECT_STREQ(filePart, "tarvopacket.sys");
    // filePart still points at the name from the call above, so this call itself must set it to
    // null.
    GetFullPathNameA(".\\", sizeof exact, exact, &filePart);
    EXPECT_EQ(filePart, nullptr) << "no file part after a trailing separator";

    std::memset(exact, '#', sizeof exact);
    // One byte less than before. The result now exceeds the size passed in, which is how a caller
    // tells this from success.
    EXPECT_EQ(GetFullPathNameA(".\\resources\\tarvopacket.sys", static_cast<DWORD>(wanted.size()), exact, nullptr),
              wanted.size() + 1)
        << "too small: the size needed, terminator included";
    EXPECT_EQ(exact[0], '#') << "and nothing written";

    SetLastError(ERROR_SUCCESS);
    // Zero marks failure and can't be mistaken for a length, since a full path is never empty.
    EXPECT_EQ(GetFullPathNameA("", sizeof exact, exact, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

}  // namespace
}  // namespace tarvonio
