#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vlm::emulator {

// "1E", "0x1E", "F390": a number written in hexadecimal, at most 16 digits.
std::optional<std::uint64_t> ParseHexNumberText(std::string_view text);

// "3412", "34 12", "120605_00_0A_FF": bytes as pairs of hexadecimal digits;
// spaces and underscores between pairs are ignored. Empty or odd: nullopt.
std::optional<std::vector<std::uint8_t>> ParseHexBytesText(std::string_view text);

}  // namespace vlm::emulator
