#include "upgrade/ConfigCarryOver.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "controller/CDazodudu.h"
#include "diag/EventLog.h"
#include "upgrade/FileAccess.h"
#include "upgrade/FileChecks.h"

namespace vlm {

namespace {

constexpr std::size_t kMaxHeaderLength = 0xFFFF;  // the header length field is 16 bits

void PutLe16(std::span<std::uint8_t> out, std::size_t offset, std::size_t value) {
    out[offset] = static_cast<std::uint8_t>(value & 0xFFu);
    out[offset + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFFu);
}

void PutLe32(std::span<std::uint8_t> out, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFu);
}

std::size_t CopyInto(std::span<std::uint8_t> out, std::size_t offset, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    return offset + bytes.size();
}

// How many bytes from flash address 0 the board image needs, as far as the
// bytes read so far tell: the prefix, then up to its code length, then whole.
std::size_t BoardImageBytesNeeded(std::span<const std::uint8_t> data) {
    if (data.size() < image::kPrefixSize) return image::kPrefixSize;
    const std::size_t headerLength = ReadLe16(data, image::kHeaderLengthOffset);
    if (headerLength < image::kPrefixSize) return data.size();  // invalid; the check refuses it
    if (image::CodeOffset(headerLength) > data.size()) return image::CodeOffset(headerLength);
    return image::ImageSize(headerLength, ReadLe16(data, image::CodeLengthOffset(headerLength)));
}

struct FlashCopy {
    int result = 0;
    std::vector<std::uint8_t> bytes;
};

// Reads the image in the flash: first as many bytes as the new image is long,
// then more when the board image is longer, so that its checksums and code are
// never cut off. No read goes beyond the flash or the image buffer's size.
FlashCopy ReadBoardImage(FlashReader& flash, const HostInfo& host, std::uint32_t flashSize,
                         std::uint32_t newImageLength) {
    const std::size_t limit = std::min<std::size_t>(kImageBufferSize, flashSize);
    FlashCopy copy;
    std::size_t length = std::min<std::size_t>(newImageLength, limit);
    while (length > copy.bytes.size()) {
        copy.result = flash.ReadFlash(host, static_cast<std::uint32_t>(length), copy.bytes);
        if (copy.result != 0) return copy;
        if (!HasHeaderSignature(copy.bytes)) break;  // blank or foreign: nothing to carry
        const std::size_t needed = BoardImageBytesNeeded(copy.bytes);
        if (needed > limit) break;  // cannot be whole; the check refuses it
        length = needed;
    }
    return copy;
}

// The board's header with the new image's code part.
BinFileStruct CombineViews(const BinFileStruct& board, const BinFileStruct& fresh) {
    BinFileStruct combined;
    combined.prefix = board.prefix;
    combined.body = board.body;
    combined.entryCount = board.entryCount;
    combined.headerSum = board.headerSum;
    combined.headerCrc = board.headerCrc;
    combined.codeLength = fresh.codeLength;
    combined.code = fresh.code;
    combined.signature = fresh.signature;
    combined.codeSum = fresh.codeSum;
    combined.trailer = fresh.trailer;
    return combined;
}

enum class Rebuild { Done, Failed };

// Rebuilds the image in place from the board view and the new view.
Rebuild CarryBoardHeaderInto(FirmwareImage& image, const BinFileStruct& board, const BinFileStruct& fresh,
                             EventLogChannel* log) {
    std::vector<ConfigEntryBytes> entries = CollectConfigEntries(fresh.body);
    // The board image may already be a rebuilt one (a second run with the same
    // image, or a verify run): appending the entries again would grow the
    // header on every run and make a correct flash fail its comparison.
    if (BodyEndsWithEntries(board.body, entries)) entries.clear();

    const BinFileStruct combined = CombineViews(board, fresh);
    if (!InsertCFGToBin(image.buffer, combined, entries)) {
        VLM_LOG_ERROR(log, kCarryOverOperation, " InsertCFGToBin Fail!! , dwErrorCode %d", errno);
        return Rebuild::Failed;
    }
    const std::size_t rebuiltLength = RebuiltImageSize(combined, entries.size());
    // Everything after the image stays zero, as after loading; the whole
    // rebuilt image is what the workers program and compare.
    std::fill(image.buffer.begin() + static_cast<std::ptrdiff_t>(rebuiltLength), image.buffer.end(), 0);
    image.length = static_cast<std::uint32_t>(rebuiltLength);
    return Rebuild::Done;
}

// Writes the first image.length bytes of the buffer under the final path.
bool WriteConfigFile(const FirmwareImage& image, MessageBoxes& boxes, EventLogChannel* log) {
    const std::string& path = image.configFilePath;
    if (CheckFileExists(false, path, boxes)) (void)DeleteFile(path);
    if (PathExists(path)) {
        // An earlier entry of that name that may not be written (a read-only
        // file, a folder) is never replaced.
        VLM_LOG_ERROR(log, kCarryOverOperation, " Open tmp File[%s] Fail!! , dwErrorCode %d", path.c_str(), EACCES);
        return false;
    }
    std::optional<ReplacementFile> file;
    try {
        file.emplace(path);
    } catch (const std::system_error& error) {
        VLM_LOG_ERROR(log, kCarryOverOperation, " Open tmp File[%s] Fail!! , dwErrorCode %d", path.c_str(),
                      error.code().value());
        return false;
    }
    file->Commit(std::span(image.buffer).first(image.length));
    return true;
}

int SystemErrorCodeOf(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::system_error& error) {
        return error.code().value();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return errno;
    }
}

bool CreateConfigRomFile(CUtility& context, FlashReader& flash, MessageBoxes& boxes, EventLogChannel* log,
                         const SavedBoardImages& saved, CarryOverOutcome& outcome) {
    if (context.ucHostCount == 0) return false;
    FirmwareImage& image = context.firmwareImage;
    if (!CarryBoardConfiguration(image, flash, context.Hosts[0], log, saved, outcome)) return false;
    image.configFilePath = JoinPath(context.szExeFolder, ConfigFileName(image.versionText));
    return WriteConfigFile(image, boxes, log);
}

}  // namespace

std::optional<CardIdentity> ControllerFlashReader::IdentifyCard(const HostInfo& host) {
    const FlashPart part = controller_.Identify_SPIRom(host);
    if (!part.IsIdentified()) return std::nullopt;
    return CardIdentity{controller_.ReadPciIdentity(host), part.jedecId, part.FlashSize()};
}

int ControllerFlashReader::ReadFlash(const HostInfo& host, std::uint32_t length, std::vector<std::uint8_t>& output) {
    return controller_.Read_SPIRom(host, length, output);
}

namespace {

struct BoardRead {
    bool ok = false;  // false: the carry-over fails
    bool valid = false;
    CardIdentity card;
    std::vector<std::uint8_t> bytes;
    BinFileStruct view;
    BinFileStruct fresh;
};

// Parses the new image and reads the host's board image.
BoardRead ReadBoard(const FirmwareImage& image, FlashReader& flash, const HostInfo& host, EventLogChannel* log) {
    BoardRead read;
    if (!image.IsAllocated() || image.length > image.buffer.size()) return read;
    if (!GetBinFileStruct(std::span(image.buffer).first(image.length), read.fresh, log)) return read;
    const std::optional<CardIdentity> card = flash.IdentifyCard(host);
    if (!card) return read;
    read.card = *card;
    FlashCopy board = ReadBoardImage(flash, host, card->flashSize, image.length);
    if (board.result != 0) return read;
    read.ok = true;
    const std::optional<ImageLayout> layout = ReadBoardImageLayout(board.bytes, log);
    read.valid = layout && GetBinFileStruct(board.bytes, read.view, log);
    if (read.valid) board.bytes.resize(layout->Size());
    read.bytes = std::move(board.bytes);
    return read;
}

}  // namespace

namespace {

// "was interrupted", or "did not finish (failed at compare)" for a copy a
// failed run marked.
std::string HowItEnded(const std::string& failedStep) {
    return failedStep.empty() ? "was interrupted" : "did not finish (failed at " + failedStep + ")";
}

std::string StopsBeforeErasing(const std::string& what) {
    return what + "; the run stops before anything is erased.";
}

// A first flash without a valid image: the copy of an interrupted update of
// this very card stands in for it; anything else that lies under its name
// stops the run, and without a copy of an update in progress the loaded
// image stays as it is.
bool CarryFromSavedCopy(FirmwareImage& image, const BoardRead& board, const ControllerAddress& address,
                        EventLogChannel* log, const SavedBoardImages& saved, CarryOverOutcome& outcome) {
    const std::string controller = FormatControllerAddress(address);
    const SavedBoardImageLookup lookup = saved.Find(address);
    BinFileStruct savedView;
    const bool unfinished = lookup.copy && StandsForUnfinishedUpdate(lookup.copy->state);
    if (!lookup.problem.empty() || (unfinished && !GetBinFileStruct(lookup.copy->image, savedView, log))) {
        outcome.stop = StopsBeforeErasing("The flash of controller " + controller +
                                          " holds no valid image and its saved board image cannot be used: " +
                                          (lookup.problem.empty() ? lookup.copy->path : lookup.problem));
    } else if (unfinished) {
        const SavedBoardImage& copy = *lookup.copy;
        const std::string failedStep = FailedStepOf(copy.state);
        if (const std::string differs = DescribeIdentityDifference(copy.identity, board.card); !differs.empty()) {
            outcome.stop = StopsBeforeErasing("The saved board image " + copy.path + " of " +
                                              (failedStep.empty() ? "an interrupted" : "a failed") + " update of " +
                                              controller + " belongs to another card: " + differs);
        } else {
            const std::string when = FormatSavedTime(copy.savedAt);
            VLM_LOG_ERROR(log, kCarryOverOperation,
                          " the flash of %s holds no valid board image: an earlier update %s; the board "
                          "configuration is taken from the copy %s saved on %s (subsystem IDs %04X/%04X then, "
                          "%04X/%04X now)",
                          controller.c_str(), HowItEnded(failedStep).c_str(), copy.path.c_str(), when.c_str(),
                          copy.identity.pci.subsystemVendorId, copy.identity.pci.subsystemId,
                          board.card.pci.subsystemVendorId, board.card.pci.subsystemId);
            outcome.notice = CarryOverNotice{controller, copy.savedAt, copy.path, failedStep};
            return CarryBoardHeaderInto(image, savedView, board.fresh, log) == Rebuild::Done;
        }
    }
    if (!outcome.stop.empty()) {
        VLM_LOG_ERROR(log, kCarryOverOperation, " %s", outcome.stop.c_str());
        return false;
    }
    outcome.noConfiguration = NoConfigurationText(controller);
    VLM_LOG_ERROR(log, kCarryOverOperation, " %s", outcome.noConfiguration.c_str());
    return true;  // nothing to carry: the image stays as loaded
}

}  // namespace

std::string NoConfigurationText(const std::string& controller) {
    return "The flash of controller " + controller +
           " holds no board configuration; the new image's own configuration is used.";
}

bool CarryBoardConfiguration(FirmwareImage& image, FlashReader& flash, const HostInfo& host, EventLogChannel* log,
                             const SavedBoardImages& saved, CarryOverOutcome& outcome) {
    outcome = CarryOverOutcome{};
    const BoardRead board = ReadBoard(image, flash, host, log);
    if (!board.ok) return false;
    const ControllerAddress address = AddressOf(host);
    if (!board.valid) return CarryFromSavedCopy(image, board, address, log, saved, outcome);
    // Saved by the run before anything is erased.
    outcome.copyToSave = BoardCopy{address, board.card, board.bytes};
    return CarryBoardHeaderInto(image, board.view, board.fresh, log) == Rebuild::Done;
}

std::string InterruptedUpdateText(const CarryOverNotice& notice) {
    return "An earlier update of controller " + notice.address + " " + HowItEnded(notice.failedStep) +
           "; its configuration was taken from the copy saved on " + FormatSavedTime(notice.savedAt) +
           ".";
}

std::string ConfigFileName(const std::string& versionText) { return "Config_" + versionText + ".bin"; }

std::vector<ConfigEntryBytes> CollectConfigEntries(std::span<const std::uint8_t> body) {
    std::vector<ConfigEntryBytes> entries;
    for (const auto found : WholeTaggedEntries(body)) {
        if (entries.size() == kMaxCarriedEntries) break;
        ConfigEntryBytes entry{};
        std::copy(found.begin(), found.end(), entry.begin());
        entries.push_back(entry);
    }
    return entries;
}

bool BodyEndsWithEntries(std::span<const std::uint8_t> body, std::span<const ConfigEntryBytes> entries) {
    const std::size_t tailSize = entries.size() * image::kConfigEntrySize;
    if (tailSize > body.size()) return false;
    auto tail = body.last(tailSize).begin();
    for (const auto& entry : entries) {
        if (!std::equal(entry.begin(), entry.end(), tail)) return false;
        tail += static_cast<std::ptrdiff_t>(entry.size());
    }
    return true;
}

std::size_t RebuiltImageSize(const BinFileStruct& view, std::size_t entryCount) {
    const std::size_t headerLength = image::kPrefixSize + view.body.size() + entryCount * image::kConfigEntrySize;
    return image::ImageSize(headerLength, view.code.size());
}

bool InsertCFGToBin(std::span<std::uint8_t> output, const BinFileStruct& view,
                    std::span<const ConfigEntryBytes> entries) {
    if (view.HeaderLength() != image::kPrefixSize + view.body.size() || view.code.size() != view.codeLength) {
        errno = EINVAL;
        return false;
    }
    const std::size_t headerLength = image::kPrefixSize + view.body.size() + entries.size() * image::kConfigEntrySize;
    if (entries.size() > kMaxCarriedEntries || headerLength > kMaxHeaderLength ||
        RebuiltImageSize(view, entries.size()) > output.size()) {
        errno = EOVERFLOW;
        return false;
    }

    for (std::size_t i = 0; i < view.prefix.size(); ++i) PutLe32(output, 4 * i, view.prefix[i]);
    PutLe16(output, image::kHeaderLengthOffset, headerLength);
    std::size_t offset = CopyInto(output, image::kPrefixSize, view.body);
    for (const auto& entry : entries) offset = CopyInto(output, offset, entry);

    const auto header = std::span<const std::uint8_t>(output).first(headerLength);
    output[image::HeaderSumOffset(headerLength)] = Sum8(header);
    PutLe32(output, image::HeaderCrcOffset(headerLength), Crc32(header));
    PutLe16(output, image::CodeLengthOffset(headerLength), view.codeLength);
    offset = CopyInto(output, image::CodeOffset(headerLength), view.code);
    PutLe32(output, offset, view.signature[0]);
    PutLe32(output, offset + 4, view.signature[1]);
    output[offset + 8] = view.codeSum;
    PutLe32(output, offset + 9, view.trailer);
    return true;
}

bool vCreateConfigRomFile(CUtility& context, FlashReader& flash, MessageBoxes& boxes, EventLogChannel* log,
                          const SavedBoardImages& saved, CarryOverOutcome& outcome) {
    try {
        return CreateConfigRomFile(context, flash, boxes, log, saved, outcome);
    } catch (...) {
        // Nothing tells whether the buffer holds the board's configuration or
        // the file its bytes: programming on would risk the board's settings.
        VLM_LOG_ERROR(log, kCarryOverOperation, "  dwErrorCode %d", SystemErrorCodeOf(std::current_exception()));
        return false;
    }
}

}  // namespace vlm
