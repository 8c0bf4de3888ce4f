#pragma once

// Opening files that someone else could have created or replaced (a folder
// beside the scenario, the folder of the saved board images): a symbolic link
// is never followed, a FIFO or device never blocks the open, and only a
// regular file is accepted.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlm {

// Opens `path` (relative to `folderFd` when it is not AT_FDCWD) with the
// flags plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC, then checks with
// fstat that it is a regular file. The descriptor, or -1 with `problem` set
// to "<path>: <why>" and errno to the open's error (EINVAL for a file that
// is not regular).
int OpenRegularFile(int folderFd, const std::string& path, int flags, mode_t mode, std::string& problem);
int OpenRegularFile(const std::string& path, int flags, mode_t mode, std::string& problem);

// Reads the open file from its position to its end, but never more than
// `limit` + 1 bytes (so a caller can tell a file that is too long). Nothing
// when a read fails (errno tells why).
std::optional<std::vector<std::uint8_t>> ReadUpTo(int fd, std::size_t limit);

}  // namespace vlm
