#pragma once

// Builds complete, valid firmware images from a few parameters, for tests,
// the emulated board and vlm318-mkimage. Every checksum and the header CRC-32
// come out right unless a Corrupt... option asks otherwise.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// One tagged configuration entry: 0xCC, the kind (1, 2 or 4), six data bytes.
struct ConfigEntry {
    std::uint8_t kind = 1;
    std::array<std::uint8_t, 6> data{};
    std::array<std::uint8_t, 8> Bytes() const;
};

using VersionBytes = std::array<std::uint8_t, 6>;

// "120605_00_0B_00" -> 12 06 05 00 0B 00 (hex digits of either case); nothing
// for any other shape.
std::optional<VersionBytes> ParseVersionText(std::string_view text);

class ImageBuilder {
public:
    static constexpr VersionBytes kDefaultVersion{0x12, 0x06, 0x05, 0x00, 0x0B, 0x00};
    static constexpr std::uint16_t kDefaultHeaderLength = 64;
    static constexpr std::uint16_t kDefaultCodeSize = 4096;

    ImageBuilder& Version(const VersionBytes& version);
    // Throws std::invalid_argument for a text that is not a version text.
    ImageBuilder& Version(std::string_view text);
    // Total header length L, counting the 16-byte prefix. Without it L is 64,
    // or just enough for the body and the entries when they need more.
    ImageBuilder& HeaderLength(std::uint16_t length);
    // Configuration body bytes from offset 16; the entries follow them, then
    // zeros up to L.
    ImageBuilder& Body(std::vector<std::uint8_t> body);
    ImageBuilder& Entry(const ConfigEntry& entry);
    ImageBuilder& Entries(const std::vector<ConfigEntry>& entries);
    // Code length C; the code is a fixed pattern with the version bytes at
    // addresses 0x80..0x85 (left out when C is below 0x86).
    ImageBuilder& CodeSize(std::uint16_t size);
    // Explicit code bytes (C = their count); the version bytes are written over
    // addresses 0x80..0x85 when the code reaches them.
    ImageBuilder& Code(std::vector<std::uint8_t> code);
    ImageBuilder& Prefix(std::uint32_t word);
    ImageBuilder& Trailer(std::uint32_t word);
    // Signatures other than "2318A_RCFG" / "2318A_FW" (cut or zero-padded to 10 / 8 bytes).
    ImageBuilder& HeaderSignature(std::string_view text);
    ImageBuilder& ImageSignature(std::string_view text);
    // Damage for demonstrations and tests: the stored value is one off.
    ImageBuilder& CorruptHeaderSum();
    ImageBuilder& CorruptHeaderCrc();
    ImageBuilder& CorruptCodeSum();

    // The header length the image will have. Throws std::invalid_argument when
    // the body and entries do not fit an explicit length or it is below 16.
    std::uint16_t EffectiveHeaderLength() const;
    std::uint16_t EffectiveCodeSize() const;
    // The whole image, L + C + 20 bytes. Throws std::invalid_argument as above.
    std::vector<std::uint8_t> Build() const;

private:
    std::vector<std::uint8_t> BuildHeader(std::uint16_t headerLength) const;
    std::vector<std::uint8_t> BuildCode() const;

    VersionBytes version_ = kDefaultVersion;
    std::optional<std::uint16_t> headerLength_;
    std::vector<std::uint8_t> body_;
    std::vector<ConfigEntry> entries_;
    std::uint16_t codeSize_ = kDefaultCodeSize;
    std::optional<std::vector<std::uint8_t>> code_;
    std::uint32_t prefix_ = 0;
    std::uint32_t trailer_ = 0;
    std::string headerSignature_ = "2318A_RCFG";
    std::string imageSignature_ = "2318A_FW";
    bool corruptHeaderSum_ = false;
    bool corruptHeaderCrc_ = false;
    bool corruptCodeSum_ = false;
};

}  // namespace vlm
