#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace vlm::emulator {

// A flash file mapped into memory and shared with the file: every change to
// the bytes is in the file at once (the kernel's page cache holds it), so a
// process that is killed, or that kills itself at a power cut, leaves the file
// holding exactly what the flash held at that moment.
class FlashFileMapping {
public:
    // Opens or creates the file and makes it exactly `size` bytes long: a
    // shorter file is padded with 0xFF (erased flash), written before the
    // file is used, so it is a valid flash file at every moment; a longer one
    // is an error. A symbolic link, a FIFO or anything but a regular file is
    // refused. Throws std::runtime_error with "<path>: <problem>".
    static std::unique_ptr<FlashFileMapping> Open(const std::filesystem::path& path, std::size_t size);
    ~FlashFileMapping();
    FlashFileMapping(const FlashFileMapping&) = delete;
    FlashFileMapping& operator=(const FlashFileMapping&) = delete;

    std::span<std::uint8_t> Bytes() { return {bytes_, size_}; }
    const std::filesystem::path& Path() const { return path_; }
    // Whether the path still names the mapped file (it may have been removed
    // or replaced since).
    bool PathStillNamesTheFile() const;
    // Writes the changed pages to the disk and waits. Returns the problem,
    // empty on success.
    std::string Flush() const;

private:
    FlashFileMapping(std::filesystem::path path, int fd, std::uint8_t* bytes, std::size_t size);

    std::filesystem::path path_;
    int fd_;
    std::uint8_t* bytes_;
    std::size_t size_;
};

}  // namespace vlm::emulator
