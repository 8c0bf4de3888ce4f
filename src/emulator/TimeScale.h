#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vlm::emulator {

inline constexpr const char* kTimeScaleVariable = "VLM318_TIME_SCALE";

// The factor every pause of the emulated board is scaled by (ScaledClock).
struct TimeScaleSetting {
    double scale = 1.0;
    std::string warning;  // empty unless the text was not usable
};

// Unset or empty: 1. A non-negative finite number: that factor (0 removes all
// waiting). Anything else: 1 with a one-line warning naming the variable.
TimeScaleSetting ParseTimeScale(std::optional<std::string_view> text);
// ParseTimeScale of the VLM318_TIME_SCALE environment variable.
TimeScaleSetting TimeScaleFromEnvironment();

}  // namespace vlm::emulator
