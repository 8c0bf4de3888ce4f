#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/FirmwareTables.h"

namespace vlm {

struct SmbiosVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t dmiRevision = 0;
};

// The version in an SMBIOS entry point: "_SM3_" (3.x: major, minor, document
// revision) or "_SM_" (2.x: major, minor; no revision, 0). nullopt for anything
// else or a short entry point.
std::optional<SmbiosVersion> ParseSmbiosEntryPoint(const std::vector<std::uint8_t>& entryPoint);

// The raw SMBIOS table from <root>/sys/firmware/dmi/tables: the structure table
// (DMI) behind the 8-byte header, the version from smbios_entry_point. No
// readable, non-empty DMI file means no table. Reading needs root.
class SysfsFirmwareTables final : public FirmwareTables {
public:
    explicit SysfsFirmwareTables(std::filesystem::path root = "/") : root_(std::move(root)) {}
    std::vector<std::uint8_t> ReadRawSmbiosTable() override;

private:
    std::filesystem::path root_;
};

// The largest structure table taken; a bigger one is not a table of this world.
inline constexpr std::size_t kMaxSmbiosTableBytes = 16u << 20;

}  // namespace vlm
