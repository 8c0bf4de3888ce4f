/*
 * Builds the raw SMBIOS table from the two files the kernel exports, DMI for the structures and
 * smbios_entry_point for the version. The structures are required, while an unreadable or unknown
 * entry point only leaves the version at 0.0.
 */
#include "platform/linux/SysfsFirmwareTables.h"

#include <algorithm>

#include "platform/RawSmbios.h"
#include "platform/linux/SysfsFiles.h"

namespace vlm {

namespace {

// The length is compared first, so that std::equal does not read past the end of a short file.
bool StartsWith(const std::vector<std::uint8_t>& bytes, std::string_view anchor) {
    return bytes.size() >= anchor.size() && std::equal(anchor.begin(), anchor.end(), bytes.begin(),
                                                        [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::optional<SmbiosVersion> ParseSmbiosEntryPoint(const std::vector<std::uint8_t>& entryPoint) {
    // 3.x: anchor (5), checksum, length, major, minor, document revision, ...
    if (StartsWith(entryPoint, "_SM3_") && entryPoint.size() >= 10) {
        // The 5-byte anchor puts the checksum at 5 and the length at 6, so the version starts at 7
        // and the last byte used, 9, needs 10 bytes.
        return SmbiosVersion{entryPoint[7], entryPoint[8], entryPoint[9]};
    }
    // 2.x: anchor (4), checksum, length, major, minor, ...
    if (StartsWith(entryPoint, "_SM_") && entryPoint.size() >= 8) {
        // The anchor is one byte shorter here, so major and minor move down to 6 and 7.
        return SmbiosVersion{entryPoint[6], entryPoint[7], 0};
    }
    return std::nullopt;
}

std::vector<std::uint8_t> SysfsFirmwareTables::ReadRawSmbiosTable() {
    std::filesystem::path tables = root_ / "sys/firmware/dmi/tables";
    auto table = sysfs::ReadBytes(tables / "DMI", kMaxSmbiosTableBytes);
    if (!table || table->empty()) return {};
    SmbiosVersion version;
    // An entry point longer than 64 bytes counts as unreadable, and the table is still returned.
    if (auto entryPoint = sysfs::ReadBytes(tables / "smbios_entry_point", 64)) {
        version = ParseSmbiosEntryPoint(*entryPoint).value_or(SmbiosVersion{});
    }
    return AssembleRawSmbiosTable(version.major, version.minor, version.dmiRevision, *table);
}

}  // namespace vlm
