#pragma once
// Opening what an administrator relies on (the service database, a driver
// binary) only when no other user could have chosen what its path names.
//
// A path is trusted when every directory from / down to it is owned by root
// or the caller and writable by nobody else. A directory that others may
// write but that has the sticky bit (the temporary folder) passes as well,
// since its entries can be renamed or removed only by their owners: what it
// holds must then be owned by root or the caller. The object itself must be
// owned by root or the caller and writable by nobody else. A symbolic link is
// followed only when the directory holding it passes (in a sticky directory,
// only a link owned by root or the caller), and its target is walked the same
// way from /, at most 40 links deep. Paths are read by name, "." and ".."
// included, as Windows reads full paths. Each step opens the next component
// from the descriptor of the last one checked, and the object is opened from
// the descriptor of its checked directory, so nothing can be swapped between
// the check and the use.
#include <string>

namespace tarvonio {

enum class TrustedKind {
    File,           // a regular file, opened for reading
    Directory,      // a directory, opened for reading
    MadeDirectory,  // a directory, made (mode 0755) with those missing above it
};

struct TrustedOpen {
    int descriptor = -1;  // close-on-exec; the caller closes it. -1 on failure
    int error = 0;        // errno of a failure, EACCES for a refusal
    // A refusal in one line without its line end, "refused PATH: WHY", naming
    // the component at fault; empty unless refused.
    std::string refusal;
};

// path is absolute, or relative to the current directory.
TrustedOpen openTrusted(const std::string& path, TrustedKind kind);

}  // namespace tarvonio
