/*
 * Turns an optional factor text into a scale setting: the environment reader hands its value to
 * the parser, and unusable text leaves the factor at 1 with a warning.
 */
#include "emulator/TimeScale.h"

#include <charconv>
#include <string>
#include <cstdlib>

namespace vlm::emulator {

TimeScaleSetting ParseTimeScale(std::optional<std::string_view> text) {
    TimeScaleSetting setting;
    if (!text || text->empty()) return setting;
    double value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The end test refuses trailing characters, as in "2x". The two comparisons also refuse NaN,
    // which from_chars accepts, since NaN compares false.
    if (error == std::errc() && end == text->data() + text->size() && value >= 0 && value <= kMaxTimeScale) {
        setting.scale = value;
        return setting;
    }
    setting.warning = std::string(kTimeScaleVariable) + "=\"" + std::string(*text) +
                      "\" is not a number from 0 to " + std::to_string(static_cast<int>(kMaxTimeScale)) +
                      "; pauses keep their length (factor 1)";
    return setting;
}

TimeScaleSetting TimeScaleFromEnvironment() {
    const char* text = std::getenv(kTimeScaleVariable);
    return ParseTimeScale(text == nullptr ? std::nullopt : std::optional<std::string_view>(text));
}

}  // namespace vlm::emulator
