#pragma once

// Saved copies of the board image: before the first controller's flash is
// erased, the image read from it is kept in a folder, one file per controller
// address, so that an update interrupted by a power cut or a kill does not
// lose the board's own configuration header. The copy records the card it
// belongs to and is removed once that controller's update is finished and
// protected; a later run whose first controller holds no valid image takes
// the header from a copy of an update in progress on the same card.

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/HostInfo.h"
#include "controller/PciIdentity.h"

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

// What tells one card from another in the same slot: its PCI identity and
// its flash part. A saved copy does not record the class code (0 in a copy
// read back).
struct CardIdentity {
    PciIdentity pci;
    std::array<std::uint8_t, 3> flashJedecId{};
    std::uint32_t flashSize = 0;

    friend bool operator==(const CardIdentity&, const CardIdentity&) = default;
};

// "device ID 3182 (this card: 3180), flash size 524288 (this card: 1048576)":
// every field in which the card differs from the saved one; empty when none.
// The subsystem IDs are not compared: they come from the flash.
std::string DescribeIdentityDifference(const CardIdentity& saved, const CardIdentity& card);

ControllerAddress AddressOf(const HostInfo& host);
// "0000:03:00.0".
std::string FormatControllerAddress(const ControllerAddress& address);
// "board-image-0000-03-00.0.bin".
std::string SavedBoardImageFileName(const ControllerAddress& address);
// "2026-12-15 06:10:00 UTC".
std::string FormatSavedTime(std::int64_t secondsSinceEpoch);

// A copy is saved "in progress" before the first erase; a run whose first
// controller's update failed with its flash left without a whole image marks
// it "failed at" the step that failed. "Done" copies (and copies written by
// earlier versions of the tool, which kept them after every update) are never
// applied.
enum class SavedCopyState : std::uint8_t {
    InProgress = 1,
    Done = 2,
    FailedAtErase = 3,
    FailedAtWrite = 4,
    FailedAtCompare = 5,
};

// In progress or failed: the copy stands for an update that did not finish.
bool StandsForUnfinishedUpdate(SavedCopyState state);
// "compare" for FailedAtCompare; empty for a copy that no failure marked.
std::string FailedStepOf(SavedCopyState state);
// The state of a copy whose update failed at the step ("write 40 %" is
// write); nothing for a step after which the flash cannot be unfinished.
std::optional<SavedCopyState> FailedStateFor(const std::string& step);

struct SavedBoardImage {
    std::vector<std::uint8_t> image;  // exactly the board image, checked
    std::int64_t savedAt = 0;         // seconds since the epoch (UTC)
    std::string path;
    CardIdentity identity;
    SavedCopyState state = SavedCopyState::InProgress;
};

// The result of looking for a copy: the copy, or why the file at its path
// cannot be used (`problem` empty when there simply is none).
struct SavedBoardImageLookup {
    std::optional<SavedBoardImage> copy;
    std::string problem;
};

// The copies in one folder. Each file holds a header (magic, the controller's
// address, the state, the save time, the image length, a CRC-32 of all of it,
// the card's identity) and the image. The folder is the running user's own:
// made with mode 0700, and an existing one is used only when it is a real
// folder of that user that no one else may write. Not thread-safe; a run uses
// it from one thread.
class SavedBoardImages {
public:
    using WallClock = std::function<std::int64_t()>;  // seconds since the epoch

    // `wallClock` defaults to the system's time of day.
    explicit SavedBoardImages(std::string folder, WallClock wallClock = {});

    const std::string& Folder() const { return folder_; }
    std::string PathFor(const ControllerAddress& address) const;

    // Saves the image durably for the address, marked in progress, replacing
    // an earlier copy: the bytes go to a temporary file that is synced and
    // renamed over the copy, then the folder is synced. Returns the problem
    // (naming the folder or the file), empty on success.
    std::string Save(const ControllerAddress& address, const CardIdentity& identity,
                     std::span<const std::uint8_t> image) const;

    // The copy saved for exactly this address, when its header, CRC-32 and
    // image (sums and signatures) are all right.
    SavedBoardImageLookup Find(const ControllerAddress& address) const;

    // Gives the address's copy of an unfinished update a new state, keeping
    // its card, save time and image, written as durably as a save. The
    // problem, empty on success or when there is no such copy to mark (none,
    // or a done one, which stays done).
    std::string Mark(const ControllerAddress& address, SavedCopyState state) const;

    // Removes the address's copy (its update is finished), and the temporary
    // file of a save that was cut short. The problem, empty on success or
    // when there was none.
    std::string Remove(const ControllerAddress& address) const;

private:
    std::string folder_;
    WallClock wallClock_;
};

// The file's bytes for an image (exposed for tests and the benchmark).
std::vector<std::uint8_t> EncodeSavedBoardImage(const ControllerAddress& address, const CardIdentity& identity,
                                                SavedCopyState state, std::int64_t savedAt,
                                                std::span<const std::uint8_t> image);

}  // namespace vlm
