#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vlm {

// The few file operations the report and configuration files need, in one
// place. Paths are joined with '/'.

// Owns one open file descriptor and closes it when it goes.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Get() const { return fd_; }
    int Release();
    // Closes the descriptor; throws std::system_error when the close reports an
    // error (a write that the kernel could not complete is reported here).
    void Close();

private:
    int fd_ = -1;
};

// "folder/name"; the folder is used as given, even when empty.
std::string JoinPath(const std::string& folder, const std::string& name);

// true when anything exists under the path (a dangling link counts too).
bool PathExists(const std::string& path);

// true when the path exists and no one has write permission on it. Write
// permission alone is not enough for this check: root passes access(W_OK) for
// every file, and a file marked read-only must stay read-only for root too.
bool IsReadOnlyByMode(const std::string& path);

// Creates the file (empty) when it is missing; an existing file is left as it
// is. Failures are ignored: the caller's next step finds them.
void EnsureFileExists(const std::string& path) noexcept;

// Removes the file; true when it was removed.
bool DeleteFile(const std::string& path) noexcept;

// Opens an existing file for reading and writing, cut to length 0, positioned
// at its start. A file that is read-only by its mode is refused like one that
// cannot be opened. Throws std::system_error.
FileHandle OpenForRewrite(const std::string& path);

// Writes every byte, retrying short writes; throws std::system_error.
void WriteAll(const FileHandle& file, std::span<const std::uint8_t> bytes);
void WriteAll(const FileHandle& file, std::string_view text);

// Pushes the file's data to the storage device; throws std::system_error.
void SyncFile(const FileHandle& file);

// A new file that takes its final name only once it is whole, so that the
// final path names either the earlier file or the complete new one, never a
// part-written file, even after a crash. The bytes go to a temporary file in
// the same folder, are synced, and the temporary file is renamed over the final
// path. By default the file is readable and writable by its owner only (the
// tool runs as root and is its only reader); reports meant for others to read
// pass their own mode.
class ReplacementFile {
public:
    static constexpr unsigned kOwnerOnly = 0600;
    // Creates the temporary file "<finalPath>.XXXXXX"; throws std::system_error.
    explicit ReplacementFile(std::string finalPath, unsigned mode = kOwnerOnly);
    // Removes the temporary file unless it was committed.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Writes the bytes, syncs and closes the file and renames it over the final
    // path; throws std::system_error.
    void Commit(std::span<const std::uint8_t> bytes);

private:
    std::string finalPath_;
    std::string tempPath_;
    FileHandle file_;
    bool committed_ = false;
};

}  // namespace vlm
