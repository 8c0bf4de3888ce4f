/*
 * Checks the flash operations of dazodudu against a simulated controller: identifying the SPI
 * part, setting and lifting protection, erasing, writing a section, comparing it and reading it
 * back. The calls pass through io, which records mailbox commands and can fail or alter chosen
 * ones, while controller holds the ID answers, flash, xdata and status register. Tests compare the
 * recorded commands, pauses and log lines with exact lists, so order and count matter as much as
 * the result code. Records build up within a test, so loops over cases use a fresh rig or count
 * from a position noted beforehand.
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

constexpr std::size_t kBufferSize = 0x20000;

// A 131072-byte image buffer holding `length` image bytes, zeros after them.
std::vector<std::uint8_t> MakeImage(std::uint32_t length) {
    // The formula yields 1 to 253, so an image byte is never 0 like the padding; byte 0 is 7 % 253
    // + 1 = 8. The loop does not check its bound, so length must not exceed kBufferSize.
    std::vector<std::uint8_t> buffer(kBufferSize, 0);
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>((i * 31 + 7) % 253 + 1);
    return buffer;
}

std::vector<std::uint32_t> AddressesOf(const Commands& commands) {
    std::vector<std::uint32_t> addresses;
    for (const auto& c : commands) addresses.push_back(c.address);
    return addresses;
}

// The expected commands are spelled as numbers, not through the CMD_ constants, so the
// expectations do not move along when a constant changes. The fields are device, code, target,
// length, address and the two data words.
MailboxCommand Setting(std::uint32_t value) { return MailboxCommand{{2, 0, 0}, 0x1B, 0x10, 1, 0, value, 0}; }
// An ID read borrows the general fields: the address carries the row's extra byte count and the
// low data word its ID opcode, while length 3 covers the three ID bytes.
MailboxCommand IdRead(const FlashPart& row) {
    return MailboxCommand{{2, 0, 0}, 0x40, 0x20, 3, row.idExtraBytes, row.idOpcode, 0};
}
MailboxCommand Opcode(std::uint32_t opcode) { return MailboxCommand{{2, 0, 0}, 0x19, 0x10, 1, 0, opcode, 0}; }
// The opcode 0x01 sits in the low byte with the status above it, hence length 2: WriteStatus(0x1F)
// carries 0x1F01.
MailboxCommand WriteStatus(std::uint32_t status) {
    return MailboxCommand{{2, 0, 0}, 0x1C, 0x10, 2, 0, 0x01 | (status << 8), 0};
}
// For an erase the length field counts sectors, not bytes, and the data words carry the part's
// descriptor.
MailboxCommand Erase(const FlashPart& part, std::uint32_t sectors, std::uint32_t address) {
    return MailboxCommand{{2, 0, 0}, 0x30, 0x10, sectors, address, part.DescriptorLow(), part.DescriptorHigh()};
}

// ---- Identification ----

class IdentifyRow : public ControllerTest, public ::testing::WithParamInterface<int> {};

// Only this row's pair of opcode and extra bytes gets an answer, and the search must stop at this
// very row. Table order therefore matters: an earlier row with the same pair that accepted the
// same three bytes would be returned instead, and the later row's test would fail.
TEST_P(IdentifyRow, IsFoundThroughItsOwnOpcodeAndExtraBytes) {
    const auto index = static_cast<std::size_t>(GetParam());
    const FlashPart& row = FlashPartTable[index];
    const std::uint8_t third = row.jedecId[2] == 0xFF ? 0x5A : row.jedecId[2];  // "any" rows take any byte
    controller->idAnswers[{row.idOpcode, row.idExtraBytes}] = {row.jedecId[0], row.jedecId[1], third};

    EXPECT_EQ(dazodudu.Identify_SPIRom(host), row);

    Commands expected{Setting(0x80)};
    // Rows are tried in table order and a match ends the search, so finding row 3 takes four ID
    // reads, for rows 0 to 3.
    for (std::size_t i = 0; i <= index; ++i) expected.push_back(IdRead(FlashPartTable[i]));
    if (index == 2 || index == 3) expected.push_back(Setting(0x20));  // C2 22 10 and C2 22 11
    expected.push_back(Opcode(0x06));
    expected.push_back(WriteStatus(0x03));
    EXPECT_EQ(io.Commands(), expected);
    // One pause follows each of the two unprotecting commands; the settings and ID reads add none.
    EXPECT_EQ(Pauses(), (Pauses_{200, 200}));
    EXPECT_EQ(controller->statusRegister, 0x00) << "unprotected (bits 0 and 1 are not writable)";
}

INSTANTIATE_TEST_SUITE_P(EveryRow, IdentifyRow, ::testing::Range(0, static_cast<int>(kFlashPartCount)));

using Identify = ControllerTest;

// 0xFF is tried as well because the table uses that value to mark "any"; as an answer it must
// match like the other bytes.
TEST_F(Identify, AnyThirdByteMatchesTheWildcardRow) {
    for (std::uint8_t third : {std::uint8_t{0x00}, std::uint8_t{0x42}, std::uint8_t{0xFF}}) {
        controller->idAnswers[{0x15, 0}] = {0x1F, 0x65, third};
        EXPECT_EQ(dazodudu.Identify_SPIRom(host), FlashPartTable[33]);
    }
}

// The read count shows that the whole table was tried. Without a match the protection commands are
// not sent, and the miss itself is not logged.
TEST_F(Identify, AnAnswerMatchingNoRowGivesTheUnknownPartAndLeavesProtection) {
    controller->idAnswers[{0x9F, 0}] = {0xC2, 0x20, 0x99};
    EXPECT_EQ(dazodudu.Identify_SPIRom(host), FlashPart::Unknown());
    EXPECT_EQ(io.CommandsWithCode(CMD_READ).size(), kFlashPartCount);
    EXPECT_TRUE(io.CommandsWithCode(CMD_SPI_OPCODE).empty());
    EXPECT_TRUE(Pauses().empty());
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Identify, FailuresGiveTheUnknownPart) {
    controller->idAnswers[{0x9F, 0}] = {0xEF, 0x40, 0x13};  // row 14
    // The count of 1 makes this failure strike once, so the second search below gets past the
    // setting. The failed command is still in the record.
    io.Fail(FailAt::WriteCmd, IsCode(CMD_SPI_SETTING), -1, 1);
    EXPECT_EQ(dazodudu.Identify_SPIRom(host), FlashPart::Unknown());
    EXPECT_EQ(io.Commands(), (Commands{Setting(0x80)}));

    int reads = 0;
    // The predicate counts the reads itself and fails just the eleventh, which belongs to row 10.
    // The prepared answer is for row 14, so the search has to give up before it could reach a
    // match.
    io.Fail(FailAt::WaitReady, [&reads](const MailboxCommand& c) { return c.code == CMD_READ && ++reads == 11; }, -1);
    EXPECT_EQ(dazodudu.Identify_SPIRom(host), FlashPart::Unknown());
    EXPECT_EQ(io.CommandsWithCode(CMD_READ).size(), 11u);  // the search ends at the failed read
    EXPECT_TRUE(io.CommandsWithCode(CMD_SPI_OPCODE).empty());
}

// Matching on dataLow lets the first setting, 0x80, through and fails only the extra one. The part
// is known by then and is returned, but the unprotecting sequence is skipped, so the returned part
// alone does not show that protection was lifted.
TEST_F(Identify, AFailedExtraSettingReturnsThePartWithoutUnprotecting) {
    controller->idAnswers[{0x9F, 0}] = {0xC2, 0x22, 0x11};
    io.Fail(FailAt::WaitReady, [](const MailboxCommand& c) { return c.code == CMD_SPI_SETTING && c.dataLow == 0x20; },
            -1);
    EXPECT_EQ(dazodudu.Identify_SPIRom(host), FlashPartTable[3]);
    EXPECT_TRUE(io.CommandsWithCode(CMD_SPI_OPCODE).empty());
}

// ---- Protection ----

using Protect = ControllerTest;

TEST_F(Protect, SequencesAndWaits) {
    struct Case {
        bool protect;
        Commands commands;
        Pauses_ pauses;
        std::uint8_t status;
    };
    const Case cases[] = {
        {true, {Opcode(0x06), WriteStatus(0x1F), Opcode(0x04)}, {200, 200, 200}, 0x1C},
        {false, {Opcode(0x06), WriteStatus(0x03)}, {200, 200}, 0x00},
    };
    for (const Case& c : cases) {
        ControllerRig rig;
        // Starting from the opposite state makes the final register value prove that the write
        // arrived. Protecting writes 0x1F but leaves 0x1C, because bits 0 and 1 are not writable.
        rig.controller->statusRegister = c.protect ? 0x00 : 0x1C;
        EXPECT_EQ(rig.dazodudu.Protect_SPIRom(rig.host, c.protect), 0);
        EXPECT_EQ(rig.io.Commands(), c.commands);
        EXPECT_EQ(rig.Pauses(), c.pauses);
        EXPECT_EQ(rig.controller->statusRegister, c.status);
    }
}

// Each protecting step fails in turn while its completion is awaited. The failed command is
// recorded but gets no pause, and no later step is sent: failing the status write gives two
// commands and only the pause after opcode 0x06. The count of 1 keeps a failure from reaching the
// next case.
TEST_F(Protect, AFailingStepIsReturnedAtOnce) {
    struct Case {
        FakeControllerIo::Match failing;
        std::size_t commands;
        Pauses_ pauses;
    };
    const Case cases[] = {
        {[](const MailboxCommand& c) { return c.code == CMD_SPI_OPCODE && c.dataLow == 0x06; }, 1, {}},
        {IsCode(CMD_SPI_OPCODE_DATA), 2, {200}},
        {[](const MailboxCommand& c) { return c.code == CMD_SPI_OPCODE && c.dataLow == 0x04; }, 3, {200, 200}},
    };
    for (const Case& c : cases) {
        clock.manual.ClearPauses();
        const std::size_t before = io.Commands().size();
        io.Fail(FailAt::WaitReady, c.failing, -3, 1);
        EXPECT_EQ(dazodudu.Protect_SPIRom(host, true), -3);
        EXPECT_EQ(io.Commands().size() - before, c.commands);
        EXPECT_EQ(Pauses(), c.pauses);
    }
}

// ---- Erase ----

using EraseTest = ControllerTest;

// The length is rounded up to whole sectors: 40000 bytes make 10 sectors of 4 KB, so a C8 40 part
// gets two commands of 5, the second at 5 x 0x1000 = 0x5000. A single sector still gets a command
// of 1. With 5 sectors the half is 2, so a third command at 0x4000 is needed, and it reaches one
// sector beyond the length. Row 19 waits 5 x 150 x 1 = 750 after each command on attempt 0, and
// 1500 on attempt 1.
TEST_F(EraseTest, SplitsAndWaitsByPart) {
    struct Case {
        std::size_t row;
        std::uint32_t length, attempt;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> commands;  // sectors, address
        // The 500 closing each list is the wait after the whole erase; it does not grow with the
        // attempt.
        Pauses_ pauses;
    };
    const Case cases[] = {
        // C8 40 parts, 4 KB sectors: halves of the sector count, 5 x waitFactor x (attempt + 1) after each.
        {19, 40000, 0, {{5, 0}, {5, 0x5000}}, {750, 750, 500}},
        {19, 40960, 1, {{5, 0}, {5, 0x5000}}, {1500, 1500, 500}},
        {20, 40000, 2, {{5, 0}, {5, 0x5000}}, {3750, 3750, 500}},
        {19, 4096, 0, {{1, 0}}, {750, 500}},
        {19, 5 * 4096, 0, {{2, 0}, {2, 0x2000}, {2, 0x4000}}, {750, 750, 750, 500}},
        {19, 7 * 4096, 0, {{3, 0}, {3, 0x3000}, {3, 0x6000}}, {750, 750, 750, 500}},
        // 20 20 parts with 32 KB and 16 KB sectors.
        {23, 40000, 0, {{1, 0}, {1, 0x8000}}, {110, 110, 500}},
        {49, 40000, 0, {{1, 0}, {1, 0x4000}, {1, 0x8000}}, {100, 100, 100, 500}},
        // Every other part: one command for all sectors.
        {0, 40000, 0, {{10, 0}}, {500}},
        {25, 40000, 2, {{1, 0}}, {500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const FlashPart& part = FlashPartTable[c.row];
        clock.manual.ClearPauses();
        const std::size_t before = io.Commands().size();
        EXPECT_EQ(dazodudu.Erase_SPIRom(host, part, c.length, c.attempt), 0);
        Commands expected;
        for (auto [sectors, address] : c.commands) expected.push_back(Erase(part, sectors, address));
        EXPECT_EQ(Commands(io.Commands().begin() + static_cast<std::ptrdiff_t>(before), io.Commands().end()), expected);
        EXPECT_EQ(Pauses(), c.pauses);
    }
    EXPECT_TRUE(LogLines().empty());
}

// Here the descriptor words are spelled out as numbers. The other erase tests build them with
// DescriptorLow and DescriptorHigh, so a changed byte layout would pass unnoticed there.
TEST_F(EraseTest, DescriptorCarriesTheFirstNineBytes) {
    dazodudu.Erase_SPIRom(host, FlashPartTable[19], 4096, 0);
    EXPECT_EQ(io.Commands().front(), Command(0x30, 0x10, 1, 0, 0x0160009F, 0xC8962080));
}

// The failed second command gets no wait of its own, yet the closing 500 is kept and nothing is
// logged. The single-command path differs on both points, as the next test shows.
TEST_F(EraseTest, SplitEraseStopsAtAFailureAndStillWaitsAtTheEnd) {
    io.Fail(FailAt::WaitReady, IsCodeAt(CMD_SPI_ERASE, 0x5000), -4);
    EXPECT_EQ(dazodudu.Erase_SPIRom(host, FlashPartTable[19], 40000, 0), -4);
    EXPECT_EQ(io.Commands().size(), 2u);
    EXPECT_EQ(Pauses(), (Pauses_{750, 500}));
    EXPECT_TRUE(LogLines().empty());
}

// The log text is compared to the letter, spelling included, so a change to the message has to be
// made here too.
TEST_F(EraseTest, SingleEraseFailureIsLoggedAndReturnedAtOnce) {
    io.Fail(FailAt::WriteCmd, IsCode(CMD_SPI_ERASE), -4);
    EXPECT_EQ(dazodudu.Erase_SPIRom(host, FlashPartTable[0], 40000, 0), -4);
    EXPECT_TRUE(Pauses().empty());
    EXPECT_EQ(LogLines(),
              (LogLines_{{"CDazodudu::Erase_SPIRom", " Erease SPI Sector Failed , sector_count = 10\n"}}));
}

// ---- Write_Section ----

using WriteSection = ControllerTest;

// The begin command carries only the address, each data command 8 bytes, and the end command what
// is left. So 20 bytes go out as 8 + 8 + 4, and 16 as 8 + 8 with the last 8 in the end command. A
// section of exactly 8 still sends a data command first, which leaves an end command of length 0
// at 0x28. Bytes are packed lowest first: 01 02 03 04 becomes 0x04030201.
TEST_F(WriteSection, EightByteCommandsThenTheZeroPaddedEnd) {
    std::vector<std::uint8_t> image(64, 0);
    for (std::uint8_t i = 0; i < 64; ++i) image[i] = static_cast<std::uint8_t>(i + 1);
    controller->statusRegister = 0x00;  // unprotected, as identification leaves it
    struct Case {
        // The offset serves both as position in the image and as flash address: the section at
        // 0x20 starts with image[0x20], which is 0x21.
        std::uint32_t offset, length;
        Commands commands;
    };
    const Case cases[] = {
        {0, 20, {Command(0x11, 0x10, 0, 0, 0, 0), Command(0x1E, 0x10, 8, 0, 0x04030201, 0x08070605),
                 Command(0x1E, 0x10, 8, 8, 0x0C0B0A09, 0x100F0E0D), Command(0x1F, 0x10, 4, 16, 0x14131211, 0)}},
        {0, 16, {Command(0x11, 0x10, 0, 0, 0, 0), Command(0x1E, 0x10, 8, 0, 0x04030201, 0x08070605),
                 Command(0x1F, 0x10, 8, 8, 0x0C0B0A09, 0x100F0E0D)}},
        {0x20, 8, {Command(0x11, 0x10, 0, 0x20, 0, 0), Command(0x1E, 0x10, 8, 0x20, 0x24232221, 0x28272625),
                   Command(0x1F, 0x10, 0, 0x28, 0, 0)}},
    };
    for (const Case& c : cases) {
        const std::size_t before = io.Commands().size();
        EXPECT_EQ(dazodudu.Write_Section(host, FlashPartTable[0], image, c.offset, c.length), 0);
        EXPECT_EQ(Commands(io.Commands().begin() + static_cast<std::ptrdiff_t>(before), io.Commands().end()),
                  c.commands);
    }
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 20, controller->flash.begin()));
}

// For this part a byte is first read from xdata at 0xF341, and the section then opens with code
// 0x1D instead of 0x11. The value it carries depends on that byte: 0x02 gives 0x80, 0xFD gives
// 0xF0.
TEST_F(WriteSection, SstPartsOpenWithAPacingValue) {
    std::vector<std::uint8_t> image(128, 0xA5);
    for (std::uint8_t pace : {std::uint8_t{0x02}, std::uint8_t{0xFD}}) {
        controller->xdata[SPI_PACE_ADDR] = pace;
        const std::size_t before = io.Commands().size();
        EXPECT_EQ(dazodudu.Write_Section(host, FlashPartTable[47], image, 0x40, 16), 0);
        EXPECT_EQ(io.Commands()[before], Command(0x40, 0x04, 1, 0xF341, 0, 0));
        EXPECT_EQ(io.Commands()[before + 1], Command(0x1D, 0x10, 0, 0x40, pace == 0x02 ? 0x80u : 0xF0u, 0));
    }
}

// A failed begin is returned without a log line, while data and end failures have separate texts.
// The address is printed in decimal and the words in hex without leading zeros, so 0x0C0B0A09
// appears as c0b0a09. The command counts include the failed one: begin, data at 0 and data at 8
// make 3.
TEST_F(WriteSection, FailuresAreLoggedWithPositionAndData) {
    std::vector<std::uint8_t> image(64, 0);
    for (std::uint8_t i = 0; i < 64; ++i) image[i] = static_cast<std::uint8_t>(i + 1);
    struct Case {
        FakeControllerIo::Match failing;
        LogLines_ lines;
        std::size_t commands;
    };
    const Case cases[] = {
        {IsCode(CMD_WRITE_BEGIN), {}, 1},
        {IsCodeAt(CMD_WRITE_DATA, 8),
         {{"CDazodudu::Write_Section", " Write Section Failed , add = 8, dwLow=c0b0a09, dwHigh=100f0e0d\n"}},
         3},
        {IsCode(CMD_END),
         {{"CDazodudu::Write_Section", " Write Section (CMD_END) failed!! , add = 16, dwLow=14131211, dwHigh=0\n"}},
         4},
    };
    for (const Case& c : cases) {
        sink->Clear();
        const std::size_t before = io.Commands().size();
        io.Fail(FailAt::WaitReady, c.failing, -6, 1);
        EXPECT_EQ(dazodudu.Write_Section(host, FlashPartTable[0], image, 0, 20), -6);
        EXPECT_EQ(io.Commands().size() - before, c.commands);
        EXPECT_EQ(LogLines(), c.lines);
    }
}

// 60 + 8 = 68 runs past the 64-byte image, and 7 is less than the first data command needs. Both
// are refused before a command goes out.
TEST_F(WriteSection, RefusesSectionsOutsideTheImageOrShorterThanOneCommand) {
    std::vector<std::uint8_t> image(64, 0);
    EXPECT_EQ(dazodudu.Write_Section(host, FlashPartTable[0], image, 60, 8), result::kInvalidParameter);
    EXPECT_EQ(dazodudu.Write_Section(host, FlashPartTable[0], image, 0, 7), result::kInvalidParameter);
    EXPECT_TRUE(io.Commands().empty());
}

// ---- Compare_Section and Read_SPIRom ----

// A controller whose flash holds the first 20 bytes of the image.
struct ReadBackRig : ControllerRig {
    ReadBackRig() : image(MakeImage(20)) { std::copy_n(image.begin(), 20, controller->flash.begin()); }
    std::vector<std::uint32_t> ReadAddresses() const { return AddressesOf(io.CommandsWithCode(CMD_READ)); }
    std::size_t Restarts() const { return static_cast<std::size_t>(controller->restarts); }
    // Flipping one bit guarantees a difference from the image, whatever the byte holds.
    static void Flip(std::array<std::uint8_t, 8>& answer) { answer[1] ^= 0x01; }

    std::vector<std::uint8_t> image;
};
// Inheriting the rig gives the tests its helpers directly, while the plain struct can still be
// built afresh inside a loop.
class ReadBack : public ::testing::Test, public ReadBackRig {};

TEST_F(ReadBack, CompareReadsEightBytesAtATime) {
    EXPECT_EQ(dazodudu.Compare_Section(host, image, 0, 20), 0);
    EXPECT_EQ(io.CommandsWithCode(CMD_READ),
              (Commands{Command(0x40, 0x10, 8, 0, 0, 0), Command(0x40, 0x10, 8, 8, 0, 0), Command(0x40, 0x10, 4, 16, 0, 0)}));
    // An empty section succeeds without a read, so the total stays at 3.
    EXPECT_EQ(dazodudu.Compare_Section(host, image, 0, 0), 0);
    EXPECT_EQ(io.CommandsWithCode(CMD_READ).size(), 3u);
}

// Two altered answers cost two rereads, after which the comparison moves on to 16; a third
// mismatch ends it with address 16 unread. Each case gets its own rig because reads and restarts
// add up.
TEST_F(ReadBack, CompareRereadsMismatchesAndFailsOnTheThird) {
    struct Case {
        int mismatches;
        int result;
        std::vector<std::uint32_t> reads;
    };
    const Case cases[] = {
        {1, 0, {0, 8, 8, 16}},
        {2, 0, {0, 8, 8, 8, 16}},
        {3, result::kVerifyError, {0, 8, 8, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mismatches);
        ReadBackRig fresh;
        fresh.io.Alter(IsRead(TARGET_SPI, 8), Flip, c.mismatches);
        EXPECT_EQ(fresh.dazodudu.Compare_Section(fresh.host, fresh.image, 0, 20), c.result);
        EXPECT_EQ(fresh.ReadAddresses(), c.reads);
        EXPECT_EQ(fresh.Restarts(), c.result == 0 ? 0u : 1u);  // the firmware is restarted before -6
        EXPECT_TRUE(fresh.LogLines().empty());
    }
}

// Four mismatches in total exceed the limit, but no chunk has more than two, so the comparison
// passes.
TEST_F(ReadBack, MismatchCountStartsAgainForEveryChunk) {
    io.Alter(IsRead(TARGET_SPI, 0), Flip, 2);
    io.Alter(IsRead(TARGET_SPI, 8), Flip, 2);
    EXPECT_EQ(dazodudu.Compare_Section(host, image, 0, 20), 0);
    EXPECT_EQ(ReadAddresses(), (std::vector<std::uint32_t>{0, 0, 0, 8, 8, 8, 16}));
}

// Failed reads are logged for each try, unlike mismatches. Two failures leave the third and last
// try to succeed.
TEST_F(ReadBack, CompareRetriesFailedReads) {
    io.Fail(FailAt::WaitReady, IsRead(TARGET_SPI, 8), -1, 2);
    EXPECT_EQ(dazodudu.Compare_Section(host, image, 0, 20), 0);
    EXPECT_EQ(ReadAddresses(), (std::vector<std::uint32_t>{0, 8, 8, 8, 16}));
    EXPECT_EQ(LogLines(), (LogLines_{{"CDazodudu::Compare_Section", " Read_Memory Fail, retry[0]\n"},
                                     {"CDazodudu::Compare_Section", " Read_Memory Fail, retry[1]\n"}}));
}

TEST_F(ReadBack, CompareFailsWhenAChunkCannotBeReadEvenWhereTheImageHoldsZeros) {
    // Zero image bytes must not be "verified" by an unread, zeroed buffer.
    const std::vector<std::uint8_t> zeros(kBufferSize, 0);
    std::fill_n(controller->flash.begin(), 20, std::uint8_t{0});
    io.Fail(FailAt::WaitReady, IsRead(TARGET_SPI, 8), -1);
    // The code of the failed read comes back, not kVerifyError, and this path does not restart the
    // controller.
    EXPECT_EQ(dazodudu.Compare_Section(host, zeros, 0, 20), -1);
    EXPECT_EQ(ReadAddresses(), (std::vector<std::uint32_t>{0, 8, 8, 8}));
    EXPECT_EQ(LogLines(), (LogLines_{{"CDazodudu::Compare_Section", " Read_Memory Fail, retry[0]\n"},
                                     {"CDazodudu::Compare_Section", " Read_Memory Fail, retry[1]\n"},
                                     {"CDazodudu::Compare_Section", " Read_Memory Fail, retry[2]\n"}}));
    EXPECT_EQ(Restarts(), 0u);
}

TEST_F(ReadBack, CompareRefusesASectionOutsideTheImage) {
    // 8 + 9 = 17 is one byte past the 16-byte view.
    EXPECT_EQ(dazodudu.Compare_Section(host, std::span(image).first(16), 8, 9), result::kInvalidParameter);
    EXPECT_TRUE(io.Commands().empty());
}

TEST_F(ReadBack, ReadSpiRomCopiesTheFlash) {
    std::vector<std::uint8_t> copy;
    EXPECT_EQ(dazodudu.Read_SPIRom(host, 20, copy), 0);
    EXPECT_EQ(copy, std::vector<std::uint8_t>(image.begin(), image.begin() + 20));
    EXPECT_EQ(io.CommandsWithCode(CMD_READ),
              (Commands{Command(0x40, 0x10, 8, 0, 0, 0), Command(0x40, 0x10, 8, 8, 0, 0), Command(0x40, 0x10, 4, 16, 0, 0)}));
    // The vector still holds the 20 bytes of the first call, so a zero length has to empty it.
    EXPECT_EQ(dazodudu.Read_SPIRom(host, 0, copy), 0);
    EXPECT_TRUE(copy.empty());
}

TEST_F(ReadBack, ReadSpiRomRetriesAndFailsWhenAChunkCannotBeRead) {
    io.Fail(FailAt::WriteCmd, IsRead(TARGET_SPI, 0), -1, 1);
    std::vector<std::uint8_t> copy;
    EXPECT_EQ(dazodudu.Read_SPIRom(host, 20, copy), 0);
    EXPECT_EQ(copy, std::vector<std::uint8_t>(image.begin(), image.begin() + 20));
    EXPECT_EQ(LogLines(), (LogLines_{{"CDazodudu::Read_SPIRom", " Read_Memory Fail, retry[0]\n"}}));

    sink->Clear();
    // Without a count the failure lasts, so all three tries at address 8 fail. The chunk at 0 was
    // read by then, but even those bytes must not reach the caller's vector.
    io.Fail(FailAt::WaitReady, IsRead(TARGET_SPI, 8), -9);
    const std::vector<std::uint8_t> before{1, 2, 3};
    copy = before;
    EXPECT_EQ(dazodudu.Read_SPIRom(host, 20, copy), -9);
    EXPECT_EQ(copy, before);  // no zeros stand in for flash that was not read
    EXPECT_EQ(AddressesOf(io.CommandsWithCode(CMD_READ)).back(), 8u);  // reading stops there
    EXPECT_EQ(LogLines(), (LogLines_{{"CDazodudu::Read_SPIRom", " Read_Memory Fail, retry[0]\n"},
                                     {"CDazodudu::Read_SPIRom", " Read_Memory Fail, retry[1]\n"},
                                     {"CDazodudu::Read_SPIRom", " Read_Memory Fail, retry[2]\n"}}));
}

}  // namespace
}  // namespace vlm::test
