#include "upgrade/SavedBoardImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/FirmwareImage.h"
#include "image/FirmwareFile.h"
#include "platform/OwnFiles.h"
#include "platform/PciNaming.h"
#include "upgrade/FileAccess.h"

namespace vlm {

namespace {

// File layout, little-endian: magic (16), domain (2), bus, device, function,
// format (1), state (1), a zero byte, save time (8, signed), image length
// (4), CRC-32 of everything else (4), vendor ID (2), device ID (2), revision,
// a zero byte, subsystem vendor ID (2), subsystem ID (2), flash JEDEC ID (3),
// a zero byte, flash size (4), six zero bytes; then the image. Earlier
// versions of the tool wrote format 0: the same fields up to the CRC-32, with
// zeros for the format and the state, and no card: a 40-byte header.
constexpr char kMagic[] = "VLM318BOARDIMAGE";
constexpr std::size_t kMagicSize = 16;
constexpr std::size_t kAddressOffset = 16;
constexpr std::size_t kFormatOffset = 21;
constexpr std::size_t kStateOffset = 22;
constexpr std::size_t kSavedAtOffset = 24;
constexpr std::size_t kLengthOffset = 32;
constexpr std::size_t kCrcOffset = 36;
constexpr std::size_t kVendorOffset = 40;
constexpr std::size_t kDeviceOffset = 42;
constexpr std::size_t kRevisionOffset = 44;
constexpr std::size_t kSubsystemVendorOffset = 46;
constexpr std::size_t kSubsystemOffset = 48;
constexpr std::size_t kJedecOffset = 50;
constexpr std::size_t kFlashSizeOffset = 54;
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kEarlierHeaderSize = 40;
constexpr std::uint8_t kFormat = 2;
constexpr std::size_t kMaxFileSize = kHeaderSize + kImageBufferSize;

void PutLe(std::vector<std::uint8_t>& out, std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLe(std::span<const std::uint8_t> in, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{in[offset + i]} << (8 * i);
    return value;
}

// CRC-32 of the file with its CRC field taken as zero.
std::uint32_t FileCrc(std::vector<std::uint8_t> bytes) {
    std::fill_n(bytes.begin() + kCrcOffset, 4, std::uint8_t{0});
    return Crc32(bytes);
}

std::int64_t SystemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ErrorText(int error) { return std::strerror(error); }

// Opens the folder, refusing one that is not a real folder of the running
// user or that others may write (they could plant or swap copies in it).
// With `create`, a missing folder is made for the owner only, whatever the
// umask. The descriptor, or -1 with the problem (empty when the folder is
// missing and not to be made).
int OpenCopiesFolder(const std::string& path, bool create, std::string& problem) {
    const OwnFolder folder = OpenOwnFolder(path, 0700, create, false);
    switch (folder.fault) {
        case OwnFolderFault::None: return folder.fd;
        case OwnFolderFault::Missing:
            if (!create) return -1;
            problem = path + ": cannot be opened (" + ErrorText(folder.error) + ")";
            break;
        case OwnFolderFault::CannotMake:
        case OwnFolderFault::CannotSetUp: problem = path + ": cannot be created (" + ErrorText(folder.error) + ")"; break;
        case OwnFolderFault::SymbolicLink:
        case OwnFolderFault::NotAFolder: problem = path + ": is not a real folder"; break;
        case OwnFolderFault::CannotOpen: problem = path + ": cannot be opened (" + ErrorText(folder.error) + ")"; break;
        case OwnFolderFault::ForeignOwner:
            problem = path + ": belongs to user " + std::to_string(folder.info.st_uid) + ", not to the running user";
            break;
        case OwnFolderFault::WritableByOthers: problem = path + ": may be written by other users"; break;
    }
    return -1;
}

// The copy's file in the folder, read whole (bounded); nothing with `why`
// set when it cannot be read, nothing with `why` empty when there is none.
std::optional<std::vector<std::uint8_t>> ReadCopyFile(int folderFd, const std::string& name, std::string& why) {
    std::string problem;
    FileHandle file(OpenRegularFile(folderFd, name, O_RDONLY, 0, problem));
    if (!file.IsOpen()) {
        if (errno != ENOENT) why = problem.substr(name.size() + 2);
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> bytes = ReadUpTo(file.Get(), kMaxFileSize);
    if (!bytes) why = "cannot be read (" + ErrorText(errno) + ")";
    else if (bytes->size() > kMaxFileSize) why = "too large for a saved board image";
    if (!why.empty()) return std::nullopt;
    return bytes;
}

CardIdentity IdentityIn(std::span<const std::uint8_t> bytes) {
    CardIdentity identity;
    identity.pci.vendorId = static_cast<std::uint16_t>(GetLe(bytes, kVendorOffset, 2));
    identity.pci.deviceId = static_cast<std::uint16_t>(GetLe(bytes, kDeviceOffset, 2));
    identity.pci.revision = bytes[kRevisionOffset];
    identity.pci.subsystemVendorId = static_cast<std::uint16_t>(GetLe(bytes, kSubsystemVendorOffset, 2));
    identity.pci.subsystemId = static_cast<std::uint16_t>(GetLe(bytes, kSubsystemOffset, 2));
    std::copy_n(bytes.begin() + kJedecOffset, 3, identity.flashJedecId.begin());
    identity.flashSize = static_cast<std::uint32_t>(GetLe(bytes, kFlashSizeOffset, 4));
    return identity;
}

bool HasMagic(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= kMagicSize && std::equal(kMagic, kMagic + kMagicSize, bytes.begin());
}

// A file of an earlier version: kept after every update, so it tells nothing
// about an update in progress, and it names no card.
bool IsEarlierFormat(std::span<const std::uint8_t> bytes) {
    return HasMagic(bytes) && bytes.size() > kFormatOffset && bytes[kFormatOffset] == 0;
}

// The header's size in the file's format; 0 when the tool never wrote it.
std::size_t HeaderSizeOf(std::span<const std::uint8_t> bytes) {
    if (IsEarlierFormat(bytes)) return kEarlierHeaderSize;
    if (HasMagic(bytes) && bytes.size() > kFormatOffset && bytes[kFormatOffset] == kFormat) return kHeaderSize;
    return 0;
}

struct FailedStepRow {
    SavedCopyState state;
    const char* step;
};
// The steps between the erase and the end of the work: a failure anywhere
// else leaves the flash whole.
constexpr FailedStepRow kFailedSteps[] = {
    {SavedCopyState::FailedAtErase, "erase"},
    {SavedCopyState::FailedAtWrite, "write"},
    {SavedCopyState::FailedAtCompare, "compare"},
};

bool IsKnownState(std::uint8_t state) {
    if (state == static_cast<std::uint8_t>(SavedCopyState::InProgress) ||
        state == static_cast<std::uint8_t>(SavedCopyState::Done))
        return true;
    return std::any_of(std::begin(kFailedSteps), std::end(kFailedSteps),
                       [state](const FailedStepRow& row) { return static_cast<std::uint8_t>(row.state) == state; });
}

// Why the file's bytes are not a copy for the address; empty when they are.
// A copy of an earlier version passes on its address, length and CRC-32: it
// is never applied, yet a damaged or misplaced one is reported like any other.
std::string CheckSavedFile(std::span<const std::uint8_t> bytes, const ControllerAddress& address) {
    if (bytes.empty()) return "empty";
    const std::size_t headerSize = HeaderSizeOf(bytes);
    if (headerSize == 0 || bytes.size() < headerSize) return "not a saved board image";
    const ControllerAddress saved{static_cast<std::uint16_t>(GetLe(bytes, kAddressOffset, 2)), bytes[18], bytes[19],
                                  bytes[20]};
    if (!(saved == address)) return "saved for " + FormatControllerAddress(saved);
    if (GetLe(bytes, kLengthOffset, 4) != bytes.size() - headerSize) return "cut off";
    if (GetLe(bytes, kCrcOffset, 4) != FileCrc({bytes.begin(), bytes.end()})) return "CRC-32 does not match";
    if (headerSize == kEarlierHeaderSize) return {};
    const std::uint8_t state = bytes[kStateOffset];
    if (!IsKnownState(state)) return "unknown state " + std::to_string(state);
    const auto image = bytes.subspan(kHeaderSize);
    BinFileStruct view;
    if (!ReadBoardImageLayout(image, nullptr) || !GetBinFileStruct(image, view, nullptr))
        return "the image in it is not valid";
    return {};
}

// Identifiers in hexadecimal of `digits` digits; with no digits, a number.
void NoteDifference(std::string& text, const char* field, std::uint64_t saved, std::uint64_t card, int digits) {
    if (saved == card) return;
    char line[96];
    const auto a = static_cast<unsigned long long>(saved);
    const auto b = static_cast<unsigned long long>(card);
    const char* separator = text.empty() ? "" : ", ";
    if (digits > 0) std::snprintf(line, sizeof line, "%s%s %0*llX (this card: %0*llX)", separator, field, digits, a, digits, b);
    else std::snprintf(line, sizeof line, "%s%s %llu (this card: %llu)", separator, field, a, b);
    text += line;
}

// Replaces the file at the path with the bytes: after a power cut it is the
// old file or the whole new one. The problem, empty on success.
std::string WriteCopy(const std::string& path, std::span<const std::uint8_t> bytes, const char* done) {
    try {
        ReplacementFile file(path);
        file.Commit(bytes);
    } catch (const std::system_error& error) {
        return path + ": cannot be " + done + " (" + error.code().message() + ")";
    }
    return {};
}

std::uint32_t JedecValue(const std::array<std::uint8_t, 3>& id) {
    return (std::uint32_t{id[0]} << 16) | (std::uint32_t{id[1]} << 8) | id[2];
}

}  // namespace

bool StandsForUnfinishedUpdate(SavedCopyState state) {
    return state == SavedCopyState::InProgress || !FailedStepOf(state).empty();
}

std::string FailedStepOf(SavedCopyState state) {
    for (const FailedStepRow& row : kFailedSteps)
        if (row.state == state) return row.step;
    return {};
}

std::optional<SavedCopyState> FailedStateFor(const std::string& step) {
    for (const FailedStepRow& row : kFailedSteps) {
        const std::string name = row.step;
        if (step == name || step.rfind(name + " ", 0) == 0) return row.state;
    }
    return std::nullopt;
}

// Only what no flash can change: the subsystem IDs are board configuration,
// set by the firmware from the flash's configuration header, so a card whose
// flash an interrupted update erased shows the silicon's defaults.
std::string DescribeIdentityDifference(const CardIdentity& saved, const CardIdentity& card) {
    std::string text;
    NoteDifference(text, "vendor ID", saved.pci.vendorId, card.pci.vendorId, 4);
    NoteDifference(text, "device ID", saved.pci.deviceId, card.pci.deviceId, 4);
    NoteDifference(text, "revision", saved.pci.revision, card.pci.revision, 2);
    NoteDifference(text, "flash JEDEC ID", JedecValue(saved.flashJedecId), JedecValue(card.flashJedecId), 6);
    NoteDifference(text, "flash size", saved.flashSize, card.flashSize, 0);
    return text;
}

ControllerAddress AddressOf(const HostInfo& host) { return {0, host.ucBus, host.ucDevice, host.ucFunction}; }

std::string FormatControllerAddress(const ControllerAddress& address) {
    return FormatPciFunctionName(address.domain, address.bus, address.device, address.function);
}

std::string SavedBoardImageFileName(const ControllerAddress& address) {
    char text[48];
    std::snprintf(text, sizeof text, "board-image-%04x-%02x-%02x.%x.bin", address.domain, address.bus,
                  address.device, address.function);
    return text;
}

std::string FormatSavedTime(std::int64_t secondsSinceEpoch) {
    const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm parts{};
    if (::gmtime_r(&time, &parts) == nullptr) return "an unknown date";
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::vector<std::uint8_t> EncodeSavedBoardImage(const ControllerAddress& address, const CardIdentity& identity,
                                                SavedCopyState state, std::int64_t savedAt,
                                                std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> bytes(kHeaderSize + image.size(), 0);
    std::copy(kMagic, kMagic + kMagicSize, bytes.begin());
    PutLe(bytes, kAddressOffset, address.domain, 2);
    bytes[18] = address.bus;
    bytes[19] = address.device;
    bytes[20] = address.function;
    bytes[kFormatOffset] = kFormat;
    bytes[kStateOffset] = static_cast<std::uint8_t>(state);
    PutLe(bytes, kSavedAtOffset, static_cast<std::uint64_t>(savedAt), 8);
    PutLe(bytes, kLengthOffset, image.size(), 4);
    PutLe(bytes, kVendorOffset, identity.pci.vendorId, 2);
    PutLe(bytes, kDeviceOffset, identity.pci.deviceId, 2);
    bytes[kRevisionOffset] = identity.pci.revision;
    PutLe(bytes, kSubsystemVendorOffset, identity.pci.subsystemVendorId, 2);
    PutLe(bytes, kSubsystemOffset, identity.pci.subsystemId, 2);
    std::copy(identity.flashJedecId.begin(), identity.flashJedecId.end(), bytes.begin() + kJedecOffset);
    PutLe(bytes, kFlashSizeOffset, identity.flashSize, 4);
    std::copy(image.begin(), image.end(), bytes.begin() + kHeaderSize);
    PutLe(bytes, kCrcOffset, FileCrc(bytes), 4);
    return bytes;
}

SavedBoardImages::SavedBoardImages(std::string folder, WallClock wallClock)
    : folder_(std::move(folder)), wallClock_(wallClock ? std::move(wallClock) : WallClock(SystemSeconds)) {}

std::string SavedBoardImages::PathFor(const ControllerAddress& address) const {
    return JoinPath(folder_, SavedBoardImageFileName(address));
}

std::string SavedBoardImages::Save(const ControllerAddress& address, const CardIdentity& identity,
                                   std::span<const std::uint8_t> image) const {
    std::string problem;
    FileHandle folder(OpenCopiesFolder(folder_, true, problem));
    if (!folder.IsOpen()) return problem;
    return WriteCopy(PathFor(address),
                     EncodeSavedBoardImage(address, identity, SavedCopyState::InProgress, wallClock_(), image),
                     "saved");
}

SavedBoardImageLookup SavedBoardImages::Find(const ControllerAddress& address) const {
    SavedBoardImageLookup lookup;
    const std::string path = PathFor(address);
    FileHandle folder(OpenCopiesFolder(folder_, false, lookup.problem));
    if (!folder.IsOpen()) return lookup;
    std::string why;
    std::optional<std::vector<std::uint8_t>> bytes = ReadCopyFile(folder.Get(), SavedBoardImageFileName(address), why);
    if (bytes) why = CheckSavedFile(*bytes, address);
    if (!why.empty()) {
        lookup.problem = path + ": " + why;
        return lookup;
    }
    if (!bytes) return lookup;
    if (IsEarlierFormat(*bytes)) {
        lookup.copy = SavedBoardImage{{}, 0, path, {}, SavedCopyState::Done};
        return lookup;
    }
    SavedBoardImage copy;
    copy.image.assign(bytes->begin() + kHeaderSize, bytes->end());
    copy.savedAt = static_cast<std::int64_t>(GetLe(*bytes, kSavedAtOffset, 8));
    copy.path = path;
    copy.identity = IdentityIn(*bytes);
    copy.state = static_cast<SavedCopyState>((*bytes)[kStateOffset]);
    lookup.copy = std::move(copy);
    return lookup;
}

std::string SavedBoardImages::Mark(const ControllerAddress& address, SavedCopyState state) const {
    const SavedBoardImageLookup lookup = Find(address);
    if (!lookup.problem.empty()) return lookup.problem;
    // A done copy (and one of an earlier version) is never applied: marking
    // it would make it stand for an update it does not belong to.
    if (!lookup.copy || !StandsForUnfinishedUpdate(lookup.copy->state)) return {};
    const SavedBoardImage& copy = *lookup.copy;
    return WriteCopy(copy.path, EncodeSavedBoardImage(address, copy.identity, state, copy.savedAt, copy.image),
                     "marked");
}

std::string SavedBoardImages::Remove(const ControllerAddress& address) const {
    const std::string path = PathFor(address);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return path + ": cannot be removed (" + ErrorText(errno) + ")";
    // A save cut short leaves its temporary file "<copy>.XXXXXX" behind; it
    // must not stay, or the folder would never be empty again.
    const std::string temporaryPrefix = SavedBoardImageFileName(address) + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == temporaryPrefix.size() + 6 && name.rfind(temporaryPrefix, 0) == 0)
            (void)::unlink(entry.path().c_str());
    }
    return {};
}

}  // namespace vlm
