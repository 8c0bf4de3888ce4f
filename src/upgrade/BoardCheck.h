#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "diag/ResultCode.h"
#include "platform/FirmwareTables.h"

namespace vlm {

inline constexpr std::uint8_t kSmbiosBaseboardType = 2;
inline constexpr std::size_t kRawSmbiosHeaderSize = 8;

// The board check of /N: the product string must begin a string of the SMBIOS
// baseboard structure other than its first (or anything later in the table).
// Returns 0 when found, -3 when the table cannot be read (empty), -4 when there
// is no baseboard structure or the string is not found, -8 when a string set
// before the baseboard structure has no end within the table.
ResultCode CheckBoardProduct(FirmwareTables& tables, std::string_view product);

// The same check on raw table bytes (8-byte header, then the structures).
// Every read stays inside the bytes given.
ResultCode CheckBoardProductInTable(std::span<const std::uint8_t> table, std::string_view product);

}  // namespace vlm
