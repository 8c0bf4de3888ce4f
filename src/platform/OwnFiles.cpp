#include "platform/OwnFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vlm {

int OpenRegularFile(int folderFd, const std::string& path, int flags, mode_t mode, std::string& problem) {
    const int fd = ::openat(folderFd, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        const int error = errno;
        problem = path + (error == ELOOP ? std::string(": is a symbolic link")
                                         : ": cannot be opened (" + std::string(std::strerror(error)) + ")");
        errno = error;  // the caller may tell a missing file from others
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = path + ": is not a regular file";
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode, std::string& problem) {
    return OpenRegularFile(AT_FDCWD, path, flags, mode, problem);
}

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
