/*
 * Loads a firmware image from disk into a fixed buffer, then checks and decodes it from byte
 * spans. Loading judges only the file's type and size; the content is judged later by functions
 * that take the bytes alone. They share one chain: the header length L, read from the prefix,
 * locates the code length C, and both together locate the signature, sums and trailer.
 * ReadImageLayout shows that these lengths fit the data but compares no sum or signature, so code
 * that needs a valid image must go through Check_Firmware_File first.
 */
#include "image/FirmwareFile.h"

#include "common/HostInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <memory>
#include <new>
#include <system_error>

namespace vlm {

namespace {

constexpr const char* kOpenOperation = "CUtility::nOpenFWBinFile";
constexpr const char* kCheckOperation = "CDazodudu::Check_Firmware_File";
constexpr const char* kParseOperation = "CUtility::GetBinFileStruct";

// Entry n is the remainder of byte n after eight shift steps with the reflected polynomial. For n
// = 128, seven shifts leave 1, and the eighth step yields 0xEDB88320 itself.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}
constexpr auto kCrcTable = MakeCrcTable();

// Owns one open descriptor of the image file.
class ImageFileDescriptor {
public:
    explicit ImageFileDescriptor(int fd) : fd_(fd) {}
    ~ImageFileDescriptor() {
        // A failed open leaves a negative number here, and there is nothing to close.
        if (fd_ >= 0) (void)::close(fd_);
    }
    // A copy would close the same number twice, and the second close could hit a file opened in
    // the meantime under that number.
    ImageFileDescriptor(const ImageFileDescriptor&) = delete;
    ImageFileDescriptor& operator=(const ImageFileDescriptor&) = delete;
    bool IsOpen() const { return fd_ >= 0; }
    int Get() const { return fd_; }

private:
    int fd_;
};

// Reads exactly size bytes; false when the file ends early or a read fails.
bool ReadWhole(int fd, std::uint8_t* into, std::size_t size, int& error) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, into + done, size - done);
        // A signal arrived before any byte was transferred, so the same read is tried again
        // instead of failing the load.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // End of file sets no errno, so EIO stands for a file that is shorter than expected.
            error = got < 0 ? errno : EIO;
            return false;
        }
        // A read may deliver fewer bytes than asked for; the next one continues behind them.
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool BytesEqual(std::span<const std::uint8_t> data, std::size_t offset, std::string_view text) {
    // The offset is compared first so that the subtraction cannot wrap; adding offset and text
    // size instead could overflow.
    if (offset > data.size() || data.size() - offset < text.size()) return false;
    return std::equal(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The 8 signature bytes as printed by "%08s": up to the first NUL, right-aligned
// in 8 columns. The bytes have no terminator, so never read past the eighth.
std::string SignatureTextAt(std::span<const std::uint8_t> data, std::size_t offset) {
    std::string text;
    for (std::size_t i = 0; i < image::kImageSignature.size() && offset + i < data.size(); ++i) {
        if (data[offset + i] == 0) break;
        text.push_back(static_cast<char>(data[offset + i]));
    }
    // The text is returned without padding; the width in the caller's log format does the
    // alignment.
    return text;
}

// The length of the opened file, or the reason it is not an image file. Only
// a regular file is one: a FIFO or a device would block or never end.
std::optional<std::uintmax_t> RegularFileLength(int fd, int& error) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) {
        error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        // fstat succeeded, so errno says nothing here. A directory can be opened for reading,
        // which is why it is recognised only at this point.
        error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    return static_cast<std::uintmax_t>(status.st_size);
}

// L, when it is at least 16 and the header sum at offset L lies inside the
// data: the one reading of the header length that the header checks share.
std::optional<std::size_t> HeaderLengthWithSum(std::span<const std::uint8_t> data) {
    if (data.size() < image::kPrefixSize) return std::nullopt;
    const std::size_t l = ReadLe16(data, image::kHeaderLengthOffset);
    // The sum byte itself is read by the callers, so its offset must be strictly below the size.
    if (l < image::kPrefixSize || image::HeaderSumOffset(l) >= data.size()) return std::nullopt;
    return l;
}

}  // namespace

// Low byte first: 34 12 gives 0x1234. There is no bounds check, so callers must first make sure
// that offset + 1 lies inside the data.
std::uint16_t ReadLe16(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit. The caller guarantees four bytes at offset.
std::uint32_t ReadLe32(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset]) | (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(data[offset + 2]) << 16) | (static_cast<std::uint32_t>(data[offset + 3]) << 24);
}

bool HasHeaderSignature(std::span<const std::uint8_t> data) {
    return BytesEqual(data, image::kHeaderSignatureOffset, image::kHeaderSignature);
}

// Works in two steps because the place of the code length depends on L, which must therefore be
// accepted first. Bytes behind the image are allowed: the data may be longer than the computed
// size, but not shorter.
std::optional<ImageLayout> ReadImageLayout(std::span<const std::uint8_t> data) {
    if (data.size() < image::kPrefixSize) return std::nullopt;
    const std::size_t l = ReadLe16(data, image::kHeaderLengthOffset);
    if (l < image::kPrefixSize || image::CodeOffset(l) > data.size()) return std::nullopt;
    const std::size_t c = ReadLe16(data, image::CodeLengthOffset(l));
    if (image::ImageSize(l, c) > data.size()) return std::nullopt;
    return ImageLayout{l, c};
}

// Needs only an intact header, so it also succeeds when the code behind it is cut off. The result
// points into data and is valid only as long as those bytes are.
std::optional<std::span<const std::uint8_t>> ReadConfigurationHeader(std::span<const std::uint8_t> data) {
    if (!HasHeaderSignature(data)) return std::nullopt;
    const std::optional<std::size_t> l = HeaderLengthWithSum(data);
    if (!l || Sum8(data.first(*l)) != data[image::HeaderSumOffset(*l)]) return std::nullopt;
    return data.first(*l);
}

std::optional<ImageLayout> ReadBoardImageLayout(std::span<const std::uint8_t> data, EventLogChannel* log) {
    // The signature is tested separately because Check_Firmware_File also accepts images without
    // it, giving them an unknown chip type.
    if (!HasHeaderSignature(data) || Check_Firmware_File(data, nullptr, log) != result::kSuccess) return std::nullopt;
    return ReadImageLayout(data);
}

// Sum modulo 256: F0 and 20 add up to 0x110, which gives 0x10. An empty span gives 0.
std::uint8_t Sum8(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum & 0xFFu);
}

// The register starts with all bits set and is inverted at the end, as in the common CRC-32: the
// text "123456789" gives 0xCBF43926, and an empty span gives 0.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (auto b : bytes) crc = kCrcTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// A character that is no hex digit counts as digit 0 and still shifts the value: "0x1F" gives 31,
// but "1G" gives 16. Of more than eight digits only the last eight remain, and "FFFFFFFF" comes
// out as -1.
std::int32_t ParseHexText(std::string_view text) {
    std::uint32_t value = 0;
    for (char ch : text) {
        std::uint32_t digit = 0;
        if (ch >= '0' && ch <= '9') digit = static_cast<std::uint32_t>(ch - '0');
        else if (ch >= 'A' && ch <= 'F') digit = static_cast<std::uint32_t>(ch - 'A' + 10);
        else if (ch >= 'a' && ch <= 'f') digit = static_cast<std::uint32_t>(ch - 'a' + 10);
        value = value * 16u + digit;  // unsigned arithmetic wraps; no overflow fault
    }
    return static_cast<std::int32_t>(value);
}

bool IsTaggedEntryAt(std::span<const std::uint8_t> region, std::size_t p) {
    // An entry is recognised by two bytes, tag and kind, so a tag in the last byte of the region
    // does not count.
    if (p + 1 >= region.size()) return false;
    const std::uint8_t kind = region[p + 1];
    return region[p] == image::kEntryTag && (kind == 1 || kind == 2 || kind == 4);
}

std::vector<std::size_t> FindTaggedEntries(std::span<const std::uint8_t> region) {
    std::vector<std::size_t> offsets;
    // Moves on by one byte, not by one entry, so a matching pair inside an entry's own data is
    // reported too. Writing p + 1 on the left keeps an empty region from wrapping size() - 1.
    for (std::size_t p = 0; p + 1 < region.size(); ++p)
        if (IsTaggedEntryAt(region, p)) offsets.push_back(p);
    return offsets;
}

std::vector<std::span<const std::uint8_t>> WholeTaggedEntries(std::span<const std::uint8_t> region) {
    std::vector<std::span<const std::uint8_t>> entries;
    // A pair with fewer than kConfigEntrySize bytes left is dropped, so this list can be shorter
    // than the count from CountTaggedEntries. The spans point into region and own nothing.
    for (std::size_t p = 0; p + image::kConfigEntrySize <= region.size(); ++p)
        if (IsTaggedEntryAt(region, p)) entries.push_back(region.subspan(p, image::kConfigEntrySize));
    return entries;
}

// Uses the same scan as FindTaggedEntries, without allocating a list.
std::size_t CountTaggedEntries(std::span<const std::uint8_t> region) {
    std::size_t count = 0;
    for (std::size_t p = 0; p + 1 < region.size(); ++p)
        if (IsTaggedEntryAt(region, p)) ++count;
    return count;
}

ResultCode nOpenFWBinFile(const std::string& path, FirmwareImage& image, EventLogChannel* log) {
    // Opened without blocking, so a FIFO among the *.bin names cannot hold the
    // run; its type is checked on the open descriptor, never on the name.
    ImageFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.IsOpen()) {
        VLM_LOG_ERROR(log, kOpenOperation, "  theFile.Open Failed, strFWFilePath[%s], dwError=%x", path.c_str(),
                      static_cast<unsigned>(errno));
        return result::kFileNotFound;
    }
    int error = 0;
    auto length = RegularFileLength(file.Get(), error);
    if (!length) {
        VLM_LOG_ERROR(log, kOpenOperation, "  theFile.Open Failed, strFWFilePath[%s], dwError=%x", path.c_str(),
                      static_cast<unsigned>(error));
        return result::kFileNotFound;
    }
    // A file that does not fit the image buffer is refused before anything is
    // read: copying it would overrun the buffer.
    if (*length > image.buffer.size()) {
        VLM_LOG_ERROR(log, kOpenOperation, "  Firmware file too large, strFWFilePath[%s], size=%ju, limit=%zu",
                      path.c_str(), *length, image.buffer.size());
        return result::kInsufficientMemory;
    }
    const auto size = static_cast<std::size_t>(*length);
    // The file is read into a separate block first, so that a read failing halfway cannot leave a
    // mix of old and new bytes in the image.
    std::vector<std::uint8_t> block;
    try {
        block.resize(size);
    } catch (const std::bad_alloc&) {
        VLM_LOG_ERROR(log, kOpenOperation, "   Memory located Failed, size=%d, dwError=%x..", static_cast<int>(size),
                      static_cast<unsigned>(ENOMEM));
        return result::kInsufficientMemory;
    }
    // A file that shrank or cannot be read is reported like one that cannot be
    // opened; the buffer stays as it was.
    int readError = 0;
    // An empty file loads successfully with length 0; it is refused only by the later header
    // length check.
    if (size > 0 && !ReadWhole(file.Get(), block.data(), size, readError)) {
        VLM_LOG_ERROR(log, kOpenOperation, "  theFile.Open Failed, strFWFilePath[%s], dwError=%x", path.c_str(),
                      static_cast<unsigned>(readError));
        return result::kFileNotFound;
    }
    // Bytes of the buffer beyond the new length keep their earlier content, so readers must limit
    // themselves to image.length.
    std::copy(block.begin(), block.end(), image.buffer.begin());
    image.length = static_cast<std::uint32_t>(size);
    return result::kSuccess;
}

// The first failing check decides the result. failedCheck is written only on failure and
// setChipTypeOf only on success, so a caller must not read either in the other case.
ResultCode Check_Firmware_File(std::span<const std::uint8_t> data, FirmwareImage* setChipTypeOf,
                               EventLogChannel* log, std::string* failedCheck) {
    const auto fail = [failedCheck](const char* check) {
        if (failedCheck != nullptr) *failedCheck = check;
        return result::kDataNotMatch;
    };
    // Each check reads only fields that lie inside the data; an image whose
    // lengths reach beyond it is invalid without a log line.
    const std::optional<std::size_t> headerLength = HeaderLengthWithSum(data);
    if (!headerLength) return fail("header length");
    const std::size_t l = *headerLength;

    // The sum covers bytes 0 to L - 1; the stored sum lies outside that range and does not count
    // itself.
    const std::uint8_t computedHeaderSum = Sum8(data.first(l));
    const std::uint8_t storedHeaderSum = data[image::HeaderSumOffset(l)];
    if (computedHeaderSum != storedHeaderSum) {
        // No target number exists here: it reads 0, then stored and computed sums.
        VLM_LOG_ERROR(log, kCheckOperation, " ucTargetNumber[%d], Bin File Check Sum[%x] Fail!!, checksum[%x] ", 0,
                      static_cast<unsigned>(storedHeaderSum), static_cast<unsigned>(computedHeaderSum));
        return fail("header sum");
    }

    // An image cut off right behind a good header passes the checks above and ends here as "code
    // length".
    auto layout = ReadImageLayout(data);
    if (!layout) return fail("code length");
    const std::size_t c = layout->codeLength;
    const std::size_t signatureOffset = image::ImageSignatureOffset(l, c);
    if (!BytesEqual(data, signatureOffset, image::kImageSignature)) {
        const std::string found = SignatureTextAt(data, signatureOffset);
        VLM_LOG_ERROR(log, kCheckOperation, " \n  firmware signature [%8s] invalid \n", found.c_str());
        return fail("firmware signature");
    }
    // A wrong code sum writes no log line; the caller learns of it through failedCheck and the
    // result.
    if (Sum8(data.subspan(image::CodeOffset(l), c)) != data[image::CodeSumOffset(l, c)]) return fail("code sum");

    // A missing header signature does not fail the check; it only decides which chip type is
    // recorded.
    if (setChipTypeOf != nullptr)
        setChipTypeOf->chipType = HasHeaderSignature(data) ? image::kChipType2318A : kChipTypeUnknown;
    return result::kSuccess;
}

ResultCode Get_Version_From_File(std::span<const std::uint8_t> data, std::array<std::uint8_t, 6>& version,
                                 FirmwareImage& setChipTypeOf, EventLogChannel* log, std::string* failedCheck) {
    // Tested before the full check, which would accept such an image and log nothing about the
    // signature.
    if (!HasHeaderSignature(data)) {
        if (failedCheck != nullptr) *failedCheck = "header signature";
        return result::kDataNotMatch;
    }
    // Sets the chip type as soon as the image passes, so it can be set even if the version bytes
    // then turn out to be missing.
    const ResultCode checked = Check_Firmware_File(data, &setChipTypeOf, log, failedCheck);
    if (checked < 0) return checked;
    auto layout = ReadImageLayout(data);
    // The bytes are taken at their place in the file even when a short code
    // puts them past its end; only bytes outside the data are refused.
    if (!layout) return result::kDataNotMatch;
    const std::size_t versionOffset = image::VersionOffset(layout->headerLength);
    if (versionOffset > data.size() || data.size() - versionOffset < image::kVersionSize) {
        if (failedCheck != nullptr) *failedCheck = "version bytes";
        return result::kDataNotMatch;
    }
    const auto bytes = data.subspan(versionOffset, image::kVersionSize);
    std::copy(bytes.begin(), bytes.end(), version.begin());
    return result::kSuccess;
}

// Compares no sum or signature: any data whose lengths fit is decoded, and the stored sums are
// handed over as found.
bool GetBinFileStruct(std::span<const std::uint8_t> data, BinFileStruct& view, EventLogChannel* log) {
    auto layout = ReadImageLayout(data);
    if (!layout) return false;
    const std::size_t l = layout->headerLength;
    const std::size_t c = layout->codeLength;
    // Filled on the side and moved into view at the end, so running out of memory halfway leaves
    // the caller's view unchanged.
    BinFileStruct parsed;
    try {
        for (std::size_t i = 0; i < parsed.prefix.size(); ++i) parsed.prefix[i] = ReadLe32(data, 4 * i);
        // ReadImageLayout refuses an L below the prefix size, so the subtraction cannot wrap; an L
        // equal to it gives an empty body.
        const auto body = data.subspan(image::kPrefixSize, l - image::kPrefixSize);
        // Only the low eight bits of the count are kept: 300 entries are stored as 44.
        parsed.entryCount = static_cast<std::uint8_t>(CountTaggedEntries(body) & 0xFFu);
        parsed.body.assign(body.begin(), body.end());
        parsed.headerSum = data[image::HeaderSumOffset(l)];
        parsed.headerCrc = ReadLe32(data, image::HeaderCrcOffset(l));
        parsed.codeLength = static_cast<std::uint16_t>(c);
        const auto code = data.subspan(image::CodeOffset(l), c);
        // Body and code are copied, so the view stays usable after data is gone.
        parsed.code.assign(code.begin(), code.end());
        const std::size_t signatureOffset = image::ImageSignatureOffset(l, c);
        // The eight signature bytes are kept as two little-endian words, not as text.
        parsed.signature = {ReadLe32(data, signatureOffset), ReadLe32(data, signatureOffset + 4)};
        parsed.codeSum = data[image::CodeSumOffset(l, c)];
        parsed.trailer = ReadLe32(data, image::TrailerOffset(l, c));
    } catch (const std::bad_alloc&) {
        VLM_LOG_ERROR(log, kParseOperation, "  dwErrorCode %d", ENOMEM);
        return false;
    }
    view = std::move(parsed);
    return true;
}

}  // namespace vlm
