/*
 * Parses hexadecimal text by hand into a number or a list of bytes, and answers nullopt for text
 * it does not accept, which leaves the wording of the complaint to the caller.
 */
#include "emulator/HexText.h"

namespace vlm::emulator {

namespace {
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::uint64_t> ParseHexNumberText(std::string_view text) {
    // A bare "0x" keeps its prefix and then fails at the 'x', which is no digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // Sixteen digits fill 64 bits exactly, so the shift below loses nothing.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = DigitValue(c);
        if (digit < 0) return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::optional<std::vector<std::uint8_t>> ParseHexBytesText(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // The first digit of an unfinished pair, or -1 between pairs: "34" stores 3, then pushes 0x34.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '_') {
            if (high >= 0) return std::nullopt;  // a separator inside a pair
            continue;
        }
        int digit = DigitValue(c);
        if (digit < 0) return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>((high << 4) | digit));
            high = -1;
        }
    }
    if (high >= 0 || bytes.empty()) return std::nullopt;
    return bytes;
}

}  // namespace vlm::emulator
