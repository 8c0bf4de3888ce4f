// Configuration carry-over from arbitrary flash contents. Input: the flash
// (its size is the input's size). The image of the run is fixed and valid;
// whatever the flash holds, the result must be the loaded image or a valid
// rebuilt one that fits the buffer, with nothing but zeros after it.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/FirmwareFile.h"
#include "image/ImageBuilder.h"
#include "upgrade/ConfigCarryOver.h"

namespace {

class InputFlash final : public vlm::FlashReader {
public:
    InputFlash(const std::uint8_t* data, std::size_t size) : contents_(data, data + size) {}
    std::optional<vlm::CardIdentity> IdentifyCard(const vlm::HostInfo&) override {
        return vlm::CardIdentity{{}, {0xEF, 0x30, 0x13}, static_cast<std::uint32_t>(contents_.size())};
    }
    int ReadFlash(const vlm::HostInfo&, std::uint32_t length, std::vector<std::uint8_t>& output) override {
        if (length > contents_.size()) __builtin_trap();  // a read beyond the flash
        output.assign(contents_.begin(), contents_.begin() + length);
        return 0;
    }

private:
    std::vector<std::uint8_t> contents_;
};

const std::vector<std::uint8_t>& LoadedImage() {
    static const std::vector<std::uint8_t> image = vlm::ImageBuilder()
                                                       .CodeSize(512)
                                                       .Entry(vlm::ConfigEntry{1, {1, 2, 3, 4, 5, 6}})
                                                       .Entry(vlm::ConfigEntry{4, {7, 8, 9, 10, 11, 12}})
                                                       .Build();
    return image;
}

// The copies of board images: an empty folder of the fuzzer's own, so a
// flash without a valid image leaves the loaded image as it is.
const vlm::SavedBoardImages& NoCopies() {
    static const vlm::SavedBoardImages copies([] {
        std::string folder = "/tmp/vlm-fuzz-carry-over-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) __builtin_trap();
        return folder;
    }());
    return copies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vlm::FirmwareImage image;
    image.Allocate();
    const auto& loaded = LoadedImage();
    std::copy(loaded.begin(), loaded.end(), image.buffer.begin());
    image.length = static_cast<std::uint32_t>(loaded.size());

    InputFlash flash(data, size);
    vlm::CarryOverOutcome outcome;
    if (!vlm::CarryBoardConfiguration(image, flash, vlm::HostInfo{}, nullptr, NoCopies(), outcome)) return 0;

    if (image.length > image.buffer.size()) __builtin_trap();
    const auto rebuilt = std::span<const std::uint8_t>(image.buffer).first(image.length);
    if (vlm::Check_Firmware_File(rebuilt, nullptr, nullptr) != 0) __builtin_trap();
    if (!std::all_of(image.buffer.begin() + image.length, image.buffer.end(), [](auto b) { return b == 0; }))
        __builtin_trap();
    return 0;
}
