// Reads arbitrary bytes as a licence agreement file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/rtf/RtfDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const vlm::RtfDocument document = vlm::ParseRtf(input);
    const std::string text = document.PlainText();
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\n' && c != '\t') __builtin_trap();  // no control character may come through
    }
    return 0;
}
