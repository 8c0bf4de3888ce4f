/*
 * Drives emulated controllers through configuration space and their mailbox, and checks the status
 * each command ends with and what it leaves in flash, data memory and the running version.
 * Commands go from a RawMailbox over the board's bus to the controller at one PCI address, while
 * the controller object shows what the mailbox does not, such as the flash's status register,
 * command counts and restarts. Most tests use the fixture's board, whose bus is open from the
 * start; tables that need an untouched flash for each row build a board of their own and must open
 * its bus themselves. Flash contents take effect as running version and subsystem IDs only at
 * power-on or after a restart.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "emulator/EmulatorTestSupport.h"
#include "image/ImageBuilder.h"

namespace vlm::emulator {
namespace {

using test::ControllerConfig;
using test::FlashWithVersion;
using test::RawMailbox;
using Bytes = std::vector<std::uint8_t>;

constexpr PciAddress kHost{3, 0, 0};
constexpr std::uint8_t kDone = mailbox::kStatusWriteDone;
constexpr std::uint8_t kReady = mailbox::kStatusReadReady;
constexpr std::uint8_t kError = mailbox::kStatusError;
constexpr std::uint8_t kBusy = mailbox::kStatusBusy;

class EmulatedControllerTest : public ::testing::Test {
protected:
    // The bus reaches the functions only while the driver is loaded.
    EmulatedControllerTest() { board_.Bus().Open(); }
    // Controllers are added by the tests and not by the constructor, because flash, IDs and data
    // memory are taken from the configuration at that moment.
    EmulatedVlmController& Add(EmulatedControllerConfig config) { return board_.AddController(std::move(config)); }
    EmulatedVlmController& AddDefault() { return Add(ControllerConfig(kHost)); }
    RawMailbox Mailbox(PciAddress address = kHost) { return RawMailbox(board_.Bus(), address); }

    // Mailboxes made by the fixture work on this board's bus, so several of them for one address
    // share the same controller state.
    EmulatedBoard board_;
};

TEST_F(EmulatedControllerTest, IdentityHeaderIsReadOnlyAndAbsentFunctionsReadAllOnes) {
    EmulatedControllerConfig config = ControllerConfig(kHost);
    config.deviceId = 0x3181;
    config.subsystemVendorId = 0x1234;
    config.subsystemId = 0xABCD;
    Add(config);
    // A function without a mailbox controller behind it, to show that the bus answers for other
    // devices by their own identity.
    board_.AddFunction(PciAddress{0, 2, 0}, PciIdentity{.vendorId = 0x8086, .deviceId = 0x1234, .revision = 1, .classCode = 0x030000});
    EmulatedPciBus& bus = board_.Bus();

    EXPECT_EQ(bus.ReadDword(kHost, 0x00), 0x31817E4Du);
    EXPECT_EQ(bus.ReadDword(kHost, 0x08), 0x0C033000u) << "class 0C0330, revision 0";
    EXPECT_EQ(bus.ReadDword(kHost, 0x2C), 0xABCD1234u);
    // One dword and one byte write, both with a value that differs from what is there, so a write
    // that got through would change the reads below.
    bus.WriteDword(kHost, 0x00, 0);
    bus.WriteByte(kHost, 0x2C, 0);
    EXPECT_EQ(bus.ReadDword(kHost, 0x00), 0x31817E4Du);
    EXPECT_EQ(bus.ReadDword(kHost, 0x2C), 0xABCD1234u);
    // The IDs are stored low byte first: 0x34 is the lower half of 0x1234.
    EXPECT_EQ(board_.Controller(kHost)->Xdata(xdata::kSvid), 0x34) << "data memory follows the header's ids";

    EXPECT_EQ(bus.ReadDword(PciAddress{0, 2, 0}, 0), 0x12348086u);
    // Offset 0x0B is the top byte of the dword at 0x08, where the class code fills the upper 24
    // bits; for 0x030000 that is 0x03.
    EXPECT_EQ(bus.ReadByte(PciAddress{0, 2, 0}, 0x0B), 0x03);
    EXPECT_EQ(bus.ReadDword(PciAddress{7, 1, 0}, 0), 0xFFFFFFFFu);
    EXPECT_EQ(bus.ReadByte(PciAddress{7, 1, 0}, 0xD4), 0xFF);
    EXPECT_EQ(bus.ReadDword(kHost, 0x02), 0xFFFFFFFFu) << "unaligned dword";

    // Byte and dword reads count as one access each, and a read of an absent function is counted
    // too: 2 for the controller plus 1 for 7:1.0 gives 3.
    bus.ResetAccessCounts();
    bus.ReadDword(kHost, 0);
    bus.ReadByte(kHost, 0);
    bus.ReadDword(PciAddress{7, 1, 0}, 0);
    EXPECT_EQ(bus.AccessCount(kHost), 2u);
    EXPECT_EQ(bus.AccessCount(PciAddress{7, 1, 0}), 1u);
    EXPECT_EQ(bus.TotalAccessCount(), 3u);
}

TEST_F(EmulatedControllerTest, DriverOpenFailsOnlyWhenAsked) {
    // The fixture has opened the bus already, so this also shows that opening it again succeeds.
    // FailOpen then makes Open fail even though it worked before.
    EXPECT_TRUE(board_.Bus().Open());
    EXPECT_EQ(board_.Bus().LastError(), "");
    board_.Bus().FailOpen("");
    EXPECT_FALSE(board_.Bus().Open());
    EXPECT_NE(board_.Bus().LastError().find("does not load"), std::string::npos);
}

// Every command with well-formed and malformed fields: the status it ends with.
TEST_F(EmulatedControllerTest, CommandsEndWithTheirStatus) {
    using namespace command;
    // The fields follow the parameters of RawMailbox::Send. What dataLow means depends on the
    // command: a flash opcode, a setting, a pacing or the byte to write.
    struct Case {
        const char* what;
        std::uint8_t code, target;
        std::uint16_t length;
        std::uint32_t address, dataLow;
        std::uint8_t status;
    };
    // The order of the rows matters because they all run on one controller. The write data and end
    // rows must come before the first begin, while no sequence is open, or they would not test
    // that refusal. The range rows step just over the 64 KiB address space: 8 bytes from 0xFFFC
    // would end at 0x10004, and 2 bytes from 0xFFFF at 0x10001.
    const Case cases[] = {
        {"read xdata", kRead, kTargetXdata, 8, 0xF38C, 0, kReady},
        {"read code", kRead, kTargetCode, 6, 0x80, 0, kReady},
        {"read flash", kRead, kTargetSpi, 8, 0x100, 0, kReady},
        {"read id", kRead, kTargetSpiId, 3, 0, 0x9F, kReady},
        {"read of nothing", kRead, kTargetXdata, 0, 0xF38C, 0, kError},
        {"read of 9 bytes", kRead, kTargetXdata, 9, 0xF38C, 0, kError},
        {"read past data memory", kRead, kTargetXdata, 8, 0xFFFC, 0, kError},
        {"read past program memory", kRead, kTargetCode, 2, 0xFFFF, 0, kError},
        {"read of an unknown target", kRead, 0x02, 1, 0, 0, kError},
        {"id with 5 extra bytes", kRead, kTargetSpiId, 3, 5, 0x9F, kError},
        {"write xdata", kWrite, kTargetXdata, 1, 0xF3B4, 4, kDone},
        {"write to flash target", kWrite, kTargetSpi, 1, 0, 4, kError},
        {"write of 9 bytes", kWrite, kTargetXdata, 9, 0xF3B4, 4, kError},
        {"setting 0x80", kSpiSetting, kTargetSpi, 1, 0, 0x80, kDone},
        {"setting 0x20", kSpiSetting, kTargetSpi, 1, 0, 0x20, kDone},
        {"setting 0x40", kSpiSetting, kTargetSpi, 1, 0, 0x40, kError},
        {"setting on xdata target", kSpiSetting, kTargetXdata, 1, 0, 0x80, kError},
        {"write enable", kSpiOpcode, kTargetSpi, 1, 0, 0x06, kDone},
        {"opcode of length 2", kSpiOpcode, kTargetSpi, 2, 0, 0x06, kError},
        {"write status", kSpiOpcodeData, kTargetSpi, 2, 0, 0x0301, kDone},
        {"opcode data of length 1", kSpiOpcodeData, kTargetSpi, 1, 0, 0x01, kError},
        {"erase without sector units", kSpiErase, kTargetSpi, 1, 0, 0x0060009F, kError},
        {"write data outside a sequence", kWriteData, kTargetSpi, 8, 0, 0, kError},
        {"end outside a sequence", kEnd, kTargetSpi, 4, 0, 0, kError},
        {"begin", kWriteBegin, kTargetSpi, 0, 0, 0, kDone},
        {"begin with a length", kWriteBegin, kTargetSpi, 8, 0, 0, kError},
        {"paced begin", kWriteBeginPaced, kTargetSpi, 0, 0, 0xF0, kDone},
        {"unknown code", 0x55, kTargetSpi, 0, 0, 0, kError},
    };
    AddDefault();
    for (const auto& c : cases) {
        RawMailbox box = Mailbox();
        EXPECT_EQ(box.Send(c.code, c.target, c.length, c.address, c.dataLow), c.status) << c.what;
    }
    // Refused commands are counted as well: four reads succeed and six fail, which makes 10.
    // Settings and pacings are recorded only when accepted, so 0x40 and the setting on the xdata
    // target are missing, and the plain begin adds no pacing.
    EXPECT_EQ(board_.Controller(kHost)->CommandCount(command::kRead), 10u);
    EXPECT_EQ(board_.Controller(kHost)->SpiSettings(), (Bytes{0x80, 0x20}));
    EXPECT_EQ(board_.Controller(kHost)->WritePacings(), (std::vector<std::uint32_t>{0xF0}));
}

TEST_F(EmulatedControllerTest, ReadAnswersGoToAnswerRegistersAndDataBytesUntilAcknowledged) {
    EmulatedControllerConfig config = ControllerConfig(kHost);
    config.xdata[0xF830] = {0x11, 0x22, 0x33};
    Add(config);
    EmulatedPciBus& bus = board_.Bus();
    RawMailbox box = Mailbox();

    // Sets the acknowledgement first; without this the 0 read after the answer would prove
    // nothing.
    bus.WriteByte(kHost, mailbox::kAck, 1);
    ASSERT_EQ(box.Send(command::kRead, command::kTargetXdata, 8, 0xF38C), kReady);
    // The eight bytes from 0xF38C are split over two registers, low byte first. The upper one
    // therefore starts at 0xF390 and holds the vendor ID in its lower half and the subsystem ID in
    // its upper half.
    EXPECT_EQ(bus.ReadDword(kHost, mailbox::kAnswerLow), 0x00000030u) << "chip type 0x30 by default";
    EXPECT_EQ(bus.ReadDword(kHost, mailbox::kAnswerHigh), 0x31827E4Du) << "SVID 7E4D, SSID 3182";
    EXPECT_EQ(bus.ReadByte(kHost, mailbox::kAck), 0) << "a new answer resets the acknowledgement";

    // A short answer straight after a full one: the four bytes left in the upper register by the
    // previous read must not survive.
    ASSERT_EQ(box.Read(command::kTargetXdata, 3, 0xF830), (Bytes{0x11, 0x22, 0x33}));
    EXPECT_EQ(bus.ReadByte(kHost, mailbox::kData + 3), 0) << "rest of the data bytes cleared";
    EXPECT_EQ(bus.ReadDword(kHost, mailbox::kAnswerHigh), 0u);
    EXPECT_EQ(box.Status(), kReady) << "reading never changes the status";
    bus.WriteByte(kHost, mailbox::kAck, 1);
    EXPECT_EQ(box.Status(), 0) << "acknowledged";
    bus.WriteByte(kHost, mailbox::kStatus, kError);
    EXPECT_EQ(box.Status(), 0) << "the status is the firmware's";
}

TEST_F(EmulatedControllerTest, WritesToDataMemoryAreReadBack) {
    AddDefault();
    RawMailbox box = Mailbox();
    ASSERT_EQ(box.WriteXdata(0xF3B4, {0xFB}), kDone);
    EXPECT_EQ(box.Read(command::kTargetXdata, 1, 0xF3B4), (Bytes{0xFB}));
    // Eight bytes is the longest write a single command takes; nine end in an error.
    ASSERT_EQ(box.WriteXdata(0xF400, {1, 2, 3, 4, 5, 6, 7, 8}), kDone);
    EXPECT_EQ(box.Read(command::kTargetXdata, 8, 0xF400), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Each part answers its identification on its own opcode and dummy-byte path
// only; the other paths of the table read 0xFF.
TEST_F(EmulatedControllerTest, EveryPartIdentifiesOnlyOnItsOwnPath) {
    // A set, because several parts may share a path. Each part is then asked on every path that
    // occurs in the table, not only on its own.
    std::set<std::pair<std::uint8_t, std::uint8_t>> paths;
    for (const auto& part : EmulatedFlashParts()) paths.emplace(part.idOpcode, part.idExtraBytes);
    ASSERT_EQ(paths.size(), 5u) << "9F/0, 9F/3, 15/0, 90/3, AB/3";

    std::uint8_t bus = 0;
    for (const auto& part : EmulatedFlashParts()) {
        EmulatedControllerConfig config;
        // Each part gets its own bus number, so the controllers sit side by side on one board and
        // must not answer for each other.
        config.address = PciAddress{++bus, 0, 0};
        config.part = &part;
        std::array<std::uint8_t, 3> id = part.jedec;
        // The table leaves the third ID byte of some parts open. A fixed 0x42 stands in for it so
        // that the expected answer is definite.
        if (id[2] == kAnyThirdIdByte) id[2] = 0x42;
        config.idBytes = id;
        Add(config);
        RawMailbox box = Mailbox(config.address);
        for (const auto& [opcode, extra] : paths) {
            Bytes expected = (opcode == part.idOpcode && extra == part.idExtraBytes) ? Bytes(id.begin(), id.end())
                                                                                     : Bytes{0xFF, 0xFF, 0xFF};
            EXPECT_EQ(box.Identify(opcode, extra), expected) << part.name << " asked with " << int(opcode) << "/"
                                                             << int(extra);
        }
    }
}

TEST_F(EmulatedControllerTest, BlockProtectionNeedsTheLatchAndStopsEraseAndProgram) {
    EmulatedControllerConfig config = ControllerConfig(kHost);
    config.flash = Bytes(8192, 0xA5);
    EmulatedVlmController& controller = Add(config);
    RawMailbox box = Mailbox();

    // The command ends as done although the register ignores the value, so only the register
    // itself tells whether the write took effect.
    ASSERT_EQ(box.WriteStatusRegister(0x1F), kDone);
    EXPECT_EQ(controller.FlashStatus(), 0x00) << "ignored without the write-enable latch";
    box.SpiOpcode(0x06);
    EXPECT_EQ(controller.FlashStatus(), 0x02);
    // 0x1F is 0001 1111 in binary. Bits 2 to 4 are stored, which gives 0x1C; bit 1 is the latch,
    // and the write uses it up, so another status write needs a new write enable.
    box.WriteStatusRegister(0x1F);
    EXPECT_EQ(controller.FlashStatus(), 0x1C) << "block-protect bits set, latch cleared, bits 0-1 not writable";

    ASSERT_EQ(box.Erase(0, 1, 1), kDone) << "the flash does not report protection";
    ASSERT_EQ(box.Program(0x10, {0x00, 0x00}), kDone);
    // Reads 0x0E to 0x11, two bytes before the programmed address and the two at it, so one
    // comparison covers both the erase and the programming.
    EXPECT_EQ(box.ReadFlash(0x0E, 4), (Bytes{0xA5, 0xA5, 0xA5, 0xA5}));

    box.SpiOpcode(0x06);
    // 0x03 has none of bits 2 to 4 set, so this lifts the protection.
    box.WriteStatusRegister(0x03);
    EXPECT_EQ(controller.FlashStatus(), 0x00);
    box.SpiOpcode(0x06);
    box.SpiOpcode(0x04);
    EXPECT_EQ(controller.FlashStatus(), 0x00) << "write disable clears the latch";
    // The erase works although the latch was cleared just before, so a caller of Erase sends no
    // write enable of its own.
    ASSERT_EQ(box.Erase(0, 1, 1), kDone);
    EXPECT_EQ(box.ReadFlash(0x0E, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// The firmware steps through the descriptor's sectors; the flash erases its
// own sector wherever a step lands, and only for its own erase opcode.
TEST_F(EmulatedControllerTest, EraseClearsThePartsOwnSectorsWhereTheDescriptorPoints) {
    using Range = std::pair<std::size_t, std::size_t>;  // [from, to)
    // The descriptor's step is sectorUnits times 4 KiB, whatever the part's real sector size is.
    // The erased ranges hold what the flash does with each step.
    struct Case {
        const char* what;
        const char* jedec;
        std::uint32_t address;
        std::uint16_t sectors;
        std::uint8_t sectorUnits;
        std::uint8_t opcode;
        std::vector<Range> erased;
    };
    const std::size_t size = 128 * 4096;  // EF3013: 512 KiB of 4 KiB sectors
    // With 8 units the steps are 32 KiB, so two sectors from 0x8000 land on 0x8000 and 0x10000,
    // and a 4 KiB part clears only 0x1000 bytes at each. In the opposite case a step to 0x1000
    // falls inside the first 32 KiB sector of the 202010 and clears it from 0 to 0x8000. The row
    // past the end starts one sector before it, so only the first of its three steps hits
    // anything.
    const Case cases[] = {
        {"one 4 KiB sector", "EF3013", 0, 1, 1, 0x20, {{0, 0x1000}}},
        {"ten sectors", "EF3013", 0, 10, 1, 0x20, {{0, 0xA000}}},
        {"the sector holding an unaligned address", "EF3013", 0x5123, 1, 1, 0x20, {{0x5000, 0x6000}}},
        {"32 KiB steps over 4 KiB sectors erase too little", "EF3013", 0x8000, 2, 8, 0x20,
         {{0x8000, 0x9000}, {0x10000, 0x11000}}},
        {"4 KiB steps over a 32 KiB sector erase all of it", "202010", 0x1000, 1, 1, 0xD8, {{0, 0x8000}}},
        {"an erase opcode the part does not know", "EF3013", 0, 4, 1, 0xD8, {}},
        {"sectors past the end are not there", "EF3013", static_cast<std::uint32_t>(size - 0x1000), 3, 1, 0x20,
         {{size - 0x1000, size}}},
        {"nothing beyond the part", "EF3013", static_cast<std::uint32_t>(size), 2, 1, 0x20, {}},
        {"no sectors", "EF3013", 0, 0, 1, 0x20, {}},
    };
    for (const auto& c : cases) {
        EmulatedBoard board;
        board.Bus().Open();
        EmulatedControllerConfig config = ControllerConfig(kHost, c.jedec);
        const std::size_t partSize = config.part->Size();
        // All zeros, so that each 0xFF found later comes from the erase.
        config.flash = Bytes(partSize, 0x00);
        EmulatedVlmController& controller = board.AddController(config);
        RawMailbox box(board.Bus(), kHost);
        // Every row ends as done, even those that erase nothing; the status cannot show an erase
        // that missed.
        ASSERT_EQ(box.Erase(c.address, c.sectors, c.sectorUnits, c.opcode), kDone) << c.what;
        Bytes flash = controller.FlashContents();
        ASSERT_EQ(flash.size(), partSize);
        std::size_t erased = 0;
        std::size_t expectedErased = 0;
        for (const Range& range : c.erased) expectedErased += range.second - range.first;
        for (std::size_t i = 0; i < partSize; ++i) {
            bool expected = false;
            for (const Range& range : c.erased) expected |= i >= range.first && i < range.second;
            if ((flash[i] == 0xFF) != expected) {
                ADD_FAILURE() << c.what << ": byte " << i;
                // One wrong byte is reported per row; going on could add a failure for each of the
                // thousands that follow. The count below is then incomplete and may fail as well.
                break;
            }
            erased += flash[i] == 0xFF;
        }
        EXPECT_EQ(erased, expectedErased) << c.what;
        auto descriptor = controller.LastEraseDescriptor();
        ASSERT_TRUE(descriptor.has_value());
        // Byte 3 of the descriptor is the step in 4 KiB units, as passed to Erase. Byte 7 is the
        // same for both parts used here.
        EXPECT_EQ((*descriptor)[3], c.sectorUnits);
        EXPECT_EQ((*descriptor)[7], 0xEF);
    }
}

TEST_F(EmulatedControllerTest, ProgrammingOnlyClearsBitsAndFollowsTheSequence) {
    EmulatedControllerConfig config = ControllerConfig(kHost, "EF3010");  // 64 KiB
    config.flash = Bytes(0x10000, 0xFF);
    // A byte that already has its upper half cleared, to tell programming apart from overwriting.
    config.flash[0x20] = 0x0F;
    EmulatedVlmController& controller = Add(config);
    RawMailbox box = Mailbox();

    // Twenty bytes do not divide into eights, so the sequence closes with a remainder of four.
    // From i = 16 on, OR with 0xF0 repeats the values from the start: data[16] is 0xF0 and lands
    // on 0x20.
    Bytes data(20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xF0 | i);
    ASSERT_EQ(box.Program(0x10, data), kDone);
    EXPECT_EQ(box.ReadFlash(0x10, 8), Bytes(data.begin(), data.begin() + 8));
    EXPECT_EQ(box.ReadFlash(0x20, 4), (Bytes{0x00, 0xF1, 0xF2, 0xF3})) << "0x0F AND 0xF0";
    EXPECT_EQ(box.ReadFlash(0x24, 1), (Bytes{0xFF})) << "nothing past the end command";
    ASSERT_EQ(box.Program(0x10, Bytes(8, 0xFF)), kDone);
    EXPECT_EQ(box.ReadFlash(0x10, 8), Bytes(data.begin(), data.begin() + 8)) << "a 1 never comes back";

    // Sequence rules: the next address only, nothing after the end.
    ASSERT_EQ(box.Send(command::kWriteBegin, command::kTargetSpi, 0, 0x100), kDone);
    EXPECT_EQ(box.SendBytes(command::kWriteData, command::kTargetSpi, 0x108, Bytes(8, 0)), kError);
    EXPECT_EQ(box.SendBytes(command::kWriteData, command::kTargetSpi, 0x100, Bytes(8, 0)), kDone);
    EXPECT_EQ(box.SendBytes(command::kEnd, command::kTargetSpi, 0x108, {}), kDone);
    EXPECT_EQ(box.SendBytes(command::kEnd, command::kTargetSpi, 0x108, {0}), kError) << "sequence closed";
    EXPECT_EQ(box.SendBytes(command::kWriteData, command::kTargetSpi, 0x100, Bytes(4, 0)), kError) << "length 4";

    // Beyond the part's size nothing changes, and the flash keeps its size.
    ASSERT_EQ(box.Program(0xFFFC, Bytes(8, 0x00)), kDone);
    Bytes flash = controller.FlashContents();
    ASSERT_EQ(flash.size(), 0x10000u);
    EXPECT_EQ(flash[0xFFFB], 0xFF);
    EXPECT_EQ(flash[0xFFFC], 0x00);
    EXPECT_EQ(flash[0xFFFF], 0x00);
    EXPECT_EQ(box.ReadFlash(0xFFFC, 8), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})) << "past the end reads 0xFF";
}

TEST_F(EmulatedControllerTest, RestartReloadsTheRunningVersionFromTheFlash) {
    EmulatedControllerConfig config = ControllerConfig(kHost);
    config.flash = FlashWithVersion({0x12, 0x06, 0x05, 0x00, 0x0A, 0xFF});
    EmulatedVlmController& controller = Add(config);
    EmulatedPciBus& bus = board_.Bus();
    RawMailbox box = Mailbox();
    // The running version is the six bytes at 0x80 of program memory.
    EXPECT_EQ(box.Read(command::kTargetCode, 6, 0x80), (Bytes{0x12, 0x06, 0x05, 0x00, 0x0A, 0xFF}));

    // A new image in the flash does not run before a restart.
    Bytes newer = FlashWithVersion({0x13, 0x01, 0x02, 0x00, 0x0B, 0x01}, 0x80);
    // The erase has to come first, because programming can only clear bits and would otherwise mix
    // the old image with the new one.
    ASSERT_EQ(box.Erase(0, 2, 1), kDone);
    ASSERT_EQ(box.Program(0, newer), kDone);
    EXPECT_EQ(FormatVersion(controller.RunningVersion()), "120605_00_0A_FF");

    // The write itself succeeds, but go alone restarts nothing; the mode has to be set before it,
    // which Restart does.
    ASSERT_EQ(box.WriteXdata(xdata::kRestartGo, {1}), kDone);
    EXPECT_EQ(controller.Restarts(), 0u) << "go without the restart mode";
    ASSERT_EQ(box.Restart(), kDone);
    EXPECT_EQ(controller.Restarts(), 1u);
    EXPECT_EQ(FormatVersion(controller.RunningVersion()), "130102_00_0B_01");
    // The restart clears both registers, so a later write to go cannot restart the controller
    // again by itself.
    EXPECT_EQ(controller.Xdata(xdata::kRestartMode), 0);
    EXPECT_EQ(controller.Xdata(xdata::kRestartGo), 0);
    EXPECT_EQ(bus.ReadDword(kHost, mailbox::kData), 0u) << "data bytes cleared";
    EXPECT_EQ(bus.ReadByte(kHost, mailbox::kAck), 0);

    // A blank flash runs nothing: the version reads all ones.
    ASSERT_EQ(box.Erase(0, 16, 1), kDone);
    box.Restart();
    EXPECT_EQ(FormatVersion(controller.RunningVersion()), "FFFFFF_FF_FF_FF");
}

// Shortens an image to its first `length` bytes; a `length` beyond its size would append zeros
// instead.
Bytes CutAfter(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

// The subsystem IDs are board configuration: configuration space and data
// memory show the flash header's at power-on and after every restart, the
// silicon's (here the scenario's) while the flash names none.
TEST_F(EmulatedControllerTest, SubsystemIdsFollowTheFlashsConfigurationHeader) {
    // An entry holds the number of value bytes, then the register address and the value, both low
    // byte first: 2C 00 5C 1D puts 0x1D5C at 0x002C. With a count of 4 one entry fills the whole
    // dword, vendor 0x1234 and subsystem 0x5678.
    const ConfigEntry vendor{2, {0x2C, 0x00, 0x5C, 0x1D, 0, 0}}, subsystem{2, {0x2E, 0x00, 0x80, 0x31, 0, 0}};
    const ConfigEntry both{4, {0x2C, 0x00, 0x34, 0x12, 0x78, 0x56}};
    struct Case {
        const char* name;
        Bytes flash;
        std::uint32_t ids;  // configuration dword 0x2C: subsystem ID << 16 | vendor
    };
    // Each ID is decided separately: a header with only the vendor keeps the silicon's 0xABCD in
    // the upper half, and a vendor entry after `both` replaces only the lower half, giving
    // 0x56781D5C. A header with a wrong sum counts for nothing, while one with its code missing
    // still counts.
    const Case cases[] = {
        {"blank flash", {}, 0xABCD4321u},
        {"header naming both", ImageBuilder().Entry(vendor).Entry(subsystem).Build(), 0x31801D5Cu},
        {"one dword entry", ImageBuilder().Entry(both).Build(), 0x56781234u},
        {"a later entry wins", ImageBuilder().Entry(both).Entry(vendor).Build(), 0x56781D5Cu},
        {"header naming the vendor only", ImageBuilder().Entry(vendor).Build(), 0xABCD1D5Cu},
        {"header without them", ImageBuilder().Build(), 0xABCD4321u},
        {"damaged header", ImageBuilder().Entry(vendor).CorruptHeaderSum().Build(), 0xABCD4321u},
        {"header whose code is cut off", CutAfter(ImageBuilder().Entry(both).Build(), 100), 0x56781234u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedBoard board;
        board.Bus().Open();
        EmulatedControllerConfig config = ControllerConfig(kHost);
        // The silicon's IDs differ from those in the headers, so each half of the result shows
        // where it came from.
        config.subsystemVendorId = 0x4321;
        config.subsystemId = 0xABCD;
        config.flash = c.flash;
        EmulatedVlmController& controller = board.AddController(config);
        EXPECT_EQ(board.Bus().ReadDword(kHost, 0x2C), c.ids) << "at power-on";
        // Data memory holds each ID as two bytes, low byte first, and has to agree with
        // configuration space.
        EXPECT_EQ(controller.Xdata(xdata::kSvid) | controller.Xdata(xdata::kSvid + 1u) << 8, c.ids & 0xFFFF);
        EXPECT_EQ(controller.Xdata(xdata::kSsid) | controller.Xdata(xdata::kSsid + 1u) << 8, c.ids >> 16);

        // The flash's configuration goes with an erase, at the next restart.
        RawMailbox box(board.Bus(), kHost);
        // Sixteen 4 KiB sectors cover the header of every row. The old IDs stay until the restart,
        // and the program below can go without another erase.
        ASSERT_EQ(box.Erase(0, 16, 1), kDone);
        EXPECT_EQ(board.Bus().ReadDword(kHost, 0x2C), c.ids) << "not before the restart";
        ASSERT_EQ(box.Restart(), kDone);
        EXPECT_EQ(board.Bus().ReadDword(kHost, 0x2C), 0xABCD4321u);
        ASSERT_EQ(box.Program(0, ImageBuilder().Entry(both).Build()), kDone);
        ASSERT_EQ(box.Restart(), kDone);
        EXPECT_EQ(board.Bus().ReadDword(kHost, 0x2C), 0x56781234u);
    }
}

TEST_F(EmulatedControllerTest, BusyPollsDelayTheOutcome) {
    EmulatedControllerConfig config = ControllerConfig(kHost);
    // Each status read uses up one of the three. Send returns the first, the ignored second Send
    // reads the next, and the third is read by Status; the fourth read shows the outcome.
    config.busyPolls = 3;
    Add(config);
    RawMailbox box = Mailbox();
    EXPECT_EQ(box.Send(command::kSpiOpcode, command::kTargetSpi, 1, 0, 0x06), kBusy);
    box.Send(command::kSpiOpcode, command::kTargetSpi, 1, 0, 0x04);  // rung while busy: ignored
    EXPECT_EQ(box.Status(), kBusy) << "third busy read";
    EXPECT_EQ(box.Status(), kDone);
    // A doorbell rung while busy is not counted either. The latch is still set, so the write
    // enable ran and the 0x04 did not.
    EXPECT_EQ(board_.Controller(kHost)->CommandCount(command::kSpiOpcode), 1u);
    EXPECT_EQ(board_.Controller(kHost)->FlashStatus(), 0x02) << "the ignored write disable did not run";
}

}  // namespace
}  // namespace vlm::emulator
