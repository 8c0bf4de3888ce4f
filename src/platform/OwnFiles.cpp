/*
 * Opens files and folders under strict conditions and moves whole runs of bytes through
 * descriptors. The type, owner and mode are checked on the open descriptor, not on the name, so
 * the object checked is the one later used. A descriptor that passes belongs to the caller; one
 * that is refused is closed here.
 */
#include "platform/OwnFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vlm {

int OpenRegularFile(int folderFd, const std::string& path, int flags, mode_t mode, std::string& problem) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before the type can be
    // checked. O_NOFOLLOW refuses a link only in the last part of the path.
    const int fd = ::openat(folderFd, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        // Saved first, because building the text may change errno.
        const int error = errno;
        problem = path + (error == ELOOP ? std::string(": is a symbolic link")
                                         : ": cannot be opened (" + std::string(std::strerror(error)) + ")");
        errno = error;  // the caller may tell a missing file from others
        return -1;
    }
    const int regular = KeepIfRegularFile(fd);
    if (regular < 0) problem = path + ": is not a regular file";
    return regular;
}

// Takes the descriptor over: after -1 it is already closed and the caller must not close it again.
// A negative descriptor passes through with errno untouched.
int KeepIfRegularFile(int fd) {
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        // Set after close, which may itself change errno.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

namespace {

// Why `path` did not open as a folder, from what stands under the name.
OwnFolder NotOpened(const std::string& path, int openError) {
    // The error kept is that of the failed open; the lstat below only serves to choose the fault.
    OwnFolder folder;
    folder.error = openError;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
        folder.fault = errno == ENOENT ? OwnFolderFault::Missing : OwnFolderFault::CannotOpen;
    } else if (S_ISLNK(named.st_mode)) {
        folder.fault = OwnFolderFault::SymbolicLink;
    } else if (!S_ISDIR(named.st_mode)) {
        folder.fault = OwnFolderFault::NotAFolder;
    } else {
        folder.fault = OwnFolderFault::CannotOpen;
    }
    return folder;
}

// Closes the folder but keeps its info, so the caller can still see the owner and mode that led to
// the refusal. The error arrives as an argument, read before close can change errno.
OwnFolder Refused(OwnFolder folder, OwnFolderFault fault, int error = 0) {
    ::close(folder.fd);
    folder.fd = -1;
    folder.fault = fault;
    folder.error = error;
    return folder;
}

}  // namespace

OwnFolder OpenOwnFolder(const std::string& path, mode_t mode, bool create, bool rootMayOwn) {
    // True only when this call created the folder; one that already existed keeps its mode and
    // must pass the same checks.
    const bool made = create && ::mkdir(path.c_str(), mode) == 0;
    if (create && !made && errno != EEXIST) return OwnFolder{-1, OwnFolderFault::CannotMake, errno, {}};
    OwnFolder folder;
    folder.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.fd < 0) return NotOpened(path, errno);
    // The mode of a folder made here is set, not left to the umask.
    if ((made && ::fchmod(folder.fd, mode) != 0) || ::fstat(folder.fd, &folder.info) != 0)
        return Refused(folder, OwnFolderFault::CannotSetUp, errno);
    if (!S_ISDIR(folder.info.st_mode)) return Refused(folder, OwnFolderFault::NotAFolder);
    const uid_t owner = folder.info.st_uid;
    if (owner != ::geteuid() && !(rootMayOwn && owner == 0)) return Refused(folder, OwnFolderFault::ForeignOwner);
    // Mode 0755 passes, 0775 is refused.
    if ((folder.info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refused(folder, OwnFolderFault::WritableByOthers);
    return folder;
}

bool WriteAllBytes(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        // Without this a write that takes nothing would repeat forever; errno is set because write
        // reported no error.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// The mask drops the file type bits: 0100644 becomes "0644".
std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode, std::string& problem) {
    return OpenRegularFile(AT_FDCWD, path, flags, mode, problem);
}

// Reads at most one byte beyond the limit, so a result longer than limit tells the caller there
// was too much: limit 100 on a 300-byte file gives 101 bytes. A read error discards what was read
// so far.
std::optional<std::vector<std::uint8_t>> ReadUpTo(int fd, std::size_t limit) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[16384];
    while (bytes.size() <= limit) {
        const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, limit + 1 - bytes.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

}  // namespace vlm
