/*
 * Exercises the whole firmware update: an attempt erases the part, writes the image and compares
 * it, and at most three attempts are made before protection is set and the controller restarted.
 * Write and compare failures lead to a new attempt, whereas a failed erase or protection step ends
 * the update at once without the final restart. Large enough parts get a further pass at 0x10000.
 * Which steps ran is read from the recorded commands, pauses, log lines and trace, and the
 * simulated flash shows what was stored. The last test covers the comparison on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ControllerFixture.h"
#include "controller/FlashPartTable.h"
#include "diag/ResultCode.h"

namespace vlm::test {
namespace {

using Pauses_ = std::vector<std::uint32_t>;
using Commands = std::vector<MailboxCommand>;
using LogLines_ = std::vector<LogLine>;
using Addresses = std::vector<std::uint32_t>;

constexpr std::size_t kBufferSize = 0x20000;

std::vector<std::uint8_t> MakeImage(std::uint32_t length) {
    std::vector<std::uint8_t> buffer(kBufferSize, 0);
    // Image bytes lie between 1 and 251, so they differ both from the zeros of the second slot and
    // from the 0xFF that UsePart puts into the flash.
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>((i * 13 + 5) % 251 + 1);
    return buffer;
}

// Packs four bytes lowest first, as the mailbox data words hold them; at + 3 must still lie inside
// bytes.
std::uint32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
           (std::uint32_t{bytes[at + 3]} << 24);
}

Addresses AddressesOf(const Commands& commands) {
    Addresses addresses;
    for (const auto& c : commands) addresses.push_back(c.address);
    return addresses;
}

// A controller whose flash is the size of the part in use.
class UpdateFirmware : public ControllerTest {
protected:
    // Call this before the update and before placing content, since assign replaces the whole
    // flash. The 0xFF fill means that zeros found later were really written.
    const FlashPart& UsePart(std::size_t row) {
        const FlashPart& part = FlashPartTable[row];
        controller->flash.assign(part.FlashSize(), 0xFF);
        return part;
    }
    // The range is not checked here: address + count must stay within the size that UsePart gave
    // the flash.
    bool FlashHolds(std::uint32_t address, const std::uint8_t* bytes, std::size_t count) const {
        return std::equal(bytes, bytes + count, controller->flash.begin() + address);
    }
    bool FlashIsZero(std::uint32_t address, std::size_t count) const {
        return std::all_of(controller->flash.begin() + address, controller->flash.begin() + address + static_cast<std::ptrdiff_t>(count),
                           [](std::uint8_t b) { return b == 0; });
    }
    // The trace holds pauses and device switching in one sequence, so this shows that the 500 wait
    // came directly before the enabling and that nothing traced followed it.
    bool EndsWithRestart() const {
        return trace.lines.size() >= 2 && trace.lines.back() == "Enable 02:00.0" &&
               trace.lines[trace.lines.size() - 2] == "Pause 500";
    }
    // A restart includes disabling the device, so a count of 0 shows that none took place.
    std::size_t Disables() const {
        return static_cast<std::size_t>(std::count(trace.lines.begin(), trace.lines.end(), "Disable 02:00.0"));
    }
};

TEST_F(UpdateFirmware, ProgramsTheImageAndZerosTheSecondSlotOnLargeParts) {
    const FlashPart& part = UsePart(5);  // MX25x4006E: 4 KB sectors, 128 capacity units
    const auto image = MakeImage(40000);

    EXPECT_EQ(dazodudu.Update_Firmware(0, host, part, image, 40000), 0);

    EXPECT_EQ(io.CommandsWithCode(CMD_SPI_ERASE), (Commands{Command(0x30, 0x10, 10, 0, part.DescriptorLow(), part.DescriptorHigh())}));
    EXPECT_EQ(AddressesOf(io.CommandsWithCode(CMD_WRITE_BEGIN)), (Addresses{0, 0x10000}));
    // The main pass ends with the image's last 8 bytes, the second slot with 8 zeros.
    EXPECT_EQ(io.CommandsWithCode(CMD_END), (Commands{Command(0x1F, 0x10, 8, 39992, Word(image, 39992), Word(image, 39996)),
                                                      Command(0x1F, 0x10, 8, 0x10000 + 39992, 0, 0)}));
    // 40000 bytes are 5000 chunks of 8. The end command carries the last one, which leaves 4999
    // data commands per pass, while the comparison reads all 5000.
    EXPECT_EQ(io.CommandsWithCode(CMD_WRITE_DATA).size(), 2u * 4999u);
    EXPECT_EQ(io.CommandsWithCode(CMD_READ).size(), 2u * 5000u);
    EXPECT_TRUE(FlashHolds(0, image.data(), 40000));
    EXPECT_TRUE(FlashIsZero(0x10000, 40000));
    // In order: the closing wait of the erase, the attempt's own 1000, three protection steps of
    // 200 and the restart's 500.
    EXPECT_EQ(Pauses(), (Pauses_{500, 1000, 200, 200, 200, 500}));
    EXPECT_EQ(controller->statusRegister, 0x1F);  // protected again
    EXPECT_EQ(controller->restarts, 1);
    EXPECT_TRUE(EndsWithRestart());
    EXPECT_TRUE(LogLines().empty());
}

// The console names the running step, so the long stretch of writing shows progress.
TEST_F(UpdateFirmware, ReportsEachStepInOrderWithTheWrittenShare) {
    const FlashPart& part = UsePart(5);
    const auto image = MakeImage(40000);
    std::vector<std::string> steps;
    EXPECT_EQ(dazodudu.Update_Firmware(0, host, part, image, 40000,
                                       [&steps](const std::string& step) { steps.push_back(step); }),
              0);

    // A fatal check, because end() - 3 below needs that many entries.
    ASSERT_GE(steps.size(), 5u);
    EXPECT_EQ(steps.front(), "erase");
    EXPECT_EQ(std::vector<std::string>(steps.end() - 3, steps.end()),
              (std::vector<std::string>{"compare", "protect", "restart"}));
    int lastPercent = -1;
    std::size_t writes = 0;
    for (const std::string& step : steps) {
        if (step.rfind("write ", 0) != 0) continue;
        const int percent = std::stoi(step.substr(6));
        // The share must not fall back, not even when the writing of the second slot begins.
        EXPECT_GE(percent, lastPercent) << step;
        EXPECT_EQ(step, "write " + std::to_string(percent) + " %");
        lastPercent = percent;
        ++writes;
    }
    EXPECT_GE(writes, 100u);  // every whole percentage of the image
    EXPECT_EQ(lastPercent, 100);
    EXPECT_NE(std::find(steps.begin(), steps.end(), "write 50 %"), steps.end());
}

TEST_F(UpdateFirmware, NoSecondSlotOnSmallParts) {
    const FlashPart& part = UsePart(0);  // 16 capacity units
    const auto image = MakeImage(40000);
    EXPECT_EQ(dazodudu.Update_Firmware(0, host, part, image, 40000), 0);
    EXPECT_EQ(AddressesOf(io.CommandsWithCode(CMD_WRITE_BEGIN)), (Addresses{0}));
    // The same list as for a large part: a pass for the second slot adds no pauses.
    EXPECT_EQ(Pauses(), (Pauses_{500, 1000, 200, 200, 200, 500}));
}

// Three altered answers use up one chunk's limit, so attempt 0 ends in its comparison, before the
// second slot is written. Attempt 1 erases again with doubled waits, 5 x 150 x 2 = 1500. Two
// restarts result, one from the failed comparison and one at the end of the update.
TEST_F(UpdateFirmware, AFailedComparisonRestartsAndTheNextAttemptErasesAgain) {
    const FlashPart& part = UsePart(19);  // GD25Q40: split erase, wait factor 150
    const auto image = MakeImage(40000);
    io.Alter(IsRead(TARGET_SPI, 0x100), [](std::array<std::uint8_t, 8>& a) { a[0] ^= 0x80; }, 3);

    EXPECT_EQ(dazodudu.Update_Firmware(1, host, part, image, 40000), 0);

    EXPECT_EQ(AddressesOf(io.CommandsWithCode(CMD_SPI_ERASE)), (Addresses{0, 0x5000, 0, 0x5000}));
    EXPECT_EQ(Pauses(), (Pauses_{750, 750, 500, 1000, 500,        // attempt 0, ended by the restart before -6
                                 1500, 1500, 500, 1000,           // attempt 1
                                 200, 200, 200, 500}));           // protection and restart
    EXPECT_EQ(AddressesOf(io.CommandsWithCode(CMD_WRITE_BEGIN)), (Addresses{0, 0, 0x10000}));
    EXPECT_EQ(controller->restarts, 2);
    // The pacing value is 128 times the attempt number, and attempt 1 was the last.
    EXPECT_EQ(dazodudu.WritePacing(), 128u);
    EXPECT_EQ(LogLines(),
              (LogLines_{{"CDazodudu::Update_Firmware", " ucTargetNumber[1],Compare_Section Fail!!, ucRetry[0] "}}));
    EXPECT_TRUE(FlashHolds(0, image.data(), 40000));
}

// 0x18 is the 24 shown in the log text. Each attempt leaves two lines, the one from Write_Section
// first. The update still returns -5 although protection and restart succeed afterwards.
TEST_F(UpdateFirmware, ThreeFailedAttemptsStillProtectAndRestart) {
    const FlashPart& part = UsePart(5);
    const auto image = MakeImage(40000);
    io.Fail(FailAt::WaitReady, IsCodeAt(CMD_WRITE_DATA, 0x18), -5);

    EXPECT_EQ(dazodudu.Update_Firmware(2, host, part, image, 40000), -5);

    EXPECT_EQ(io.CommandsWithCode(CMD_SPI_ERASE).size(), 3u);
    EXPECT_EQ(Pauses(), (Pauses_{500, 1000, 500, 1000, 500, 1000, 200, 200, 200, 500}));
    EXPECT_EQ(controller->statusRegister, 0x1F);
    EXPECT_TRUE(EndsWithRestart());
    LogLines_ expected;
    for (int attempt = 0; attempt < 3; ++attempt) {
        expected.push_back({"CDazodudu::Write_Section", FormatEventText(" Write Section Failed , add = 24, dwLow=%x, dwHigh=%x\n",
                                                                        Word(image, 24), Word(image, 28))});
        expected.push_back({"CDazodudu::Update_Firmware",
                            FormatEventText(" ucTargetNumber[2], Write_Section Fail!!, ucRetry[%d] ", attempt)});
    }
    EXPECT_EQ(LogLines(), expected);
}

// Erase failures do not use the three attempts: a single command is sent. Both levels log, first
// the erase and then the update.
TEST_F(UpdateFirmware, AnEraseFailureReturnsAtOnceWithoutProtectionOrRestart) {
    const FlashPart& part = UsePart(5);
    const auto image = MakeImage(40000);
    io.Fail(FailAt::WriteCmd, IsCode(CMD_SPI_ERASE), -4);

    EXPECT_EQ(dazodudu.Update_Firmware(0, host, part, image, 40000), -4);

    EXPECT_EQ(io.Commands().size(), 1u);
    EXPECT_TRUE(Pauses().empty());
    EXPECT_EQ(Disables(), 0u);
    EXPECT_EQ(controller->statusRegister, 0x1F);  // untouched: still as identification left it
    EXPECT_EQ(LogLines(), (LogLines_{{"CDazodudu::Erase_SPIRom", " Erease SPI Sector Failed , sector_count = 10\n"},
                                     {"CDazodudu::Update_Firmware", " Erease SPI Sector Failed , dwSectorCount = 10\n"}}));
}

// The split erase logs nothing itself, so only the update's line appears, and its closing 500 is
// kept despite the failure.
TEST_F(UpdateFirmware, ASplitEraseFailureReturnsAfterTheEndWait) {
    const FlashPart& part = UsePart(19);
    const auto image = MakeImage(40000);
    io.Fail(FailAt::WaitReady, IsCodeAt(CMD_SPI_ERASE, 0x5000), -4);
    EXPECT_EQ(dazodudu.Update_Firmware(0, host, part, image, 40000), -4);
    EXPECT_EQ(Pauses(), (Pauses_{750, 500}));
    EXPECT_EQ(Disables(), 0u);
    EXPECT_EQ(LogLines(),
              (LogLines_{{"CDazodudu::Update_Firmware", " Erease SPI Sector Failed , dwSectorCount = 10\n"}}));
}

// The attempt itself has succeeded by now, which accounts for 500 and 1000; the 200 follows the
// opcode sent before the failing status write.
TEST_F(UpdateFirmware, AProtectionFailureIsReturnedWithoutRestart) {
    const FlashPart& part = UsePart(5);
    const auto image = MakeImage(40000);
    io.Fail(FailAt::WaitReady, IsCode(CMD_SPI_OPCODE_DATA), -7);
    EXPECT_EQ(dazodudu.Update_Firmware(0, host, part, image, 40000), -7);
    EXPECT_EQ(Disables(), 0u);
    EXPECT_EQ(Pauses(), (Pauses_{500, 1000, 200}));
}

// The opening value is 0x80 or 0xF0, depending on the pace byte, plus 0x80 for each earlier
// attempt: 0xF0, then 0xF0 + 0x80 = 0x170, then 0xF0 + 0x100 = 0x1F0. Failing the end command lets
// every attempt open its section first, so all three values are recorded.
TEST_F(UpdateFirmware, SstPacingGrowsWithTheAttempt) {
    struct Case {
        std::uint8_t pace;
        Addresses pacing;
    };
    for (const Case& c : {Case{0x02, {0x80, 0x100, 0x180}}, Case{0x00, {0xF0, 0x170, 0x1F0}}}) {
        ControllerRig rig;
        const FlashPart& part = FlashPartTable[48];  // SST25VF010A
        rig.controller->xdata[SPI_PACE_ADDR] = c.pace;
        rig.io.Fail(FailAt::WaitReady, IsCode(CMD_END), -5);  // every attempt fails
        const auto image = MakeImage(40000);
        EXPECT_EQ(rig.dazodudu.Update_Firmware(0, rig.host, part, image, 40000), -5);
        Addresses pacing;
        for (const auto& c2 : rig.io.CommandsWithCode(CMD_WRITE_BEGIN_PACED)) pacing.push_back(c2.dataLow);
        EXPECT_EQ(pacing, c.pacing);
        EXPECT_EQ(rig.dazodudu.WritePacing(), 256u);
    }
}

// With the full length, pass 1 would run from 65536 to 165536, past the buffer's end at 131072, so
// it is cut to 65536 bytes. It overlaps the image's tail, 65536 to 99999, and must write the same
// bytes there again before the zeros.
TEST_F(UpdateFirmware, LaterPassesStopAtTheEndOfTheImageBuffer) {
    const FlashPart& part = UsePart(7);  // MX25U8035: 4 KB sectors, 255 capacity units
    const auto image = MakeImage(100000);
    EXPECT_EQ(dazodudu.Update_Firmware(0, host, part, image, 100000), 0);
    // Pass 0 writes the image; pass 1 at 0x10000 writes up to the buffer's end; no second slot.
    EXPECT_EQ(AddressesOf(io.CommandsWithCode(CMD_WRITE_BEGIN)), (Addresses{0, 0x10000}));
    const auto ends = io.CommandsWithCode(CMD_END);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].address, 99992u);
    EXPECT_EQ(ends[1].address, 0x1FFF8u);
    EXPECT_EQ(ends[1].length, 8u);
    std::uint32_t highest = 0;
    for (const auto& c : io.Commands()) {
        // Erase commands are left out because their length counts sectors, so adding it to an
        // address would be meaningless.
        if (c.target == TARGET_SPI && c.code != CMD_SPI_ERASE) highest = std::max(highest, c.address + c.length);
    }
    EXPECT_EQ(highest, 0x20000u);
    EXPECT_TRUE(FlashHolds(0, image.data(), 100000));
    EXPECT_TRUE(FlashIsZero(100000, 0x20000 - 100000));
}

// A step of 512 KB lies beyond both the 128 KB flash and the buffer, so only address 0 is written.
// 40000 bytes need two 32 KB sectors, erased one per command.
TEST_F(UpdateFirmware, SecondSlotBeyondFlashAndBufferIsSkipped) {
    const FlashPart& part = UsePart(24);  // M25P10A: 32 KB sectors, 128 KB flash; step 512 KB
    const auto image = MakeImage(40000);
    EXPECT_EQ(dazodudu.Update_Firmware(0, host, part, image, 40000), 0);
    EXPECT_EQ(AddressesOf(io.CommandsWithCode(CMD_WRITE_BEGIN)), (Addresses{0}));
    EXPECT_EQ(AddressesOf(io.CommandsWithCode(CMD_SPI_ERASE)), (Addresses{0, 0x8000}));
    EXPECT_EQ(Pauses(), (Pauses_{110, 110, 500, 1000, 200, 200, 200, 500}));
}

TEST_F(UpdateFirmware, RefusesImagesThatDoNotFit) {
    struct Case {
        std::size_t row;
        std::size_t buffer;
        std::uint32_t length;
    };
    const FlashPart unknown = FlashPart::Unknown();
    // In turn: an image larger than the flash, one longer than its buffer, one shorter than a
    // single 8-byte command, and an unknown part. A row equal to kFlashPartCount lies outside the
    // table and selects that unknown part.
    for (const Case& c : {Case{0, kBufferSize, 70000}, Case{5, 1000, 2000}, Case{5, kBufferSize, 7},
                          Case{kFlashPartCount, kBufferSize, 40000}}) {
        ControllerRig rig;
        const std::vector<std::uint8_t> image(c.buffer, 0x11);
        const FlashPart& part = c.row < kFlashPartCount ? FlashPartTable[c.row] : unknown;
        EXPECT_EQ(rig.dazodudu.Update_Firmware(3, rig.host, part, image, c.length), result::kInvalidParameter);
        EXPECT_TRUE(rig.io.Commands().empty());
        const auto lines = rig.LogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, "CDazodudu::Update_Firmware");
        EXPECT_EQ(lines[0].second,
                  FormatEventText(" ucTargetNumber[3], image length %u does not fit (buffer %zu, flash %u)", c.length,
                                  c.buffer, part.FlashSize()));
    }
}

TEST_F(UpdateFirmware, VerifyComparesWithoutWriting) {
    const FlashPart& part = UsePart(5);
    const auto image = MakeImage(40000);
    std::copy_n(image.begin(), 40000, controller->flash.begin());
    EXPECT_EQ(dazodudu.Verify_Firmware(host, part, image, 40000), 0);
    EXPECT_EQ(io.CommandsWithCode(CMD_READ).size(), 5000u);
    EXPECT_EQ(io.Commands().size(), 5000u);  // reads only: no write, no protection change
    EXPECT_TRUE(Pauses().empty());

    // Changing the very last image byte shows that the comparison reaches the end. The mismatch
    // also restarts the controller, even though nothing was written.
    controller->flash[39999] ^= 0xFF;
    EXPECT_EQ(dazodudu.Verify_Firmware(host, part, image, 40000), result::kVerifyError);
    EXPECT_EQ(controller->restarts, 1);
}

}  // namespace
}  // namespace vlm::test
