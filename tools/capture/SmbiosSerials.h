// Serial numbers out of an SMBIOS structure table, so that a capture can be
// handed to someone else: the strings of the serial-number fields become a
// fixed placeholder and the system UUID becomes zeros. The table is rebuilt
// with every structure's string set intact; its length follows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vlm::capture {

inline constexpr std::string_view kSerialPlaceholder = "SERIAL-REMOVED";

struct SmbiosScrubbed {
    std::vector<std::uint8_t> table;
    unsigned replacedStrings = 0;
    bool uuidCleared = false;
};

// The structure table (without the 8-byte raw header) with its serial
// numbers replaced; nullopt when the table is malformed (a structure or a
// string set runs past its end), so nothing can be said about its serials.
std::optional<SmbiosScrubbed> ReplaceSmbiosSerials(std::span<const std::uint8_t> structures);

}  // namespace vlm::capture
