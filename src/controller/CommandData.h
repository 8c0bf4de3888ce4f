#pragma once

#include <cstdint>
#include <span>

#include "controller/ControllerRegisters.h"

namespace vlm {

// Packs up to 8 data bytes into the two data words of a command: byte 0 is the
// low byte of data low, byte 4 the low byte of data high; bytes at and beyond
// the count are zero.
inline void PackCommandData(std::span<const std::uint8_t> bytes, std::uint32_t& dataLow, std::uint32_t& dataHigh) {
    dataLow = 0;
    dataHigh = 0;
    for (std::size_t i = 0; i < bytes.size() && i < vlm318::kCommandDataBytes; ++i) {
        std::uint32_t& word = i < 4 ? dataLow : dataHigh;
        word |= std::uint32_t{bytes[i]} << (8 * (i % 4));
    }
}

}  // namespace vlm
