#pragma once

// Saved copies of the board image: before anything is erased, the image read
// from the first controller's flash is kept in a folder, one file per
// controller address, so that a run interrupted by a power cut or a kill does
// not lose the board's own configuration header. A later run whose first
// controller holds no valid image takes the header from the copy.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/HostInfo.h"

namespace vlm {

// The folder of the copies on the real machine.
inline constexpr const char* kSavedBoardImageFolder = "/var/lib/VLM318FWUpdate";

// Where a copy is saved: PCI domain, bus, device and function.
struct ControllerAddress {
    std::uint16_t domain = 0;
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    std::uint8_t function = 0;

    friend bool operator==(const ControllerAddress&, const ControllerAddress&) = default;
};

ControllerAddress AddressOf(const HostInfo& host);
// "0000:03:00.0".
std::string FormatControllerAddress(const ControllerAddress& address);
// "board-image-0000-03-00.0.bin".
std::string SavedBoardImageFileName(const ControllerAddress& address);
// "2026-12-15 06:10:00 UTC".
std::string FormatSavedTime(std::int64_t secondsSinceEpoch);

struct SavedBoardImage {
    std::vector<std::uint8_t> image;  // exactly the board image, checked
    std::int64_t savedAt = 0;         // seconds since the epoch (UTC)
    std::string path;
};

// The result of looking for a copy: the copy, or why there is none usable
// (`problem` empty when there simply is none).
struct SavedBoardImageLookup {
    std::optional<SavedBoardImage> copy;
    std::string problem;
};

// The copies in one folder. Each file holds a small header (magic, the
// controller's address, the save time, the image length, a CRC-32 of all of
// it) and the image. Not thread-safe; a run uses it from one thread.
class SavedBoardImages {
public:
    using WallClock = std::function<std::int64_t()>;  // seconds since the epoch

    // `wallClock` defaults to the system's time of day.
    explicit SavedBoardImages(std::string folder, WallClock wallClock = {});

    const std::string& Folder() const { return folder_; }
    std::string PathFor(const ControllerAddress& address) const;

    // Saves the image durably for the address, replacing an earlier copy:
    // the folder is created (owner only), the bytes go to a temporary file
    // that is synced and renamed over the copy, then the folder is synced.
    // Returns the problem, empty on success.
    std::string Save(const ControllerAddress& address, std::span<const std::uint8_t> image) const;

    // The copy saved for exactly this address, when its header, CRC-32 and
    // image (sums and signatures) are all right.
    SavedBoardImageLookup Find(const ControllerAddress& address) const;

private:
    std::string folder_;
    WallClock wallClock_;
};

// The file's bytes for an image (exposed for tests and the benchmark).
std::vector<std::uint8_t> EncodeSavedBoardImage(const ControllerAddress& address, std::int64_t savedAt,
                                                std::span<const std::uint8_t> image);

}  // namespace vlm
