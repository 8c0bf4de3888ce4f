#pragma once

// Opening files that someone else could have created or replaced (a folder
// beside the scenario, the folder of the saved board images, the runtime
// folder): a symbolic link is never followed, a FIFO or device never blocks
// the open, and only a regular file is accepted. The folders the tool keeps
// its own files in are trusted only when nobody else may change them.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// Opens `path` (relative to `folderFd` when it is not AT_FDCWD) with the
// flags plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC, then checks with
// fstat that it is a regular file. The descriptor, or -1 with `problem` set
// to "<path>: <why>" and errno to the open's error (EINVAL for a file that
// is not regular).
int OpenRegularFile(int folderFd, const std::string& path, int flags, mode_t mode, std::string& problem);
int OpenRegularFile(const std::string& path, int flags, mode_t mode, std::string& problem);

// The descriptor when it is open on a regular file; otherwise it is closed
// and -1 returned, with errno EINVAL for a file that is not regular.
int KeepIfRegularFile(int fd);

// What keeps a folder from being one the tool may keep its own files in.
enum class OwnFolderFault {
    None,
    Missing,           // not there (and not to be made)
    CannotMake,        // mkdir failed: `error`
    SymbolicLink,      // the name is a link, followed never
    NotAFolder,        // the name is something else
    CannotOpen,        // `error`
    CannotSetUp,       // the mode of the new folder or its status: `error`
    ForeignOwner,      // `info.st_uid` is another user
    WritableByOthers,  // group or others may add, remove or rename files
};

struct OwnFolder {
    int fd = -1;  // open on the folder when `fault` is None; the caller closes it
    OwnFolderFault fault = OwnFolderFault::None;
    int error = 0;
    struct stat info {};
};

// Opens `path` as a folder of the running user's own: with `create`, a
// missing one is made with exactly `mode` (whatever the umask); a link is
// never followed; the folder must belong to the running user (or to root,
// with `rootMayOwn`: root's folder is safe for every user) and nobody else
// may write to it.
OwnFolder OpenOwnFolder(const std::string& path, mode_t mode, bool create, bool rootMayOwn);

// "0775": the permission bits, for messages.
std::string ModeText(mode_t mode);

// Reads the open file from its position to its end, but never more than
// `limit` + 1 bytes (so a caller can tell a file that is too long). Nothing
// when a read fails (errno tells why).
std::optional<std::vector<std::uint8_t>> ReadUpTo(int fd, std::size_t limit);

// Writes every byte, carrying on after interrupted and partial writes. false
// when a write fails (errno tells why; EIO when it wrote nothing).
bool WriteAllBytes(int fd, std::span<const std::uint8_t> bytes);
inline bool WriteAllBytes(int fd, std::string_view text) {
    return WriteAllBytes(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vlm
