#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::sysfs {

// Small, bounded readers and writers of kernel attribute files. Nothing here
// throws except std::bad_alloc.

// The file's text with white space trimmed from both ends; nullopt when it
// cannot be read or is longer than maxBytes.
std::optional<std::string> ReadText(const std::filesystem::path& file, std::size_t maxBytes = 4096);

// The file's bytes; nullopt when it cannot be read or is longer than maxBytes.
std::optional<std::vector<std::uint8_t>> ReadBytes(const std::filesystem::path& file, std::size_t maxBytes);

// Writes text into an existing attribute file (never creates one); true when
// every byte was taken.
bool WriteText(const std::filesystem::path& file, std::string_view text);

// "0x0c0330" or "0c0330"; nullopt for anything else or a value above maxValue.
std::optional<std::uint32_t> ParseHex(std::string_view text, std::uint32_t maxValue = UINT32_MAX);
// Decimal digits only; nullopt for anything else or a value above maxValue.
std::optional<std::uint32_t> ParseDecimal(std::string_view text, std::uint32_t maxValue = UINT32_MAX);

// The names in a folder, sorted; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> ListNames(const std::filesystem::path& folder);

// A PCI function's kernel name, "dddd:bb:dd.f".
struct PciFunctionName {
    std::uint16_t domain = 0;
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    std::uint8_t function = 0;
};
std::optional<PciFunctionName> ParsePciFunctionName(std::string_view name);

// The base name of the target of a symbolic link; nullopt when it is not one.
std::optional<std::string> LinkTargetName(const std::filesystem::path& link);

// The path with every link resolved, or the path itself when that fails.
std::string ResolvedPath(const std::filesystem::path& path);

}  // namespace vlm::sysfs
