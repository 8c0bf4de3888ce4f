// vlm318-mkimage: builds firmware images for demos and tests, and shows what
// is inside one (--info). Exit codes: 0 done / image valid, 1 image fails a
// check, 2 bad arguments or a file that cannot be read or written.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/HostInfo.h"
#include "diag/EventLog.h"
#include "image/FirmwareFile.h"
#include "image/ImageBuilder.h"

namespace {

using vlm::ImageBuilder;
namespace image = vlm::image;

constexpr int kExitOk = 0;
constexpr int kExitInvalidImage = 1;
constexpr int kExitUsage = 2;
// --info reads at most this much; images are far smaller.
constexpr std::size_t kMaxInfoFileSize = 16u * 1024u * 1024u;

// The limits quoted under --code-size are worked out from the layout: the version ends at code
// address 0x85, so 134 bytes hold it, and its file end L + 141 fits into an image of L + C + 20
// bytes from C = 121 on. They are plain text here, so a change of layout has to be carried over by
// hand.
constexpr const char* kUsage =
    "Usage:\n"
    "  vlm318-mkimage [options] -o FILE     build a valid firmware image\n"
    "  vlm318-mkimage --info FILE           show the fields and checks of an image\n"
    "\n"
    "Build options:\n"
    "  --version TEXT           version text, like 120605_00_0B_00 (default)\n"
    "  --header-length N        header length L incl. the 16-byte prefix (default 64,\n"
    "                           or just enough for --body and --entry)\n"
    "  --body HEX               configuration body bytes from offset 16\n"
    "  --entry KIND:HEX         tagged entry after the body: kind 1, 2 or 4 and up to\n"
    "                           6 data bytes (12 hex digits, zero-padded); repeatable\n"
    "  --code-size N            code length C (default 4096). The version goes to code\n"
    "                           addresses 0x80..0x85 (file offsets L + 135 to L + 140):\n"
    "                           below 134 the code cannot hold it and the updater reads\n"
    "                           the bytes after the code there instead; below 121 they\n"
    "                           lie outside the image and the updater refuses it\n"
    "  --prefix N               header prefix word (32 bits, default 0)\n"
    "  --trailer N              trailer word (32 bits, default 0)\n"
    "  --header-signature TEXT  other header signature than 2318A_RCFG\n"
    "  --image-signature TEXT   other image signature than 2318A_FW\n"
    "  --corrupt-header-sum     store the header checksum one off\n"
    "  --corrupt-header-crc     store the header CRC-32 one off\n"
    "  --corrupt-code-sum       store the code checksum one off\n"
    "  -o, --output FILE        where to write the image\n"
    "Numbers are decimal or 0x-prefixed hexadecimal.\n";

// A type of its own lets main tell a mistake on the command line from other failures and add the
// hint to --help.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns an option's text into a number no larger than max. Callers narrow the result with a cast,
// so max has to fit the target type: 0xFFFF for the 16-bit lengths, 0xFFFFFFFF for the 32-bit
// words.
std::uint64_t ParseNumber(const std::string& text, std::uint64_t max, const std::string& option) {
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        // stoull accepts a minus sign and wraps the value, so "-1" would become the largest 64-bit
        // number; signs are refused up front. The exception thrown here is caught just below and
        // leaves as a UsageError, as does stoull's own for a value beyond 64 bits.
        if (text.empty() || text[0] == '-' || text[0] == '+') throw std::invalid_argument(text);
        // Base 0 lets a 0x prefix select hexadecimal.
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        throw UsageError(option + ": not a number: '" + text + "'");
    }
    // stoull stops at the first character it can't use: for "12x" it returns 12 with used = 2, and
    // only the comparison with the length 3 exposes the rest.
    if (used != text.size()) throw UsageError(option + ": not a number: '" + text + "'");
    if (value > max) throw UsageError(option + ": " + text + " is larger than " + std::to_string(max));
    return value;
}

// Two digits make one byte, in the order written: "0A1b" gives 0x0A, 0x1B. Empty text is accepted
// and gives no bytes.
std::vector<std::uint8_t> ParseHexBytes(std::string_view text, const std::string& option) {
    if (text.size() % 2 != 0) throw UsageError(option + ": odd number of hex digits: '" + std::string(text) + "'");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string pair(text.substr(i, 2));
        // stoul alone would let through pairs such as "+1" or " 1", as it skips blanks and takes a
        // sign, so both characters are checked first.
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw UsageError(option + ": not hex digits: '" + std::string(text) + "'");
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return bytes;
}

// Splits at the first colon and checks both halves before an entry is made. "1:AABB" becomes kind
// 1 with the data AA BB 00 00 00 00; "1:" is valid too and leaves the data all zero.
vlm::ConfigEntry ParseEntry(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) throw UsageError("--entry: expected KIND:HEX, got '" + text + "'");
    const auto kind = ParseNumber(text.substr(0, colon), 0xFF, "--entry kind");
    if (kind != 1 && kind != 2 && kind != 4) throw UsageError("--entry: kind must be 1, 2 or 4, got " + text.substr(0, colon));
    const auto data = ParseHexBytes(std::string_view(text).substr(colon + 1), "--entry");
    // This limit has to be checked before the copy below, which writes as many bytes as were
    // parsed into the entry's fixed data field.
    if (data.size() > 6) throw UsageError("--entry: at most 6 data bytes, got " + std::to_string(data.size()));
    // The empty braces zero the data, which is what pads an entry given fewer than 6 bytes.
    vlm::ConfigEntry entry{static_cast<std::uint8_t>(kind), {}};
    std::copy(data.begin(), data.end(), entry.data.begin());
    return entry;
}

// Returns the whole content, or nullopt with error set. An empty file is no error: it gives an
// empty vector, which ShowInfo then reports as shorter than the prefix.
std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open '" + path + "'";
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    char chunk[65536];
    // The last read usually comes up short and puts the stream into a failed state, though it did
    // deliver bytes; the gcount test keeps that tail. The next round reads nothing and ends the
    // loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        // Checked after each chunk, so memory use stays within one chunk of the limit whatever the
        // file's size. A file of exactly the limit passes.
        if (bytes.size() > kMaxInfoFileSize) {
            error = "'" + path + "' is larger than " + std::to_string(kMaxInfoFileSize) + " bytes";
            return std::nullopt;
        }
    }
    // Reaching the end of the file also ends the loop with a failed stream; bad() singles out a
    // real read error.
    if (in.bad()) {
        error = "cannot read '" + path + "'";
        return std::nullopt;
    }
    return bytes;
}

const char* Verdict(bool passed) { return passed ? "passed" : "FAILED"; }

// A code shorter than this does not reach the version's program addresses.
constexpr std::size_t kCodeHoldingTheVersion = image::kVersionCodeAddress + image::kVersionSize;

// The comparison allows equality: the version may end exactly at the last byte of the data. With L
// = 64 it ends at 205, so 205 bytes are enough and 204 are not.
bool VersionBytesInside(std::size_t headerLength, std::size_t dataSize) {
    return image::VersionOffset(headerLength) + image::kVersionSize <= dataSize;
}

// Makes up to width bytes printable, stopping early where the data ends. Bytes outside printable
// ASCII appear as four characters, so 0x00 shows as \x00 and can't disturb the terminal or cut the
// text short.
std::string SignatureText(const std::vector<std::uint8_t>& data, std::size_t offset, std::size_t width) {
    std::string text;
    for (std::size_t i = 0; i < width && offset + i < data.size(); ++i) {
        const auto b = data[offset + i];
        if (b >= 0x20 && b < 0x7F) {
            text += static_cast<char>(b);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            text += escaped;
        }
    }
    return text;
}

// Prints every field that lies inside the data and each check's outcome; the
// verdict is that of the updater's own checks.
int ShowInfo(const std::string& path) {
    // The steps below go from the prefix to the layout to the fields, each returning early if the
    // data can't support the next one. A file that can't be read gives exit code 2; one that was
    // read but fails gives 1.
    std::string error;
    auto file = ReadFile(path, error);
    if (!file) {
        std::fprintf(stderr, "vlm318-mkimage: %s\n", error.c_str());
        return kExitUsage;
    }
    const std::vector<std::uint8_t>& data = *file;
    std::printf("file:              %s (%zu bytes)\n", path.c_str(), data.size());
    // The updater's loader refuses such a file before reading it (-8); the
    // fields are still shown, the verdict is the loader's.
    const bool oversize = data.size() > vlm::kImageBufferSize;
    if (oversize)
        std::printf("note:              larger than the %zu-byte image buffer; the updater refuses to load it\n",
                    vlm::kImageBufferSize);
    // The reads of the prefix fields below rely on this check, as they take their offsets for
    // granted.
    if (data.size() < image::kPrefixSize) {
        std::printf("layout:            FAILED (shorter than the 16-byte prefix)\n");
        return kExitInvalidImage;
    }
    const std::size_t l = vlm::ReadLe16(data, image::kHeaderLengthOffset);
    std::printf("prefix word:       0x%08X\n", vlm::ReadLe32(data, 0));
    std::printf("header length:     %zu\n", l);
    std::printf("header signature:  \"%s\": %s\n",
                SignatureText(data, image::kHeaderSignatureOffset, image::kHeaderSignature.size()).c_str(),
                vlm::HasHeaderSignature(data) ? "present" : "absent (chip type unknown, version unreadable)");
    const auto layout = vlm::ReadImageLayout(data);
    if (!layout) {
        // The order of these cases matters: the code length is read from the data only once the
        // header is known to end inside it. What is left for the last case is a code length that
        // asks for more bytes than the file has.
        if (l < image::kPrefixSize) std::printf("layout:            FAILED (header length below 16)\n");
        else if (image::CodeOffset(l) > data.size()) std::printf("layout:            FAILED (header beyond the data)\n");
        else
            std::printf("layout:            FAILED (code length %u needs %zu bytes)\n",
                        vlm::ReadLe16(data, image::CodeLengthOffset(l)),
                        image::ImageSize(l, vlm::ReadLe16(data, image::CodeLengthOffset(l))));
        return kExitInvalidImage;
    }
    const std::size_t c = layout->codeLength;
    const auto bytes = std::span<const std::uint8_t>(data);
    vlm::BinFileStruct view;
    vlm::GetBinFileStruct(bytes, view, nullptr);
    std::printf("code length:       %zu\n", c);
    // Bytes past L + C + 20 don't fail the layout; they are only mentioned.
    std::printf("image size:        %zu (L + C + 20)%s\n", layout->Size(),
                layout->Size() < data.size() ? ", followed by further bytes" : "");
    std::printf("entry count:       %u\n", static_cast<unsigned>(view.entryCount));
    // The offsets found count from the start of the body, which follows the 16-byte prefix, so an
    // entry at body offset 8 is shown at file offset 24. Its kind is in the entry's second byte.
    for (std::size_t offset : vlm::FindTaggedEntries(view.body))
        std::printf("  entry at %4zu:    kind %u\n", offset + image::kPrefixSize, static_cast<unsigned>(view.body[offset + 1]));
    std::printf("trailer:           0x%08X\n", view.trailer);

    const std::uint8_t headerSum = vlm::Sum8(bytes.first(l));
    std::printf("header checksum:   stored 0x%02X, computed 0x%02X: %s\n", view.headerSum, headerSum,
                Verdict(headerSum == view.headerSum));
    // Runs over the same L bytes as the checksum above. A mismatch is shown for information and
    // does not change the exit code, hence the wording other than passed or FAILED.
    const std::uint32_t crc = vlm::Crc32(bytes.first(l));
    std::printf("header CRC-32:     stored 0x%08X, computed 0x%08X: %s\n", view.headerCrc, crc,
                crc == view.headerCrc ? "match" : "MISMATCH (not checked when loading)");
    const std::size_t signatureOffset = image::ImageSignatureOffset(l, c);
    const std::string signature = SignatureText(data, signatureOffset, image::kImageSignature.size());
    // Comparing the escaped text is as strict as comparing bytes: the width equals the expected
    // length, and one escaped byte already makes the text longer than that.
    std::printf("image signature:   \"%s\": %s\n", signature.c_str(), Verdict(signature == image::kImageSignature));
    const std::uint8_t codeSum = vlm::Sum8(view.code);
    std::printf("code checksum:     stored 0x%02X, computed 0x%02X: %s\n", view.codeSum, codeSum,
                Verdict(codeSum == view.codeSum));

    // The channel takes ownership of the sink; the raw pointer is kept to read the collected texts
    // afterwards and is valid only as long as log exists.
    auto* sink = new vlm::InMemoryEventSink;
    vlm::EventLogChannel log{std::unique_ptr<vlm::EventSink>(sink)};
    log.OpenEventSource();
    vlm::FirmwareImage target;
    std::array<std::uint8_t, 6> version{};
    // This call decides the outcome. The checks printed above are computed separately for display
    // and don't feed into the exit code.
    const vlm::ResultCode result = vlm::Get_Version_From_File(bytes, version, target, &log);
    if (result == 0) {
        std::printf("version:           %s\n", vlm::FormatVersionText(version).c_str());
        if (c < kCodeHoldingTheVersion)
            std::printf("note:              the code is shorter than %zu bytes: the updater takes the version from "
                        "the bytes after it\n",
                        kCodeHoldingTheVersion);
        std::printf("chip type:         %u\n", static_cast<unsigned>(target.chipType));
    } else if (!VersionBytesInside(l, data.size())) {
        std::printf("version:           none (the version bytes lie beyond the data)\n");
    }
    for (const auto& text : sink->Texts()) {
        // Every event text starts with "\r\n"; print it on one line.
        const auto start = text.find_first_not_of("\r\n");
        std::string line = start == std::string::npos ? std::string() : text.substr(start);
        // Line breaks inside the text become blanks as well, one for each character, so "\r\n"
        // leaves two.
        for (auto& ch : line)
            if (ch == '\r' || ch == '\n') ch = ' ';
        std::printf("log:               %s\n", line.c_str());
    }
    // Takes precedence over the result of the checks: an oversize file gives exit code 1 even if
    // they all passed.
    if (oversize) {
        const vlm::ResultCode refused = vlm::result::kInsufficientMemory;
        std::printf("result:            %d (%s): refused by the updater, over %zu bytes\n", refused,
                    vlm::GetResultText(refused).c_str(), vlm::kImageBufferSize);
        return kExitInvalidImage;
    }
    std::printf("result:            %d (%s)\n", result, vlm::GetResultText(result).c_str());
    return result == 0 ? kExitOk : kExitInvalidImage;
}

// What the updater makes of a code too short for the version: it reads the
// version at its place in the file, or refuses the image when that place
// lies outside it.
void WarnOfAShortCode(std::size_t headerLength, std::size_t codeLength, const std::vector<std::uint8_t>& bytes) {
    if (codeLength >= kCodeHoldingTheVersion) return;
    // With L = 64 and C = 100 the image has 184 bytes while the version would end at 205, so it is
    // outside. With C = 130 the image has 214 bytes and the version lies inside, but runs past the
    // end of the code.
    if (!VersionBytesInside(headerLength, bytes.size())) {
        std::fprintf(stderr,
                     "vlm318-mkimage: warning: a code of %zu bytes leaves the version bytes outside the image; the "
                     "updater refuses it\n",
                     codeLength);
        return;
    }
    std::array<std::uint8_t, image::kVersionSize> found{};
    // The check above guarantees that this range lies within bytes.
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(image::VersionOffset(headerLength)), found.size(),
                found.begin());
    std::fprintf(stderr,
                 "vlm318-mkimage: warning: a code of %zu bytes cannot hold the version; the updater reads %s from "
                 "the bytes after it\n",
                 codeLength, vlm::FormatVersionText(found).c_str());
}

int Build(ImageBuilder& builder, const std::string& output) {
    // The image is built before the file is opened, so a combination the builder refuses by
    // throwing leaves an existing output file untouched.
    const std::vector<std::uint8_t> bytes = builder.Build();
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may reach the disk only on closing, so the stream is tested after it. The one
    // test covers a failed open, write and close alike, since a failed stream stays failed.
    out.close();
    if (!out) {
        std::fprintf(stderr, "vlm318-mkimage: cannot write '%s'\n", output.c_str());
        return kExitUsage;
    }
    std::printf("%s: %zu bytes, header length %u, code length %u\n", output.c_str(), bytes.size(),
                builder.EffectiveHeaderLength(), builder.EffectiveCodeSize());
    // The warnings from here on go to stderr and leave the exit code at 0, which allows
    // deliberately unusual images to be built for tests.
    if (bytes.size() > vlm::kImageBufferSize)
        std::fprintf(stderr, "vlm318-mkimage: warning: larger than the %zu-byte image buffer\n", vlm::kImageBufferSize);
    WarnOfAShortCode(builder.EffectiveHeaderLength(), builder.EffectiveCodeSize(), bytes);
    return kExitOk;
}

// Collects all options first and then either shows or builds, so their order on the command line
// doesn't matter. Help is the exception: it returns as soon as it is reached, though a faulty
// option before it is still reported.
int Run(const std::vector<std::string>& args) {
    ImageBuilder builder;
    std::string output;
    std::optional<std::string> infoPath;
    bool buildOptionSeen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as the option's value, even if it starts with a dash, and moves
        // i past it. arg stays bound to the option itself, so messages written after the call
        // still name the option.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(arg + ": value missing");
            return args[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--info") {
            infoPath = value();
            continue;
        }
        // Reached by every argument other than help and --info, -o included, so --info together
        // with an output file is refused below.
        buildOptionSeen = true;
        if (arg == "-o" || arg == "--output") output = value();
        else if (arg == "--version") {
            const std::string& text = value();
            auto version = vlm::ParseVersionText(text);
            if (!version) throw UsageError("--version: expected a text like 120605_00_0B_00, got '" + text + "'");
            builder.Version(*version);
        } else if (arg == "--header-length") builder.HeaderLength(static_cast<std::uint16_t>(ParseNumber(value(), 0xFFFF, arg)));
        else if (arg == "--code-size") builder.CodeSize(static_cast<std::uint16_t>(ParseNumber(value(), 0xFFFF, arg)));
        else if (arg == "--prefix") builder.Prefix(static_cast<std::uint32_t>(ParseNumber(value(), 0xFFFFFFFF, arg)));
        else if (arg == "--trailer") builder.Trailer(static_cast<std::uint32_t>(ParseNumber(value(), 0xFFFFFFFF, arg)));
        else if (arg == "--body") builder.Body(ParseHexBytes(value(), arg));
        else if (arg == "--entry") builder.Entry(ParseEntry(value()));
        else if (arg == "--header-signature") builder.HeaderSignature(value());
        else if (arg == "--image-signature") builder.ImageSignature(value());
        else if (arg == "--corrupt-header-sum") builder.CorruptHeaderSum();
        else if (arg == "--corrupt-header-crc") builder.CorruptHeaderCrc();
        else if (arg == "--corrupt-code-sum") builder.CorruptCodeSum();
        else throw UsageError("unknown option '" + arg + "'");
    }
    if (infoPath) {
        if (buildOptionSeen) throw UsageError("--info takes no build options");
        return ShowInfo(*infoPath);
    }
    if (output.empty()) throw UsageError("no output file (-o FILE)");
    return Build(builder, output);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Skips argv[0], the program's name.
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vlm318-mkimage: %s\nTry 'vlm318-mkimage --help'.\n", e.what());
    } catch (const std::invalid_argument& e) {  // the builder refuses the combination
        std::fprintf(stderr, "vlm318-mkimage: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vlm318-mkimage: %s\n", e.what());
    }
    return kExitUsage;
}
