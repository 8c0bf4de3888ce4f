#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/FirmwareImage.h"
#include "common/HostInfo.h"
#include "image/FirmwareFile.h"

namespace vlm::test {

// The version of the complete, valid image at the start of a flash's bytes
// (header and code checksums and the image signature all right); nothing for
// a flash that holds no whole image (half erased, half written).
inline std::optional<std::string> CompleteImageVersion(const std::vector<std::uint8_t>& flash) {
    std::optional<ImageLayout> layout = ReadImageLayout(flash);
    if (!layout || layout->Size() > flash.size()) return std::nullopt;
    std::span<const std::uint8_t> image(flash.data(), layout->Size());
    std::array<std::uint8_t, 6> version{};
    FirmwareImage scratch;
    if (Check_Firmware_File(image, nullptr, nullptr) != 0) return std::nullopt;
    if (Get_Version_From_File(image, version, scratch, nullptr) != 0) return std::nullopt;
    return FormatVersionText(version);
}

// The flash as it was before a run: the same bytes, then the erased rest of
// the part.
inline ::testing::AssertionResult LeftAsItWas(const std::vector<std::uint8_t>& flash,
                                              const std::vector<std::uint8_t>& before) {
    if (flash.size() < before.size() || !std::equal(before.begin(), before.end(), flash.begin()))
        return ::testing::AssertionFailure() << "the image bytes changed";
    if (std::any_of(flash.begin() + static_cast<std::ptrdiff_t>(before.size()), flash.end(),
                    [](std::uint8_t b) { return b != 0xFF; }))
        return ::testing::AssertionFailure() << "bytes after the image were written";
    return ::testing::AssertionSuccess();
}

}  // namespace vlm::test
