/*
 * Gathers image parameters through chained setters and lays them out as one byte vector. The
 * setters store what they are given, and how the body and entries fit the header length is checked
 * when Build() or EffectiveHeaderLength() runs, so body, entries and length may be set in any
 * order. Build() settles the header length first, then makes the header and the code, and derives
 * the sums and the CRC-32 from those finished bytes. Building changes no member, so a builder can
 * be adjusted and built again.
 */
#include "image/ImageBuilder.h"

#include <algorithm>
#include <stdexcept>

#include "image/FirmwareFile.h"

namespace vlm {

namespace {

// An empty result marks a character that is no digit, which keeps it apart from the valid value 0.
std::optional<std::uint8_t> HexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return static_cast<std::uint8_t>(ch - '0');
    if (ch >= 'A' && ch <= 'F') return static_cast<std::uint8_t>(ch - 'A' + 10);
    if (ch >= 'a' && ch <= 'f') return static_cast<std::uint8_t>(ch - 'a' + 10);
    return std::nullopt;
}

// The field must already lie inside the vector: the indexing is unchecked and nothing grows here.
void PutLe16(std::vector<std::uint8_t>& out, std::size_t offset, std::uint16_t value) {
    out[offset] = static_cast<std::uint8_t>(value & 0xFFu);
    out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutLe32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFu);
}

// Exactly width bytes are written whatever the text's length, so a replaced signature cannot shift
// or overwrite the fields after it.
void PutText(std::vector<std::uint8_t>& out, std::size_t offset, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out[offset + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
}

}  // namespace

std::array<std::uint8_t, 8> ConfigEntry::Bytes() const {
    // The six elements not named here start as zero and are then filled from data. The kind is
    // stored unchecked, so an entry of another kind can be built too.
    std::array<std::uint8_t, 8> bytes{image::kEntryTag, kind};
    std::copy(data.begin(), data.end(), bytes.begin() + 2);
    return bytes;
}

std::optional<VersionBytes> ParseVersionText(std::string_view text) {
    // Shape: six digits, then three groups of "_" and two digits.
    constexpr std::string_view kShape = "hhhhhh_hh_hh_hh";
    // Equal lengths keep both index accesses in the loop below in range.
    if (text.size() != kShape.size()) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kShape[i] == '_') {
            if (text[i] != '_') return std::nullopt;
        } else {
            if (!HexDigit(text[i])) return std::nullopt;
            digits.push_back(text[i]);
        }
    }
    VersionBytes bytes{};
    // Each character in digits has passed HexDigit, so the dereferences are valid. The shape
    // yields 12 digits, two per byte: "1" and "2" give (1 << 4) | 2 = 0x12.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((*HexDigit(digits[2 * i]) << 4) | *HexDigit(digits[2 * i + 1]));
    return bytes;
}

ImageBuilder& ImageBuilder::Version(const VersionBytes& version) {
    version_ = version;
    return *this;
}

ImageBuilder& ImageBuilder::Version(std::string_view text) {
    auto bytes = ParseVersionText(text);
    // Thrown before the assignment, so a bad text leaves the earlier version in place.
    if (!bytes) throw std::invalid_argument("not a version text (like 120605_00_0B_00): " + std::string(text));
    version_ = *bytes;
    return *this;
}

ImageBuilder& ImageBuilder::HeaderLength(std::uint16_t length) {
    headerLength_ = length;
    return *this;
}

ImageBuilder& ImageBuilder::Body(std::vector<std::uint8_t> body) {
    body_ = std::move(body);
    return *this;
}

ImageBuilder& ImageBuilder::Entry(const ConfigEntry& entry) {
    entries_.push_back(entry);
    return *this;
}

ImageBuilder& ImageBuilder::Entries(const std::vector<ConfigEntry>& entries) {
    entries_.insert(entries_.end(), entries.begin(), entries.end());
    return *this;
}

ImageBuilder& ImageBuilder::CodeSize(std::uint16_t size) {
    codeSize_ = size;
    // Explicit code takes precedence over codeSize_, so it must be dropped here for the new size
    // to count. Of Code and CodeSize, the later call wins.
    code_.reset();
    return *this;
}

ImageBuilder& ImageBuilder::Code(std::vector<std::uint8_t> code) {
    // The image stores C in 16 bits, and the narrowing casts in EffectiveCodeSize() and Build()
    // rely on this limit.
    if (code.size() > 0xFFFF) throw std::invalid_argument("code longer than 65535 bytes");
    code_ = std::move(code);
    return *this;
}

ImageBuilder& ImageBuilder::Prefix(std::uint32_t word) {
    prefix_ = word;
    return *this;
}

ImageBuilder& ImageBuilder::Trailer(std::uint32_t word) {
    trailer_ = word;
    return *this;
}

ImageBuilder& ImageBuilder::HeaderSignature(std::string_view text) {
    headerSignature_ = std::string(text);
    return *this;
}

ImageBuilder& ImageBuilder::ImageSignature(std::string_view text) {
    imageSignature_ = std::string(text);
    return *this;
}

ImageBuilder& ImageBuilder::CorruptHeaderSum() {
    corruptHeaderSum_ = true;
    return *this;
}

ImageBuilder& ImageBuilder::CorruptHeaderCrc() {
    corruptHeaderCrc_ = true;
    return *this;
}

ImageBuilder& ImageBuilder::CorruptCodeSum() {
    corruptCodeSum_ = true;
    return *this;
}

std::uint16_t ImageBuilder::EffectiveHeaderLength() const {
    const std::size_t needed = image::kPrefixSize + body_.size() + image::kConfigEntrySize * entries_.size();
    // Checked before the cast below, which would otherwise cut the length to its low 16 bits.
    if (needed > 0xFFFF) throw std::invalid_argument("configuration body and entries exceed 65535 header bytes");
    // A 40-byte body with two entries needs 16 + 40 + 2 * 8 = 72 bytes, so the default of 64 grows
    // to 72; with one entry it needs 64 and the default stands.
    if (!headerLength_) return static_cast<std::uint16_t>(std::max<std::size_t>(kDefaultHeaderLength, needed));
    if (*headerLength_ < image::kPrefixSize) throw std::invalid_argument("header length below 16");
    if (*headerLength_ < needed)
        throw std::invalid_argument("header length " + std::to_string(*headerLength_) + " too small for body and entries (" +
                                    std::to_string(needed) + " bytes)");
    return *headerLength_;
}

std::uint16_t ImageBuilder::EffectiveCodeSize() const {
    return code_ ? static_cast<std::uint16_t>(code_->size()) : codeSize_;
}

std::vector<std::uint8_t> ImageBuilder::BuildHeader(std::uint16_t headerLength) const {
    // Zero-filled at full length, so the space behind the last entry needs no padding step.
    std::vector<std::uint8_t> header(headerLength, 0);
    PutLe32(header, 0, prefix_);
    PutLe16(header, image::kHeaderLengthOffset, headerLength);
    PutText(header, image::kHeaderSignatureOffset, headerSignature_, image::kHeaderSignature.size());
    std::size_t at = image::kPrefixSize;
    // This copy and those of the entries stay inside the header only because headerLength comes
    // from EffectiveHeaderLength(), which refuses a length too small for them.
    std::copy(body_.begin(), body_.end(), header.begin() + static_cast<std::ptrdiff_t>(at));
    at += body_.size();
    for (const auto& entry : entries_) {
        const auto bytes = entry.Bytes();
        std::copy(bytes.begin(), bytes.end(), header.begin() + static_cast<std::ptrdiff_t>(at));
        at += bytes.size();
    }
    return header;
}

std::vector<std::uint8_t> ImageBuilder::BuildCode() const {
    std::vector<std::uint8_t> code;
    if (code_) {
        code = *code_;
    } else {
        code.resize(codeSize_);
        // The pattern runs 7, 38, 69 and so on, wrapping at 256: address 8 holds 255 and address 9
        // holds 286 - 256 = 30. It depends on the address alone, so equal sizes give equal code.
        for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>((i * 31u + 7u) & 0xFFu);
    }
    // The version goes in whole or not at all: the code must have at least 0x80 + 6 = 134 bytes.
    if (code.size() >= image::kVersionCodeAddress + image::kVersionSize)
        std::copy(version_.begin(), version_.end(), code.begin() + image::kVersionCodeAddress);
    return code;
}

std::vector<std::uint8_t> ImageBuilder::Build() const {
    // The length errors are thrown from here, before any bytes are laid out.
    const std::uint16_t l = EffectiveHeaderLength();
    const std::vector<std::uint8_t> header = BuildHeader(l);
    const std::vector<std::uint8_t> code = BuildCode();
    const std::size_t c = code.size();

    // With L = 64 and C = 4096 this is 4180 bytes: the code starts at 71, the image signature at
    // 4167, the code sum is at 4175 and the trailer at 4176.
    std::vector<std::uint8_t> out(image::ImageSize(l, c), 0);
    std::copy(header.begin(), header.end(), out.begin());
    const std::uint8_t headerSum = Sum8(header);
    // Only the stored sum is changed, not the header bytes. The cast wraps 0xFF + 1 to 0, which
    // still differs from the right sum.
    out[image::HeaderSumOffset(l)] = static_cast<std::uint8_t>(headerSum + (corruptHeaderSum_ ? 1 : 0));
    PutLe32(out, image::HeaderCrcOffset(l), Crc32(header) + (corruptHeaderCrc_ ? 1u : 0u));
    PutLe16(out, image::CodeLengthOffset(l), static_cast<std::uint16_t>(c));
    std::copy(code.begin(), code.end(), out.begin() + static_cast<std::ptrdiff_t>(image::CodeOffset(l)));
    PutText(out, image::ImageSignatureOffset(l, c), imageSignature_, image::kImageSignature.size());
    // Taken over the code after BuildCode() has put the version bytes in, so the sum covers them.
    const std::uint8_t codeSum = Sum8(code);
    out[image::CodeSumOffset(l, c)] = static_cast<std::uint8_t>(codeSum + (corruptCodeSum_ ? 1 : 0));
    PutLe32(out, image::TrailerOffset(l, c), trailer_);
    return out;
}

}  // namespace vlm
