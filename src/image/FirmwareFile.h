#pragma once

// The firmware image: file layout, loading, checks, parsed view, CRC-32.
//
// Layout (little-endian; L = header length, C = code length):
//   0        4   header prefix word (carried, not interpreted)
//   4        2   L, header bytes counted from offset 0
//   6       10   header signature "2318A_RCFG"
//   16    L-16   configuration body (holds tagged entries)
//   L        1   8-bit sum of bytes 0..L-1
//   L+1      4   CRC-32 of bytes 0..L-1
//   L+5      2   C
//   L+7      C   8051 code; code byte n is program address n
//   L+7+C    8   image signature "2318A_FW"
//   L+15+C   1   8-bit sum of the code
//   L+16+C   4   trailer (carried, not interpreted)
// A complete image is L + C + 20 bytes. See docs/image-format.md.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/FirmwareImage.h"
#include "diag/EventLog.h"
#include "diag/ResultCode.h"

namespace vlm {

namespace image {
inline constexpr std::size_t kHeaderLengthOffset = 4;
inline constexpr std::size_t kHeaderSignatureOffset = 6;
inline constexpr std::string_view kHeaderSignature = "2318A_RCFG";  // 10 bytes, no terminator
inline constexpr std::string_view kImageSignature = "2318A_FW";     // 8 bytes, no terminator
inline constexpr std::size_t kPrefixSize = 16;                      // also the smallest header length
inline constexpr std::size_t kImageOverhead = 20;                   // bytes besides header and code
inline constexpr std::size_t kVersionCodeAddress = 0x80;            // version bytes 0x80..0x85 of the code
inline constexpr std::size_t kVersionSize = 6;
inline constexpr std::uint8_t kEntryTag = 0xCC;
inline constexpr std::size_t kConfigEntrySize = 8;
inline constexpr std::uint8_t kChipType2318A = 0;

// Offsets that follow the header, given L and C.
constexpr std::size_t HeaderSumOffset(std::size_t l) { return l; }
constexpr std::size_t HeaderCrcOffset(std::size_t l) { return l + 1; }
constexpr std::size_t CodeLengthOffset(std::size_t l) { return l + 5; }
constexpr std::size_t CodeOffset(std::size_t l) { return l + 7; }
constexpr std::size_t ImageSignatureOffset(std::size_t l, std::size_t c) { return l + 7 + c; }
constexpr std::size_t CodeSumOffset(std::size_t l, std::size_t c) { return l + 15 + c; }
constexpr std::size_t TrailerOffset(std::size_t l, std::size_t c) { return l + 16 + c; }
constexpr std::size_t ImageSize(std::size_t l, std::size_t c) { return l + c + kImageOverhead; }
constexpr std::size_t VersionOffset(std::size_t l) { return CodeOffset(l) + kVersionCodeAddress; }
}  // namespace image

// Header and code length of an image whose whole layout lies inside the data.
struct ImageLayout {
    std::size_t headerLength = 0;
    std::size_t codeLength = 0;
    std::size_t Size() const { return image::ImageSize(headerLength, codeLength); }
};

// The layout when the header length is at least 16 and every field up to the
// trailer lies inside the data; nothing otherwise.
std::optional<ImageLayout> ReadImageLayout(std::span<const std::uint8_t> data);

// The board's configuration header, bytes 0 .. L-1, when the header signature
// is there, L is at least 16 and the header sum at offset L lies inside the
// data and is right: the firmware takes the board's settings from it even
// when the code after it is cut off. Nothing otherwise.
std::optional<std::span<const std::uint8_t>> ReadConfigurationHeader(std::span<const std::uint8_t> data);

// The layout of the whole valid image at the start of a board's flash (or a
// copy of it): the header signature is there and every check of
// Check_Firmware_File passes (a failure logged as it logs it). Nothing
// otherwise.
std::optional<ImageLayout> ReadBoardImageLayout(std::span<const std::uint8_t> data, EventLogChannel* log);

// Parsed view of one image. Owns copies of the body and the code.
struct BinFileStruct {
    std::array<std::uint32_t, 4> prefix{};  // bytes 0..15; low 16 bits of prefix[1] are L
    std::vector<std::uint8_t> body;         // bytes 16..L-1
    std::uint8_t entryCount = 0;            // tagged entries in the header, wraps past 255
    std::uint8_t headerSum = 0;
    std::uint32_t headerCrc = 0;
    std::uint16_t codeLength = 0;
    std::vector<std::uint8_t> code;
    std::array<std::uint32_t, 2> signature{};
    std::uint8_t codeSum = 0;
    std::uint32_t trailer = 0;

    std::uint16_t HeaderLength() const { return static_cast<std::uint16_t>(prefix[1] & 0xFFFFu); }
};

// Loads the file into image.buffer from offset 0 and sets image.length.
// 0; -5 when the file cannot be opened or read; -8 when the file does not fit
// the buffer (nothing copied) or the temporary block cannot be allocated.
// On failure the buffer and the length are left as they were.
ResultCode nOpenFWBinFile(const std::string& path, FirmwareImage& image, EventLogChannel* log);

// Checks header checksum, image signature and code checksum of exactly the
// given bytes. 0 or -3. With setChipTypeOf given and the image valid, sets its
// chipType: 0 with the header signature present, otherwise 0xFF. With
// failedCheck given, a failure names the check there ("header sum", ...).
ResultCode Check_Firmware_File(std::span<const std::uint8_t> image, FirmwareImage* setChipTypeOf,
                               EventLogChannel* log, std::string* failedCheck = nullptr);

// The six version bytes (code addresses 0x80..0x85) of a valid image; sets the
// chip type of setChipTypeOf. 0, or -3 (header signature missing, image
// invalid, or code too short to hold the version bytes); failedCheck as for
// Check_Firmware_File.
ResultCode Get_Version_From_File(std::span<const std::uint8_t> image, std::array<std::uint8_t, 6>& version,
                                 FirmwareImage& setChipTypeOf, EventLogChannel* log,
                                 std::string* failedCheck = nullptr);

// Fills view from the image. false, with view untouched, when the layout does
// not fit the data or a copy cannot be allocated.
bool GetBinFileStruct(std::span<const std::uint8_t> image, BinFileStruct& view, EventLogChannel* log);

// A tagged entry starts at offset p of a configuration region when byte p is
// 0xCC and byte p+1 is a kind 1, 2 or 4.
bool IsTaggedEntryAt(std::span<const std::uint8_t> region, std::size_t p);
// Offsets of the tagged entries of a region, in order (byte-by-byte scan).
std::vector<std::size_t> FindTaggedEntries(std::span<const std::uint8_t> region);
// The tagged entries whose 8 bytes lie wholly inside the region, in order
// of position: the tag, the kind, then six bytes (for kinds 2 and 4 a
// configuration-space offset and the value, little-endian).
std::vector<std::span<const std::uint8_t>> WholeTaggedEntries(std::span<const std::uint8_t> region);
// Number of tagged entries; for the configuration body (bytes 16..L-1) this is
// the header's entry count (tags at offsets 16..L-2).
std::size_t CountTaggedEntries(std::span<const std::uint8_t> region);

// 8-bit sum, carry discarded.
std::uint8_t Sum8(std::span<const std::uint8_t> bytes);

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, init and final xor all ones).
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

// The number written by upper-case hexadecimal text, wrapping as a 32-bit
// signed integer ("FFFFFFFF" -> -1, "" -> 0).
std::int32_t ParseHexText(std::string_view text);

// Little-endian readers for bytes known to be inside the data.
std::uint16_t ReadLe16(std::span<const std::uint8_t> data, std::size_t offset);
std::uint32_t ReadLe32(std::span<const std::uint8_t> data, std::size_t offset);

// true when bytes 6..15 are "2318A_RCFG" (false for data shorter than 16).
bool HasHeaderSignature(std::span<const std::uint8_t> data);

}  // namespace vlm
