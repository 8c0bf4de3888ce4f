#include "upgrade/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vlm {

namespace {

constexpr mode_t kNewFileMode = 0666;  // before the umask, as any program creates files

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string FolderPart(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A rename is only durable once the folder that holds the name is synced too.
void SyncFolderOf(const std::string& path) {
    FileHandle folder(::open(FolderPart(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.IsOpen()) (void)::fsync(folder.Get());
}

}  // namespace

FileHandle::~FileHandle() {
    if (fd_ >= 0) (void)::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) (void)::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

int FileHandle::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileHandle::Close() {
    int fd = Release();
    if (fd >= 0 && ::close(fd) != 0) ThrowErrno("close");
}

std::string JoinPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool IsReadOnlyByMode(const std::string& path) {
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return false;
    return (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

void EnsureFileExists(const std::string& path) noexcept {
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kNewFileMode));
}

bool DeleteFile(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0; }

FileHandle OpenForRewrite(const std::string& path) {
    if (IsReadOnlyByMode(path)) throw std::system_error(EACCES, std::generic_category(), "open " + path);
    FileHandle file(::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
    if (!file.IsOpen()) ThrowErrno("open " + path);
    return file;
}

void WriteAll(const FileHandle& file, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(file.Get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("write");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void WriteAll(const FileHandle& file, std::string_view text) {
    WriteAll(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SyncFile(const FileHandle& file) {
    if (::fsync(file.Get()) != 0) ThrowErrno("fsync");
}

void WriteFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::string pattern = path + ".XXXXXX";
    std::vector<char> tempName(pattern.begin(), pattern.end());
    tempName.push_back('\0');
    FileHandle file(::mkostemp(tempName.data(), O_CLOEXEC));
    if (!file.IsOpen()) ThrowErrno("create " + pattern);
    std::string tempPath(tempName.data());
    try {
        WriteAll(file, bytes);
        SyncFile(file);
        file.Close();
        if (::rename(tempPath.c_str(), path.c_str()) != 0) ThrowErrno("rename " + tempPath);
    } catch (...) {
        (void)::unlink(tempPath.c_str());
        throw;
    }
    SyncFolderOf(path);
}

}  // namespace vlm
