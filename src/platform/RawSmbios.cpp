/*
 * Lays an SMBIOS structure table out behind a header that states its version and length, giving
 * one self-contained byte block.
 */
#include "platform/RawSmbios.h"

namespace vlm {

std::vector<std::uint8_t> AssembleRawSmbiosTable(std::uint8_t majorVersion, std::uint8_t minorVersion,
                                                 std::uint8_t dmiRevision, const std::vector<std::uint8_t>& table) {
    // The header's length field has 32 bits, so a longer table also gives an empty result. A
    // length of 0x1234 is stored as 34 12 00 00.
    if (table.empty() || table.size() > UINT32_MAX) return {};
    auto length = static_cast<std::uint32_t>(table.size());
    std::vector<std::uint8_t> raw{0,
                                  majorVersion,
                                  minorVersion,
                                  dmiRevision,
                                  static_cast<std::uint8_t>(length),
                                  static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 24)};
    raw.insert(raw.end(), table.begin(), table.end());
    return raw;
}

}  // namespace vlm
