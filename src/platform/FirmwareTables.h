#pragma once

#include <cstdint>
#include <vector>

namespace vlm {

// The raw SMBIOS table: an 8-byte header (calling method, major, minor, DMI
// revision, 32-bit little-endian length) followed by the structure table.
class FirmwareTables {
public:
    virtual ~FirmwareTables() = default;
    // Empty when the machine provides no table.
    virtual std::vector<std::uint8_t> ReadRawSmbiosTable() = 0;
};

}  // namespace vlm
