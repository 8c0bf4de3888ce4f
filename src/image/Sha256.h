#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vlm {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits, so a
// record can name exactly which image file a run loaded.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace vlm
