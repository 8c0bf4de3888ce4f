#pragma once

// Configuration carry-over: the board's configuration header, read from the
// first host's flash, is carried into the new image before any controller is
// programmed, and the result is written to the configuration image file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/HostInfo.h"
#include "common/RunContext.h"
#include "image/FirmwareFile.h"
#include "ui/UserInterface.h"
#include "upgrade/SavedBoardImage.h"

namespace vlm {

class CDazodudu;
class EventLogChannel;

inline constexpr const char* kCarryOverOperation = "CVLM318FWUpdateDlg::vCreateConfigRomFile";
// At most this many tagged entries of the new image are carried; further ones are ignored.
inline constexpr std::size_t kMaxCarriedEntries = 127;

using ConfigEntryBytes = std::array<std::uint8_t, image::kConfigEntrySize>;

// What the carry-over needs of a controller's flash.
class FlashReader {
public:
    virtual ~FlashReader() = default;
    // Identifies the host's flash part, which also removes its write
    // protection, and reads the card's PCI identity. Nothing when no flash
    // part is known.
    virtual std::optional<CardIdentity> IdentifyCard(const HostInfo& host) = 0;
    // Reads flash addresses 0 .. length-1 into output: 0, or a negative result.
    virtual int ReadFlash(const HostInfo& host, std::uint32_t length, std::vector<std::uint8_t>& output) = 0;
};

// The flash of a real or emulated controller, through the controller object.
class ControllerFlashReader final : public FlashReader {
public:
    explicit ControllerFlashReader(CDazodudu& controller) : controller_(controller) {}
    std::optional<CardIdentity> IdentifyCard(const HostInfo& host) override;
    int ReadFlash(const HostInfo& host, std::uint32_t length, std::vector<std::uint8_t>& output) override;

private:
    CDazodudu& controller_;
};

// "Config_<version>.bin".
std::string ConfigFileName(const std::string& versionText);

// The tagged entries of a configuration body, in the order of their positions:
// every position whose byte is 0xCC followed by a kind 1, 2 or 4 and whose 8
// bytes lie inside the body; at most kMaxCarriedEntries.
std::vector<ConfigEntryBytes> CollectConfigEntries(std::span<const std::uint8_t> body);

// true when the configuration body ends with exactly these entries, in this
// order (an image that already went through the carry-over).
bool BodyEndsWithEntries(std::span<const std::uint8_t> body, std::span<const ConfigEntryBytes> entries);

// Length of the image InsertCFGToBin builds from the view and that many entries.
std::size_t RebuiltImageSize(const BinFileStruct& view, std::size_t entryCount);

// Writes the whole image built from the view and the entries at the start of
// the output: the view's prefix with the new header length, its body, the
// entries, a fresh header sum and CRC-32, then the view's code part. false,
// with the output untouched and errno set, when the view is inconsistent
// (EINVAL), there are more than kMaxCarriedEntries entries, the header length
// would not fit 16 bits, or the image would not fit the output (EOVERFLOW).
// The output may be the buffer the view was parsed from.
bool InsertCFGToBin(std::span<std::uint8_t> output, const BinFileStruct& view,
                    std::span<const ConfigEntryBytes> entries);

// Set when the board's configuration came from a saved copy: an earlier
// update of the controller was interrupted, or failed with its flash left
// without a whole image.
struct CarryOverNotice {
    std::string address;  // "0000:03:00.0"
    std::int64_t savedAt = 0;
    std::string path;
    std::string failedStep;  // "compare"; empty when the update was interrupted
};

// The board image to save before the first controller is erased.
struct BoardCopy {
    ControllerAddress address;
    CardIdentity identity;
    std::vector<std::uint8_t> image;
};

// What the carry-over found out besides the image.
struct CarryOverOutcome {
    // The configuration came from the copy of an interrupted update.
    std::optional<CarryOverNotice> notice;
    // The first controller's flash held no board configuration, and no copy
    // of an update in progress stood in for it: the line that says so.
    std::string noConfiguration;
    // The run stops before anything is erased: a copy that may not be used
    // (damaged, of another card). The one line that says why.
    std::string stop;
    // The board image read from the flash, to be saved before the erase.
    std::optional<BoardCopy> copyToSave;
};

// The carry-over without the file: reads the image in the host's flash and,
// when it is valid, rebuilds the image with its configuration header (the
// board image is handed back in `copyToSave`); the image length becomes the
// rebuilt length and every byte after it is zero. Without a valid board
// image, the copy of an interrupted update of this card at this address
// takes its place (logged, and described in `notice`). A copy that cannot be
// used, or one of another card, gives false with `stop` set; no copy at all,
// or a finished one, leaves the image as loaded with `noConfiguration` set.
// Also false when the image is not loaded or cannot be parsed, no flash part
// was identified, the flash could not be read, or the rebuilt image does not
// fit (logged).
bool CarryBoardConfiguration(FirmwareImage& image, FlashReader& flash, const HostInfo& host, EventLogChannel* log,
                             const SavedBoardImages& saved, CarryOverOutcome& outcome);

// The line the console and the window show for the notice: the earlier
// update "was interrupted" or "did not finish (failed at compare)".
std::string InterruptedUpdateText(const CarryOverNotice& notice);
// The line that says the first controller held no board configuration.
std::string NoConfigurationText(const std::string& controller);

// Rebuilds context.firmwareImage with the board configuration found in the
// first host's flash (or the saved copy that stands for it, as above) and
// writes it to the configuration image file "<exe folder>/Config_<version>.bin",
// whose path it stores in the image. The image length becomes the rebuilt
// image's length and every byte after it is zero. Without a board
// configuration the image stays as loaded. Returns true when the file was
// written; false when there is no first host or image, the carry-over above
// fails, the file could not be written, or anything unexpected happened
// (each logged, see the .cpp).
bool vCreateConfigRomFile(CUtility& context, FlashReader& flash, MessageBoxes& boxes, EventLogChannel* log,
                          const SavedBoardImages& saved, CarryOverOutcome& outcome);

}  // namespace vlm
