/*
 * Turns a flash file on disk into a writable shared memory mapping for as long as a
 * FlashFileMapping object lives. Open refuses a size of zero, opens or creates the file, checks
 * its length, pads it with erased bytes and maps it, throwing at the first step that fails. The
 * object then owns both the descriptor and the mapping and gives both back when destroyed. The
 * descriptor stays open so that PathStillNamesTheFile can compare the mapped file with what the
 * path names now.
 */
#include "emulator/FlashFileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/OwnFiles.h"

namespace vlm::emulator {

namespace {

std::string Problem(const std::filesystem::path& path, const std::string& what, int error) {
    return path.string() + ": " + what + " (" + std::strerror(error) + ")";
}

// Closes the descriptor unless it is handed on.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    // -1 means the descriptor was handed on, so the destructor has nothing to close.
    int fd_;
};

}  // namespace

namespace {

// Appends erased bytes (0xFF) up to the size. The file only ever grows by
// bytes already written, so a process killed at any moment leaves a valid
// flash file: a shorter one reads as erased beyond its end.
void GrowErased(int fd, const std::filesystem::path& path, std::size_t from, std::size_t size) {
    static const std::vector<std::uint8_t> erased(64 * 1024, 0xFF);
    // A write may take fewer bytes than asked, so the position moves by what was written. Growing
    // from 100000 to 262144 bytes takes at least three writes: 65536, 65536 and 31072.
    for (std::size_t at = from; at < size;) {
        const std::size_t chunk = std::min(erased.size(), size - at);
        const ssize_t written = ::pwrite(fd, erased.data(), chunk, static_cast<off_t>(at));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw std::runtime_error(Problem(path, "cannot be grown to the part's size", errno));
        at += static_cast<std::size_t>(written);
    }
}

}  // namespace

std::unique_ptr<FlashFileMapping> FlashFileMapping::Open(const std::filesystem::path& path, std::size_t size) {
    if (size == 0) throw std::runtime_error(path.string() + ": a flash has at least one byte");
    std::string problem;
    FdGuard fd(OpenRegularFile(path.string(), O_RDWR | O_CREAT, 0644, problem));
    if (fd.get() < 0) throw std::runtime_error(problem);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw std::runtime_error(Problem(path, "cannot be read", errno));
    const auto existing = static_cast<std::size_t>(info.st_size);
    // Checked before anything is written, so a file that is too long keeps its contents and
    // length.
    if (existing > size)
        throw std::runtime_error(path.string() + ": holds " + std::to_string(existing) +
                                 " bytes, more than the part's " + std::to_string(size));
    GrowErased(fd.get(), path, existing, size);
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED) throw std::runtime_error(Problem(path, "cannot be mapped", errno));
    // From here the mapping object closes the descriptor; release() keeps the guard from closing
    // it as well.
    return std::unique_ptr<FlashFileMapping>(
        new FlashFileMapping(path, fd.release(), static_cast<std::uint8_t*>(mapped), size));
}

FlashFileMapping::FlashFileMapping(std::filesystem::path path, int fd, std::uint8_t* bytes, std::size_t size)
    : path_(std::move(path)), fd_(fd), bytes_(bytes), size_(size) {}

FlashFileMapping::~FlashFileMapping() {
    ::munmap(bytes_, size_);
    ::close(fd_);
}

bool FlashFileMapping::PathStillNamesTheFile() const {
    struct stat byPath {};
    struct stat byFd {};
    if (::stat(path_.c_str(), &byPath) != 0 || ::fstat(fd_, &byFd) != 0) return false;
    // Device and inode together identify a file, so a new file put under the same name compares
    // unequal.
    return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

std::string FlashFileMapping::Flush() const {
    if (::msync(bytes_, size_, MS_SYNC) != 0) return Problem(path_, "cannot be written", errno);
    return {};
}

}  // namespace vlm::emulator
