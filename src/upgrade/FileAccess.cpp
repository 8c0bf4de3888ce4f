/*
 * Wraps POSIX file calls so that a failure becomes a std::system_error carrying errno, except in
 * the queries and the helpers that report by bool or stay silent. FileHandle owns the descriptor
 * that the write and sync helpers borrow. ReplacementFile builds on both: its constructor opens a
 * temporary file, Commit fills and renames it, and the destructor removes what was not renamed.
 */
#include "upgrade/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/OwnFiles.h"

namespace vlm {

namespace {

constexpr mode_t kNewFileMode = 0666;  // before the umask, as any program creates files

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// "/a/b.bin" gives "/a", "/b.bin" gives "/" and a bare "b.bin" gives ".".
std::string FolderPart(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A rename is only durable once the folder that holds the name is synced too.
void SyncFolderOf(const std::string& path) {
    FileHandle folder(::open(FolderPart(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed sync is ignored, because the rename has already taken effect by then.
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
    // Without this reset, a moved-from handle would close a descriptor that now belongs to
    // another.
    fd_ = -1;
    return fd;
}

void FileHandle::Close() {
    // Ownership is given up first, so the destructor cannot close the same number again when this
    // throws.
    int fd = Release();
    if (fd >= 0 && ::close(fd) != 0) ThrowErrno("close");
}

std::string JoinPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool PathExists(const std::string& path) {
    struct stat status{};
    // lstat looks at the link itself, which is why a dangling one counts.
    return ::lstat(path.c_str(), &status) == 0;
}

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
    // Must come before the open: O_TRUNC would already have emptied the file, and root passes the
    // permission check.
    if (IsReadOnlyByMode(path)) throw std::system_error(EACCES, std::generic_category(), "open " + path);
    FileHandle file(::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
    if (!file.IsOpen()) ThrowErrno("open " + path);
    return file;
}

void WriteAll(const FileHandle& file, std::span<const std::uint8_t> bytes) {
    if (!WriteAllBytes(file.Get(), bytes)) ThrowErrno("write");
}

void WriteAll(const FileHandle& file, std::string_view text) {
    WriteAll(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SyncFile(const FileHandle& file) {
    if (::fsync(file.Get()) != 0) ThrowErrno("fsync");
}

ReplacementFile::ReplacementFile(std::string finalPath, unsigned mode) : finalPath_(std::move(finalPath)) {
    std::string pattern = finalPath_ + ".XXXXXX";
    // mkostemp overwrites the six X in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // O_EXCL (mkostemp's own) and O_NOFOLLOW: a name planted in the folder is never opened.
    file_ = FileHandle(::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW));
    if (!file_.IsOpen()) ThrowErrno("create " + pattern);
    tempPath_ = name.data();
    // The mode is set explicitly: mkostemp's 0600 is cut by the umask.
    if (::fchmod(file_.Get(), static_cast<mode_t>(mode)) != 0) ThrowErrno("chmod " + tempPath_);
}

ReplacementFile::~ReplacementFile() {
    if (!committed_) (void)::unlink(tempPath_.c_str());
}

void ReplacementFile::Commit(std::span<const std::uint8_t> bytes) {
    WriteAll(file_, bytes);
    // Synced before the rename, or a crash could leave the final name on incomplete data.
    SyncFile(file_);
    file_.Close();
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) ThrowErrno("rename " + tempPath_);
    // Set only after the rename, so a failure in any earlier step still makes the destructor
    // delete the temporary file.
    committed_ = true;
    SyncFolderOf(finalPath_);
}

}  // namespace vlm
