#include "upgrade/SavedBoardImage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/FirmwareImage.h"
#include "image/FirmwareFile.h"
#include "upgrade/FileAccess.h"

namespace vlm {

namespace {

// File layout: magic (16), domain (2), bus, device, function, 3 zero bytes,
// save time (8, signed), image length (4), CRC-32 of everything else (4),
// then the image. Little-endian.
constexpr char kMagic[] = "VLM318BOARDIMAGE";
constexpr std::size_t kMagicSize = 16;
constexpr std::size_t kAddressOffset = 16;
constexpr std::size_t kSavedAtOffset = 24;
constexpr std::size_t kLengthOffset = 32;
constexpr std::size_t kCrcOffset = 36;
constexpr std::size_t kHeaderSize = 40;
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

// Creates the folder for the owner only; an existing folder is used as it is.
std::string EnsureFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return folder + ": cannot be created (" + std::strerror(error == EEXIST ? ENOTDIR : error) + ")";
}

std::optional<std::vector<std::uint8_t>> ReadSmallFile(const std::string& path, std::string& problem) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        if (error != std::errc::no_such_file_or_directory) problem = path + ": cannot be read (" + error.message() + ")";
        return std::nullopt;
    }
    if (size > kMaxFileSize) {
        problem = path + ": too large for a saved board image";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) {
        problem = path + ": cannot be read";
        return std::nullopt;
    }
    return bytes;
}

// Why the file's bytes are not a copy for the address; empty when they are.
std::string CheckSavedFile(std::span<const std::uint8_t> bytes, const ControllerAddress& address) {
    if (bytes.size() < kHeaderSize || !std::equal(kMagic, kMagic + kMagicSize, bytes.begin()))
        return "not a saved board image";
    const ControllerAddress saved{static_cast<std::uint16_t>(GetLe(bytes, kAddressOffset, 2)), bytes[18], bytes[19],
                                  bytes[20]};
    if (!(saved == address)) return "saved for " + FormatControllerAddress(saved);
    if (GetLe(bytes, kLengthOffset, 4) != bytes.size() - kHeaderSize) return "cut off";
    if (GetLe(bytes, kCrcOffset, 4) != FileCrc({bytes.begin(), bytes.end()})) return "CRC-32 does not match";
    const auto image = bytes.subspan(kHeaderSize);
    BinFileStruct view;
    if (!HasHeaderSignature(image) || Check_Firmware_File(image, nullptr, nullptr) != result::kSuccess ||
        !GetBinFileStruct(image, view, nullptr))
        return "the image in it is not valid";
    return {};
}

}  // namespace

ControllerAddress AddressOf(const HostInfo& host) { return {0, host.ucBus, host.ucDevice, host.ucFunction}; }

std::string FormatControllerAddress(const ControllerAddress& address) {
    char text[24];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", address.domain, address.bus, address.device,
                  address.function);
    return text;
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

std::vector<std::uint8_t> EncodeSavedBoardImage(const ControllerAddress& address, std::int64_t savedAt,
                                                std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> bytes(kHeaderSize + image.size(), 0);
    std::copy(kMagic, kMagic + kMagicSize, bytes.begin());
    PutLe(bytes, kAddressOffset, address.domain, 2);
    bytes[18] = address.bus;
    bytes[19] = address.device;
    bytes[20] = address.function;
    PutLe(bytes, kSavedAtOffset, static_cast<std::uint64_t>(savedAt), 8);
    PutLe(bytes, kLengthOffset, image.size(), 4);
    std::copy(image.begin(), image.end(), bytes.begin() + kHeaderSize);
    PutLe(bytes, kCrcOffset, FileCrc(bytes), 4);
    return bytes;
}

SavedBoardImages::SavedBoardImages(std::string folder, WallClock wallClock)
    : folder_(std::move(folder)), wallClock_(wallClock ? std::move(wallClock) : WallClock(SystemSeconds)) {}

std::string SavedBoardImages::PathFor(const ControllerAddress& address) const {
    return JoinPath(folder_, SavedBoardImageFileName(address));
}

std::string SavedBoardImages::Save(const ControllerAddress& address, std::span<const std::uint8_t> image) const {
    if (std::string problem = EnsureFolder(folder_); !problem.empty()) return problem;
    const std::string path = PathFor(address);
    try {
        ReplacementFile file(path);
        file.Commit(EncodeSavedBoardImage(address, wallClock_(), image));
    } catch (const std::system_error& error) {
        return path + ": cannot be saved (" + error.code().message() + ")";
    }
    return {};
}

SavedBoardImageLookup SavedBoardImages::Find(const ControllerAddress& address) const {
    SavedBoardImageLookup lookup;
    const std::string path = PathFor(address);
    std::optional<std::vector<std::uint8_t>> bytes = ReadSmallFile(path, lookup.problem);
    if (!bytes) return lookup;
    if (std::string problem = CheckSavedFile(*bytes, address); !problem.empty()) {
        lookup.problem = path + ": " + problem;
        return lookup;
    }
    SavedBoardImage copy;
    copy.image.assign(bytes->begin() + kHeaderSize, bytes->end());
    copy.savedAt = static_cast<std::int64_t>(GetLe(*bytes, kSavedAtOffset, 8));
    copy.path = path;
    lookup.copy = std::move(copy);
    return lookup;
}

}  // namespace vlm
