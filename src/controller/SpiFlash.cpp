// SPI flash programming: identification, protection, erase, write, compare,
// read-back and the whole update with its attempts.
#include <algorithm>
#include <new>

#include "controller/CDazodudu.h"
#include "controller/CommandData.h"
#include "controller/ControllerIo.h"
#include "controller/ControllerRegisters.h"
#include "controller/FlashPartTable.h"
#include "diag/EventLog.h"
#include "diag/ResultCode.h"
#include "platform/Clock.h"

namespace vlm {

using namespace vlm318;

namespace {

constexpr std::uint32_t kProtectStepPauseMs = 200;
constexpr std::uint32_t kAfterErasePauseMs = 1000;
constexpr std::uint32_t kEraseEndPauseMs = 500;
// Multiplied by the part's wait factor and the attempt number counted from one.
constexpr std::uint32_t kSplitErasePauseUnitMs = 5;
constexpr std::uint32_t kUpdateAttempts = 3;
constexpr std::uint32_t kWritePacingPerAttempt = 128;
constexpr std::uint32_t kReadAttempts = 3;
// Two mismatches of a chunk are tolerated; the third in a row fails the comparison.
constexpr std::uint32_t kMismatchesBeforeFailure = 2;
constexpr std::uint32_t kSectorsPerStep = 16;
constexpr std::uint32_t kSecondSlotMinFlashSize = 0x20000;
constexpr std::uint32_t kSecondSlotMaxImageLength = 0x10000;
constexpr std::uint32_t kPacingBaseFast = 0x80;
constexpr std::uint32_t kPacingBaseSlow = 0xF0;
constexpr std::uint8_t kSstManufacturer = 0xBF;

// The first two bytes must agree exactly. The row 1F 65 FF accepts 1F 65 followed by any third
// byte.
bool MatchesRow(const FlashPart& row, const std::array<std::uint8_t, 3>& id) {
    return id[0] == row.jedecId[0] && id[1] == row.jedecId[1] && (row.jedecId[2] == 0xFF || row.jedecId[2] == id[2]);
}

// True for the identifications of table rows 2 and 3.
bool NeedsExtraSetting(const FlashPart& part) {
    return part.jedecId[0] == 0xC2 && part.jedecId[1] == 0x22 && (part.jedecId[2] == 0x10 || part.jedecId[2] == 0x11);
}

// Parts whose erase goes in two halves with a wait after each command.
bool TakesSplitErase(const FlashPart& part) {
    // Covers table rows 19 to 22 and rows 23, 24 and 49.
    return (part.jedecId[0] == 0xC8 && part.jedecId[1] == 0x40) || (part.jedecId[0] == 0x20 && part.jedecId[1] == 0x20);
}

bool IsSstPart(const FlashPart& part) { return part.jedecId[0] == kSstManufacturer; }

// Rounds up: 65537 bytes in 4096-byte sectors need 17. The remainder is tested separately, so no
// sum can overflow. The sector size must not be zero.
std::uint32_t SectorCount(const FlashPart& part, std::uint32_t length) {
    const std::uint32_t sectorSize = part.SectorSize();
    return length / sectorSize + (length % sectorSize != 0 ? 1 : 0);
}

// Subtracting after the first test avoids offset + length, which could wrap around in 32 bits and
// let a bad range through.
bool RangeInside(std::span<const std::uint8_t> image, std::uint32_t offset, std::uint32_t length) {
    return offset <= image.size() && length <= image.size() - offset;
}

// Bytes a programming pass at `offset` may touch: never past the image buffer
// nor past the flash.
std::uint32_t ClampedPassLength(std::uint32_t length, std::size_t bufferSize, std::uint32_t flashSize,
                                std::uint32_t offset) {
    // Zero tells the caller that there is nothing to program here; the test also keeps the
    // subtractions below from wrapping.
    if (offset >= bufferSize || offset >= flashSize) return 0;
    const auto bufferRest = static_cast<std::uint32_t>(std::min<std::size_t>(bufferSize - offset, 0xFFFFFFFFu));
    // With length 0x8000 and both buffer and flash of 0x20000 bytes, offset 0x10000 gives 0x8000.
    // With a buffer of 0x8000 bytes the same offset gives 0.
    return std::min({length, bufferRest, flashSize - offset});
}

}  // namespace

// Finds the table row for the fitted flash and lifts its write protection. Unknown() is returned
// both when no row matches and when the controller fails a command, so callers cannot tell the two
// apart.
FlashPart CDazodudu::Identify_SPIRom(const HostInfo& host) {
    const FlashPart unknown = FlashPart::Unknown();
    if (Send_Command(host, CMD_SPI_SETTING, TARGET_SPI, 1, 0, SPI_SETTING_IDENTIFY, 0) < 0) return unknown;

    // Every row is asked anew with its own opcode and extra-byte count.
    const FlashPart* found = nullptr;
    for (const FlashPart& row : FlashPartTable) {
        std::array<std::uint8_t, 3> id{};
        // For TARGET_SPI_ID the address argument carries the extra-byte count and the next one the
        // opcode. A failed read ends the search, whereas a wrong identification moves on to the
        // next row.
        if (Read_Memory(host, TARGET_SPI_ID, 3, row.idExtraBytes, row.idOpcode, id) < 0) return unknown;
        if (MatchesRow(row, id)) {
            found = &row;
            break;
        }
    }
    if (found == nullptr) return unknown;

    FlashPart part = *found;
    if (NeedsExtraSetting(part) && Send_Command(host, CMD_SPI_SETTING, TARGET_SPI, 1, 0, SPI_SETTING_EXTRA, 0) < 0) {
        // The part is known at this point, so it is returned, but its protection has not been
        // lifted.
        return part;
    }
    // Update_Firmware sends no such command before its erase. The result is not checked; the
    // identification stands either way.
    Protect_SPIRom(host, false);
    return part;
}

// Writes the flash's status register. SPI flash accepts that write after a write-enable command,
// so the order of the steps is fixed, with a pause after each one.
int CDazodudu::Protect_SPIRom(const HostInfo& host, bool protect) {
    int result = Send_Command(host, CMD_SPI_OPCODE, TARGET_SPI, 1, 0, SPI_WRITE_ENABLE, 0);
    if (result < 0) return result;
    clock_.PauseMs(kProtectStepPauseMs);

    const std::uint32_t status = protect ? SPI_STATUS_PROTECTED : SPI_STATUS_UNPROTECTED;
    // Two bytes go out: the opcode in the low byte and the new status value above it.
    result = Send_Command(host, CMD_SPI_OPCODE_DATA, TARGET_SPI, 2, 0, SPI_WRITE_STATUS | (status << 8), 0);
    if (result < 0) return result;
    clock_.PauseMs(kProtectStepPauseMs);
    if (!protect) return result::kSuccess;

    // Only protecting ends with a write-disable command; unprotecting has returned above.
    result = Send_Command(host, CMD_SPI_OPCODE, TARGET_SPI, 1, 0, SPI_WRITE_DISABLE, 0);
    if (result < 0) return result;
    clock_.PauseMs(kProtectStepPauseMs);
    return result::kSuccess;
}

// Erases from address 0 as many whole sectors as length needs. The attempt number lengthens the
// pauses of the split erase and has no effect on the single command.
int CDazodudu::Erase_SPIRom(const HostInfo& host, const FlashPart& part, std::uint32_t length,
                            std::uint32_t attempt) {
    if (part.sectorUnits == 0) return result::kInvalidParameter;  // no sector size to divide by
    const std::uint32_t sectorSize = part.SectorSize();
    const std::uint32_t sectorCount = SectorCount(part, length);
    const std::uint32_t dataLow = part.DescriptorLow(), dataHigh = part.DescriptorHigh();

    int result = result::kSuccess;
    if (TakesSplitErase(part)) {
        // For 16 sectors the share is 8: two commands, at 0 and at 32768 with 4096-byte sectors.
        // An odd count such as 17 takes a third command of 8. The minimum of 1 matters for a
        // single sector, where a share of 0 would never end the loop.
        const std::uint32_t share = std::max<std::uint32_t>(sectorCount / 2, 1);
        // A wait factor of 22 gives 110 ms on the first attempt and 330 ms on the third; a factor
        // of 250 gives 1250 ms and 3750 ms.
        const std::uint32_t pauseMs = kSplitErasePauseUnitMs * part.waitFactor * (attempt + 1);
        std::uint32_t done = 0, address = 0;
        do {
            result = Send_Command(host, CMD_SPI_ERASE, TARGET_SPI, share, address, dataLow, dataHigh);
            // Leaves the loop, not the method, so a failed split erase still goes through the
            // closing pause before its result is returned.
            if (result < 0) break;
            clock_.PauseMs(pauseMs);
            done += share;
            address += share * sectorSize;
        } while (done < sectorCount);
    } else {
        result = Send_Command(host, CMD_SPI_ERASE, TARGET_SPI, sectorCount, 0, dataLow, dataHigh);
        if (result < 0) {
            VLM_LOG_ERROR(log_, "CDazodudu::Erase_SPIRom", " Erease SPI Sector Failed , sector_count = %d\n",
                          static_cast<int>(sectorCount));
            return result;
        }
    }
    clock_.PauseMs(kEraseEndPauseMs);
    return result;
}

// Starts a write sequence at offset. SST parts use a different opening command that carries a
// pacing value; the other parts ignore dwWritePacing.
int CDazodudu::OpenWriteSequence(const HostInfo& host, const FlashPart& part, std::uint32_t offset) {
    if (!IsSstPart(part)) return Send_Command(host, CMD_WRITE_BEGIN, TARGET_SPI, 0, offset, 0, 0);

    std::uint8_t pace[1] = {0};
    int result = Read_8051_Memory(host, TARGET_XDATA, SPI_PACE_ADDR, 1, pace);
    if (result < 0) return result;
    // One bit of the controller's pace byte selects the base. On the second attempt
    // Update_Firmware has set the pacing to 128, so the sum is 0x80 + 128 = 256 or 0xF0 + 128 =
    // 368.
    const std::uint32_t base = (pace[0] & SPI_PACE_BASE_BIT) != 0 ? kPacingBaseFast : kPacingBaseSlow;
    return Send_Command(host, CMD_WRITE_BEGIN_PACED, TARGET_SPI, 0, offset, base + dwWritePacing.load(), 0);
}

// Programs one range as a sequence: an opening command, full 8-byte data commands, and CMD_END
// with what is left. A failure returns at once, without sending CMD_END.
int CDazodudu::Write_Section(const HostInfo& host, const FlashPart& part, std::span<const std::uint8_t> image,
                             std::uint32_t offset, std::uint32_t length) {
    // A sequence always starts with one full 8-byte command, and never reads
    // past the image it was given.
    if (length < kCommandDataBytes || !RangeInside(image, offset, length)) {
        VLM_LOG_ERROR(log_, "CDazodudu::Write_Section", " Section outside the image, offset %u, length %u\n", offset,
                      length);
        return result::kInvalidParameter;
    }

    int result = OpenWriteSequence(host, part, offset);
    if (result < 0) return result;

    std::uint32_t position = offset, remaining = length;
    std::uint32_t dataLow = 0, dataHigh = 0;
    // The loop leaves 0 to 8 bytes for CMD_END. Length 20 sends 8 and 8, then ends with 4; length
    // 16 sends 8 and ends with 8; length 8 sends 8 and ends with 0. Since remaining is at least 8
    // on entering the body, the subtraction cannot wrap.
    do {
        PackCommandData(image.subspan(position, kCommandDataBytes), dataLow, dataHigh);
        result = Send_Command(host, CMD_WRITE_DATA, TARGET_SPI, kCommandDataBytes, position, dataLow, dataHigh);
        if (result < 0) {
            VLM_LOG_ERROR(log_, "CDazodudu::Write_Section", " Write Section Failed , add = %d, dwLow=%x, dwHigh=%x\n",
                          static_cast<int>(position), dataLow, dataHigh);
            return result;
        }
        remaining -= kCommandDataBytes;
        position += kCommandDataBytes;
        ReportWritten(position);
    } while (remaining > kCommandDataBytes);

    PackCommandData(image.subspan(position, remaining), dataLow, dataHigh);
    result = Send_Command(host, CMD_END, TARGET_SPI, remaining, position, dataLow, dataHigh);
    if (result < 0) {
        VLM_LOG_ERROR(log_, "CDazodudu::Write_Section",
                      " Write Section (CMD_END) failed!! , add = %d, dwLow=%x, dwHigh=%x\n",
                      static_cast<int>(position), dataLow, dataHigh);
        return result;
    }
    return result::kSuccess;
}

// Tries a read up to three times and returns the last error if none succeeds. Any non-negative
// result becomes kSuccess.
int CDazodudu::ReadChunkWithRetries(const char* operation, const HostInfo& host, std::uint32_t address,
                                    std::uint32_t length, std::span<std::uint8_t> output) {
    int result = result::kSuccess;
    for (std::uint32_t retry = 0; retry < kReadAttempts; ++retry) {
        // Bytes of a failed try must not survive into the next one.
        std::fill(output.begin(), output.end(), std::uint8_t{0});
        result = Read_Memory(host, TARGET_SPI, length, address, 0, output);
        if (result >= 0) return result::kSuccess;
        VLM_LOG_ERROR(log_, operation, " Read_Memory Fail, retry[%d]\n", static_cast<int>(retry));
    }
    return result;
}

// Compares flash and image in chunks of up to 8 bytes. A mismatch leaves done where it is, so the
// same chunk is read again; a match resets the count, so scattered single misreads do not add up.
int CDazodudu::Compare_Section(const HostInfo& host, std::span<const std::uint8_t> image, std::uint32_t offset,
                               std::uint32_t length) {
    if (!RangeInside(image, offset, length)) {
        VLM_LOG_ERROR(log_, "CDazodudu::Compare_Section", " Section outside the image, offset %u, length %u\n", offset,
                      length);
        return result::kInvalidParameter;
    }

    std::uint32_t done = 0, mismatches = 0;
    while (done < length) {
        const std::uint32_t chunk = std::min(length - done, kCommandDataBytes);
        const auto expected = image.subspan(offset + done, chunk);
        std::array<std::uint8_t, kCommandDataBytes> flash{};
        const std::span<std::uint8_t> read(flash.data(), chunk);
        // Unread flash must never count as verified, even where the image holds zeros.
        int result = ReadChunkWithRetries("CDazodudu::Compare_Section", host, offset + done, chunk, read);
        if (result < 0) return result;

        if (std::equal(expected.begin(), expected.end(), read.begin())) {
            done += chunk;
            mismatches = 0;
            continue;
        }
        // The count is 0, 1, then 2 at successive mismatches, so the third one arrives here. The
        // 8051 is restarted for a lasting mismatch, not for a read error.
        if (mismatches >= kMismatchesBeforeFailure) {
            Restart_8051(host);
            return result::kVerifyError;
        }
        ++mismatches;
    }
    return result::kSuccess;
}

// Reads from address 0 into a local block and hands it over at the end, so output keeps its old
// content on any failure. A length of 0 succeeds with an empty result.
int CDazodudu::Read_SPIRom(const HostInfo& host, std::uint32_t length, std::vector<std::uint8_t>& output) {
    std::vector<std::uint8_t> block;
    try {
        // The length sets the size of the allocation, so running out of memory is returned as a
        // result code instead of an exception.
        block.assign(length, 0);
    } catch (const std::bad_alloc&) {
        return result::kInsufficientMemory;
    }
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t chunk = std::min(length - done, kCommandDataBytes);
        // A chunk that cannot be read fails the read: zeros are not the flash's content.
        int result = ReadChunkWithRetries("CDazodudu::Read_SPIRom", host, done, chunk,
                                          std::span<std::uint8_t>(block).subspan(done, chunk));
        if (result < 0) return result;
        done += chunk;
    }
    output = std::move(block);
    return result::kSuccess;
}

// Writes one range and reads it back; success means that both steps passed. Update_Firmware uses
// it for the main passes and for the second slot.
int CDazodudu::ProgramAndCompare(std::uint8_t targetNumber, std::uint32_t attempt, const HostInfo& host,
                                 const FlashPart& part, std::span<const std::uint8_t> image, std::uint32_t offset,
                                 std::uint32_t length) {
    ReportWritten(offset);
    int result = Write_Section(host, part, image, offset, length);
    if (result < 0) {
        VLM_LOG_ERROR(log_, "CDazodudu::Update_Firmware", " ucTargetNumber[%d], Write_Section Fail!!, ucRetry[%d] ",
                      targetNumber, static_cast<int>(attempt));
        return result;
    }
    if (writeProgress_.report != nullptr && *writeProgress_.report) (*writeProgress_.report)("compare");
    writeProgress_.lastPercent = -1;  // the next pass names its percentage again
    result = Compare_Section(host, image, offset, length);
    if (result < 0) {
        VLM_LOG_ERROR(log_, "CDazodudu::Update_Firmware", " ucTargetNumber[%d],Compare_Section Fail!!, ucRetry[%d] ",
                      targetNumber, static_cast<int>(attempt));
        return result;
    }
    return result::kSuccess;
}

void CDazodudu::ReportWritten(std::uint32_t position) {
    // No report is set outside Update_Firmware, and a length of 0 would divide by zero below.
    if (writeProgress_.report == nullptr || !*writeProgress_.report || writeProgress_.length == 0) return;
    // Positions of the second slot run past the image length; they count as done.
    const std::uint32_t inImage = std::min(position, writeProgress_.length);
    // The product is formed in 64 bits because 100 times a large position would overflow 32.
    // Position 32768 of 65536 gives 50.
    const int percent = static_cast<int>(std::uint64_t{inImage} * 100 / writeProgress_.length);
    // Write_Section calls this after each 8-byte data command, so unchanged percentages are
    // dropped here.
    if (percent == writeProgress_.lastPercent) return;
    writeProgress_.lastPercent = percent;
    (*writeProgress_.report)("write " + std::to_string(percent) + " %");
}

// Runs up to three rounds of erase, write and compare, then protects the flash and restarts the
// 8051. A failed write or compare leads to the next round, beginning with a new erase; a failed
// erase ends the update.
int CDazodudu::Update_Firmware(std::uint8_t targetNumber, const HostInfo& host, const FlashPart& part,
                               std::span<const std::uint8_t> image, std::uint32_t length,
                               const FlashStepReport& report) {
    const auto tell = [&report](const char* step) {
        if (report) report(step);
    };
    // Write_Section reports through writeProgress_ only while this call runs.
    struct ProgressScope {
        WriteProgress& progress;
        // Runs on every way out, exceptions included. writeProgress_ points at the caller's
        // report, and that pointer must not outlive this call.
        ~ProgressScope() { progress = WriteProgress{}; }
    } progressScope{writeProgress_};
    // Nothing is erased unless the whole image fits the buffer and the flash of a known part.
    if (!part.IsIdentified() || part.sectorUnits == 0 || length < kCommandDataBytes || length > image.size() ||
        length > part.FlashSize()) {
        VLM_LOG_ERROR(log_, "CDazodudu::Update_Firmware",
                      " ucTargetNumber[%d], image length %u does not fit (buffer %zu, flash %u)", targetNumber,
                      length, image.size(), part.FlashSize());
        return result::kInvalidParameter;
    }
    const std::uint32_t step = kSectorsPerStep * part.SectorSize();
    const std::uint32_t flashSize = part.FlashSize();

    int result = result::kSuccess;
    for (std::uint32_t attempt = 0; attempt < kUpdateAttempts; ++attempt) {
        // The three attempts use 0, 128 and 256.
        dwWritePacing.store(attempt * kWritePacingPerAttempt);

        tell("erase");
        result = Erase_SPIRom(host, part, length, attempt);
        if (result < 0) {
            VLM_LOG_ERROR(log_, "CDazodudu::Update_Firmware", " Erease SPI Sector Failed , dwSectorCount = %d\n",
                          static_cast<int>(SectorCount(part, length)));
            return result;  // no further attempt, no protection, no restart
        }
        clock_.PauseMs(kAfterErasePauseMs);

        // Main passes; a pass never runs past the image buffer or the flash.
        writeProgress_ = WriteProgress{&report, length, -1};
        // Declared outside the loop because the second slot begins at the value it ends with.
        std::uint32_t offset = 0;
        for (; offset < length && result >= 0; offset += step) {
            const std::uint32_t passLength = ClampedPassLength(length, image.size(), flashSize, offset);
            if (passLength == 0) continue;
            result = ProgramAndCompare(targetNumber, attempt, host, part, image, offset, passLength);
        }

        // Second slot: the same length again where the main passes stopped.
        if (result >= 0 && flashSize >= kSecondSlotMinFlashSize && length <= kSecondSlotMaxImageLength) {
            // With a step and a length of 0x10000, offset is 0x10000 here. The slot's data comes
            // from the image buffer at that same offset: a buffer of 0x20000 bytes gives a full
            // slot, one of 0x10000 bytes gives 0 and the slot is skipped.
            const std::uint32_t slotLength = ClampedPassLength(length, image.size(), flashSize, offset);
            if (slotLength != 0) result = ProgramAndCompare(targetNumber, attempt, host, part, image, offset, slotLength);
        }
        if (result >= 0) break;
    }

    // Reached after a success and also after three failed rounds, so the flash is protected again
    // in both cases. If protecting fails, its error replaces the update's result and no restart
    // follows.
    tell("protect");
    const int protectResult = Protect_SPIRom(host, true);
    if (protectResult < 0) return protectResult;
    tell("restart");
    Restart_8051(host);
    return result;
}

// Changes nothing in the flash. Compare_Section's rules apply, including its rereads and the 8051
// restart after a lasting mismatch.
int CDazodudu::Verify_Firmware(const HostInfo& host, const FlashPart& /*part*/, std::span<const std::uint8_t> image,
                               std::uint32_t length) {
    return Compare_Section(host, image, 0, length);
}

}  // namespace vlm
