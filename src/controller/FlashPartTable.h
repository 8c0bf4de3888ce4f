#pragma once

#include <array>
#include <cstddef>

#include "controller/FlashPart.h"

namespace vlm {

inline constexpr std::size_t kFlashPartCount = 50;

// The SPI flash parts the tool knows, searched in this order by identification.
extern const std::array<FlashPart, kFlashPartCount> FlashPartTable;

}  // namespace vlm
