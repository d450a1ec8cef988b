/*
 * Opens a file or directory after checking each step of its path by descriptor. openTrusted runs
 * one Walk: run makes the path absolute, and walkPending goes down from / name by name, holding an
 * open descriptor of the directory it has just checked. A link rewrites pending_ and ends that
 * pass, so run starts the next one from / again. The last name goes to finishFile or
 * finishDirectory, and both end in checkObject, which gives the descriptor away. System errors
 * come back as plain errno values, while refusals carry EACCES and a text.
 */
#include "trusted_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "paths.h"
#include "unique_fd.h"

namespace tarvonio {

namespace {

// The loop in run counts from 0 to 40, which makes 41 walks: 40 links may be followed, and a link
// met on the 41st walk ends in the refusal. This also ends link cycles.
constexpr int kMostLinks = 40;

bool ownedByRootOrCaller(const struct stat& status) { return status.st_uid == 0 || status.st_uid == geteuid(); }

// Either bit is enough: mode 0775 has the group bit 0020 and counts as writable by others, 0755
// does not.
bool writableByOthers(const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string ownerText(const struct stat& status) {
    return "owned by uid " + std::to_string(status.st_uid) + ", neither root nor the caller";
}

// Empty names are skipped, so "/a//b/" gives "a" and "b", and "/" gives an empty list.
std::vector<std::string> namesOf(const std::string& path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The root case avoids "//etc"; these paths are compared with target_, and a doubled slash would
// break the match.
std::string joined(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

TrustedOpen failure(int error) {
    TrustedOpen failed;
    failed.error = error;
    return failed;
}

// One walk from / to the object that `given` names.
class Walk {
public:
    Walk(const std::string& given, TrustedKind kind) : given_(given), kind_(kind) {}

    TrustedOpen run() {
        std::string absolute = given_;
        // Without this an empty path would turn into the current directory below.
        if (absolute.empty()) return failure(ENOENT);
        if (absolute[0] != '/') {
            // Given null and size 0, getcwd allocates a buffer of the needed length, which has to
            // be freed here.
            char* current = getcwd(nullptr, 0);
            if (current == nullptr) return failure(errno);
            absolute = std::string(current) + "/" + absolute;
            std::free(current);
        }
        pending_ = normalisedPath(absolute);
        // Paths built by joined have no trailing slash, so the one to compare them with must not
        // have one either. It keeps naming the caller's path after links have changed pending_.
        target_ = withoutTrailingSlash(pending_);
        for (int links = 0; links <= kMostLinks; ++links) {
            bool followed = false;
            TrustedOpen result = walkPending(&followed);
            if (!followed) return result;
        }
        return refuse(target_, "", "more than " + std::to_string(kMostLinks) + " symbolic links");
    }

private:
    TrustedOpen refuse(const std::string& component, const char* what, const std::string& reason) const {
        TrustedOpen refused = failure(EACCES);
        // The component is left out when it is the path asked for, since the text already names
        // that. For /srv/x/db with a bad parent the result is "refused /srv/x/db: directory /srv/x
        // writable by group or others".
        std::string who = component == target_ ? "" : what + component + " ";
        refused.refusal = "refused " + given_ + ": " + who + reason;
        return refused;
    }

    // Walks pending_ from /. When it meets a link that may be followed, sets
    // pending_ to the path through its target and *followed.
    TrustedOpen walkPending(bool* followed) {
        UniqueFd current(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat currentStatus {};
        if (current.get() < 0 || fstat(current.get(), &currentStatus) != 0) return failure(errno);
        std::string currentPath = "/";
        std::vector<std::string> names = namesOf(pending_);
        if (names.empty()) return finishDirectory(std::move(current), currentStatus, currentPath);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[i];
            const std::string entryPath = joined(currentPath, name);
            bool last = i + 1 == names.size();
            // The directory is judged before anything is looked up or made in it, and from the
            // status of the descriptor that the lookup then uses.
            if (!ownedByRootOrCaller(currentStatus)) return refuse(currentPath, "directory ", ownerText(currentStatus));
            // Others may write a sticky directory, but not rename or remove what they do not own.
            bool shared = writableByOthers(currentStatus);
            if (shared && !(currentStatus.st_mode & S_ISVTX)) {
                return refuse(currentPath, "directory ", "writable by group or others");
            }
            // Every name but the last must be a directory; the last may be something else only
            // when a File is wanted.
            UniqueFd entry = openEntry(current.get(), name, !last || kind_ != TrustedKind::File);
            if (entry.get() < 0) return failure(errno);
            struct stat status {};
            if (fstat(entry.get(), &status) != 0) return failure(errno);
            if (S_ISLNK(status.st_mode)) {
                if (shared && !ownedByRootOrCaller(status)) {
                    std::string owner = "owned by uid " + std::to_string(status.st_uid) + " in a directory others can write";
                    // refuse drops the word "link" along with the component when that is the path
                    // asked for, so the reason has to say it.
                    return refuse(entryPath, "link ", entryPath == target_ ? "a link " + owner : owner);
                }
                // The names after the link are still to be walked. In /a/b/c with b a link to
                // ../x, rest is "/c" and followLink joins "/a/../x/c", which by name is /x/c.
                std::string rest;
                for (std::size_t j = i + 1; j < names.size(); ++j) rest += "/" + names[j];
                if (!pending_.empty() && pending_.back() == '/') rest += "/";
                TrustedOpen unread = followLink(entry.get(), currentPath, rest);
                if (unread.error != 0) return unread;
                *followed = true;
                return TrustedOpen{};
            }
            if (last) {
                return kind_ == TrustedKind::File ? finishFile(current.get(), name, status, entryPath)
                                                  : finishDirectory(std::move(entry), status, entryPath);
            }
            if (!S_ISDIR(status.st_mode)) return refuse(entryPath, "", "not a directory");
            // The move closes the parent's descriptor; descriptor, status and path must change
            // together, as the next round judges all three as one directory.
            current = std::move(entry);
            currentStatus = status;
            currentPath = entryPath;
        }
        return failure(ENOENT);  // not reached: the last name returns above
    }

    // The entry as an O_PATH descriptor, the entry itself when it is a link;
    // a missing directory is made first when the kind asks for it.
    UniqueFd openEntry(int directory, const std::string& name, bool wantDirectory) const {
        const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd entry(openat(directory, name.c_str(), flags | (wantDirectory ? O_DIRECTORY : 0)));
        // With O_NOFOLLOW a link fails as ENOTDIR too, just like a plain file. The second open
        // gets the entry itself, so that the walk can tell them apart by its status.
        if (entry.get() < 0 && errno == ENOTDIR) {
            entry = UniqueFd(openat(directory, name.c_str(), flags));  // a link, or not a directory
        } else if (entry.get() < 0 && errno == ENOENT && kind_ == TrustedKind::MadeDirectory) {
            // EEXIST means someone else made the name in the meantime. The open below takes it if
            // it is a directory, and the walk checks its owner and mode as usual.
            if (mkdirat(directory, name.c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
            entry = UniqueFd(openat(directory, name.c_str(), flags | O_DIRECTORY));
        }
        return entry;
    }

    // Reads the link and makes pending_ the path through its target.
    TrustedOpen followLink(int link, const std::string& directory, const std::string& rest) {
        char text[PATH_MAX];
        // The empty name reads the link that the descriptor holds, the one whose owner was
        // checked, even if the name has since been replaced.
        ssize_t length = readlinkat(link, "", text, sizeof text);
        if (length < 0) return failure(errno);
        // readlinkat cuts a long target without an error, so a text that fills the buffer may be
        // incomplete.
        if (static_cast<std::size_t>(length) >= sizeof text || length == 0) return failure(ENAMETOOLONG);
        std::string target(text, static_cast<std::size_t>(length));
        std::string base = target[0] == '/' ? target : joined(directory, target);
        pending_ = normalisedPath(base + rest);
        return TrustedOpen{};
    }

    TrustedOpen checkObject(UniqueFd opened, const struct stat& status, const std::string& path) const {
        if (!ownedByRootOrCaller(status)) return refuse(path, "", ownerText(status));
        if (writableByOthers(status)) return refuse(path, "", "writable by group or others");
        TrustedOpen result;
        // Ownership passes to the caller only here; on a refusal above, opened closes the
        // descriptor itself.
        result.descriptor = opened.release();
        return result;
    }

    TrustedOpen finishFile(int directory, const std::string& name, const struct stat& seen, const std::string& path) {
        if (!S_ISREG(seen.st_mode)) return refuse(path, "", "not a regular file");
        // An O_PATH descriptor cannot be read from, so the file is opened again by name. Should
        // the name have been replaced, O_NOFOLLOW fails on a link and O_NONBLOCK keeps a FIFO from
        // blocking the open.
        UniqueFd file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (file.get() < 0 || fstat(file.get(), &status) != 0) return failure(errno);
        // Device and inode together identify the file, so this shows whether both opens reached
        // the same one.
        if (status.st_dev != seen.st_dev || status.st_ino != seen.st_ino || !S_ISREG(status.st_mode)) {
            return refuse(path, "", "changed while it was checked");
        }
        return checkObject(std::move(file), status, path);
    }

    TrustedOpen finishDirectory(UniqueFd entry, const struct stat& status, const std::string& path) {
        // openEntry may return a plain file after its second open, so the type is still unproven
        // here.
        if (!S_ISDIR(status.st_mode)) return refuse(path, "", "not a directory");
        // Reopened through the checked descriptor: the same directory.
        UniqueFd directory(openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.get() < 0) return failure(errno);
        return checkObject(std::move(directory), status, path);
    }

    const std::string given_;
    const TrustedKind kind_;
    std::string pending_;  // the absolute path still to walk, read by name
    std::string target_;   // what the caller named, for the refusal texts
};

}  // namespace

TrustedOpen openTrusted(const std::string& path, TrustedKind kind) { return Walk(path, kind).run(); }

}  // namespace tarvonio
