#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vlm::emulator {

inline constexpr const char* kTimeScaleVariable = "VLM318_TIME_SCALE";
// Beyond this a run of a few seconds would take hours: a slip of the finger,
// not a wish.
inline constexpr double kMaxTimeScale = 100.0;

// The factor every pause of the emulated board is scaled by (ScaledClock).
struct TimeScaleSetting {
    double scale = 1.0;
    std::string warning;  // empty unless the text was not usable
};

// Unset or empty: 1. A number from 0 to kMaxTimeScale: that factor (0 removes
// all waiting). Anything else: 1 with a one-line warning naming the variable.
TimeScaleSetting ParseTimeScale(std::optional<std::string_view> text);
// ParseTimeScale of the VLM318_TIME_SCALE environment variable.
TimeScaleSetting TimeScaleFromEnvironment();

}  // namespace vlm::emulator
