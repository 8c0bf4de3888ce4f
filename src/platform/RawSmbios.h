#pragma once

#include <cstdint>
#include <vector>

namespace vlm {

// Puts the 8-byte header (calling method 0, major, minor, DMI revision, 32-bit
// little-endian length) in front of an SMBIOS structure table. An empty table
// gives an empty result: no table at all.
std::vector<std::uint8_t> AssembleRawSmbiosTable(std::uint8_t majorVersion, std::uint8_t minorVersion,
                                                 std::uint8_t dmiRevision, const std::vector<std::uint8_t>& table);

}  // namespace vlm
