// Arbitrary bytes as an image file or flash copy: every check and the parser
// must stay inside the data and agree with each other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "image/FirmwareFile.h"

// Gives the same bytes to the file check, the version reader and the parser, and traps when a
// result is out of range or contradicts another. The sink and its channel are shared by all
// inputs, so the sink is emptied first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The channel owns the sink; this pointer only serves to clear it.
    static auto* sink = new vlm::InMemoryEventSink;
    static vlm::EventLogChannel channel{std::unique_ptr<vlm::EventSink>(sink)};
    static const bool opened = channel.OpenEventSource();
    (void)opened;
    sink->Clear();

    vlm::FirmwareImage image;
    const vlm::ResultCode checked = vlm::Check_Firmware_File(bytes, &image, &channel);
    if (checked != 0 && checked != -3) __builtin_trap();

    std::array<std::uint8_t, 6> version{};
    const vlm::ResultCode versionResult = vlm::Get_Version_From_File(bytes, version, image, &channel);
    // One way only: a valid image may still yield no version.
    if (versionResult == 0 && checked != 0) __builtin_trap();

    vlm::BinFileStruct view;
    const bool parsed = vlm::GetBinFileStruct(bytes, view, &channel);
    if (checked == 0 && !parsed) __builtin_trap();
    if (parsed) {
        // A header length of 64 means a body of 48 bytes.
        if (view.body.size() + 16 != view.HeaderLength()) __builtin_trap();
        if (view.code.size() != view.codeLength) __builtin_trap();
        if (view.HeaderLength() + view.codeLength + 20u > size) __builtin_trap();
    }
    return 0;
}
