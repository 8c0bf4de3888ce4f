/*
 * Injects faults into an emulated controller and compares what the mailbox answers with what the
 * controller object holds. A test fills an EmulatedFault and passes it to Add, which opens the bus
 * and puts one controller at kHost, and then sends commands through a RawMailbox. Statuses and
 * read bytes show the outward effect, while FlashContents, CommandCount and RunningVersion show
 * the state behind it. The helpers share board_, so a test that loops over cases replaces the
 * board before it calls Add again.
 */
#include <gtest/gtest.h>

#include <memory>

#include "emulator/EmulatorTestSupport.h"

namespace vlm::emulator {
namespace {

using test::ControllerConfig;
using test::FlashWithVersion;
using test::RawMailbox;
using Bytes = std::vector<std::uint8_t>;
using Kind = EmulatedFault::Kind;

constexpr PciAddress kHost{3, 0, 0};
constexpr std::uint8_t kDone = mailbox::kStatusWriteDone;
constexpr std::uint8_t kError = mailbox::kStatusError;
constexpr std::uint8_t kBusy = mailbox::kStatusBusy;

EmulatedFault Fault(Kind kind) {
    EmulatedFault fault;
    fault.kind = kind;
    return fault;
}

class EmulatedFaultTest : public ::testing::Test {
protected:
    // With no flash given the part reads as erased, 0xFF, and some tests rely on that.
    EmulatedVlmController& Add(std::vector<EmulatedFault> faults, Bytes flash = {}) {
        EmulatedControllerConfig config = ControllerConfig(kHost);
        config.faults = std::move(faults);
        config.flash = std::move(flash);
        board_->Bus().Open();  // the bus reaches the functions only while the driver is loaded
        return board_->AddController(std::move(config));
    }
    // A RawMailbox refers to the bus of the board it was made from, so one made before board_ is
    // replaced must not be used afterwards.
    RawMailbox Mailbox() { return RawMailbox(board_->Bus(), kHost); }
    // Outcome of `count` write-enable commands, as D (done) and E (error).
    std::string Outcomes(int count) {
        RawMailbox box = Mailbox();
        std::string text;
        // Any status other than kDone becomes E, a busy one included.
        for (int i = 0; i < count; ++i) text += box.SpiOpcode(0x06) == kDone ? 'D' : 'E';
        return text;
    }

    std::unique_ptr<EmulatedBoard> board_ = std::make_unique<EmulatedBoard>();
};

TEST_F(EmulatedFaultTest, CommandFailsOnceNTimesAlwaysOrAfterSomeSucceed) {
    // A fault first lets `after` matching commands pass, then hits `times` of them. With times 1
    // and after 2, commands 1 and 2 pass, the third fails and the last two pass: DDEDD.
    struct Case {
        const char* what;
        // Without a value the fault does not wear off.
        std::optional<std::uint32_t> times;
        std::uint32_t after;
        const char* outcomes;
    };
    const Case cases[] = {
        {"once", 1, 0, "EDDDD"},
        {"three times", 3, 0, "EEEDD"},
        {"always", std::nullopt, 0, "EEEEE"},
        {"once after two", 1, 2, "DDEDD"},
    };
    for (const auto& c : cases) {
        // A fresh board starts the command count at zero, so the 5 expected below belongs to this
        // case alone.
        board_ = std::make_unique<EmulatedBoard>();
        EmulatedFault fault = Fault(Kind::kCommandFails);
        fault.command = command::kSpiOpcode;
        fault.times = c.times;
        fault.after = c.after;
        EmulatedVlmController& controller = Add({fault});
        EXPECT_EQ(Outcomes(5), c.outcomes) << c.what;
        EXPECT_EQ(controller.CommandCount(command::kSpiOpcode), 5u) << "failed commands are counted as issued";
    }
}

TEST_F(EmulatedFaultTest, AFailedCommandChangesNothing) {
    EmulatedFault fault = Fault(Kind::kCommandFails);
    fault.command = command::kSpiErase;
    fault.target = command::kTargetSpi;
    // The flash starts as zeros because an erase leaves 0xFF: on a blank flash a failed erase and
    // a completed one would look the same. The fault keeps its default `times`, one failure, so
    // the second erase goes through.
    EmulatedVlmController& controller = Add({fault}, Bytes(4096, 0));
    RawMailbox box = Mailbox();
    EXPECT_EQ(box.Erase(0, 1, 1), kError);
    EXPECT_EQ(controller.FlashContents()[0], 0x00);
    EXPECT_EQ(box.Erase(0, 1, 1), kDone);
    EXPECT_EQ(controller.FlashContents()[0], 0xFF);
}

TEST_F(EmulatedFaultTest, ReadCorruptionIsTransientOrPersistentWithinItsRange) {
    for (auto times : {std::optional<std::uint32_t>(1), std::optional<std::uint32_t>()}) {
        board_ = std::make_unique<EmulatedBoard>();
        EmulatedFault fault = Fault(Kind::kReadCorrupt);
        // The fault covers 0x104 and 0x105, bytes 4 and 5 of a read at 0x100. The mask is XORed
        // in, so 0x00 reads as 0x01 there.
        fault.address = 0x104;
        fault.length = 2;
        fault.mask = 0x01;
        fault.times = times;
        Bytes flash(0x200, 0x00);
        Add({fault}, flash);
        RawMailbox box = Mailbox();
        // This read covers 0xF8 to 0xFF and must not use up the one-time fault, or the next read
        // would come back unchanged.
        EXPECT_EQ(box.ReadFlash(0xF8), Bytes(8, 0x00)) << "outside the range";
        EXPECT_EQ(box.ReadFlash(0x100), (Bytes{0, 0, 0, 0, 1, 1, 0, 0}));
        Bytes again = times ? Bytes(8, 0x00) : Bytes{0, 0, 0, 0, 1, 1, 0, 0};
        EXPECT_EQ(box.ReadFlash(0x100), again) << (times ? "transient" : "persistent");
        EXPECT_EQ(board_->Controller(kHost)->FlashContents()[0x104], 0x00) << "the flash itself is right";
    }
}

TEST_F(EmulatedFaultTest, ReadCorruptionCanHitDataMemory) {
    EmulatedFault fault = Fault(Kind::kReadCorrupt);
    fault.target = command::kTargetXdata;
    fault.address = xdata::kChipType;
    fault.mask = 0x30;
    fault.times = std::nullopt;
    Add({fault});
    // The byte holds 0x30, and XOR with 0x30 gives 0x00. The three bytes after it would read 0x30
    // if the fault reached them.
    EXPECT_EQ(Mailbox().Read(command::kTargetXdata, 4, xdata::kChipType), (Bytes{0x00, 0, 0, 0}));
    // The same address in the flash shows that a fault matches on its target as well as its
    // address.
    EXPECT_EQ(Mailbox().ReadFlash(xdata::kChipType, 1), (Bytes{0xFF})) << "flash reads untouched";
}

TEST_F(EmulatedFaultTest, StuckBitsNeverProgram) {
    EmulatedFault fault = Fault(Kind::kStuckBits);
    fault.address = 0x10;
    fault.length = 2;
    fault.mask = 0x80;
    Add({fault});
    RawMailbox box = Mailbox();
    // The write covers 0x0E to 0x15 and still answers done. Only reading back shows that bit 0x80
    // stayed set at 0x10 and 0x11.
    ASSERT_EQ(box.Program(0x0E, Bytes(8, 0x00)), kDone);
    EXPECT_EQ(box.ReadFlash(0x0E, 6), (Bytes{0x00, 0x00, 0x80, 0x80, 0x00, 0x00}));
}

TEST_F(EmulatedFaultTest, UnknownIdentificationAnswersOnThePartsOwnPath) {
    EmulatedFault fault = Fault(Kind::kUnknownId);
    fault.answer = {0x12, 0x34, 0x56};
    Add({fault});
    // The changed answer is given to opcode 0x9F, which this part responds to. Opcode 0x90 gets no
    // answer from it and reads as 0xFF.
    EXPECT_EQ(Mailbox().Identify(0x9F, 0), (Bytes{0x12, 0x34, 0x56}));
    EXPECT_EQ(Mailbox().Identify(0x90, 3), (Bytes{0xFF, 0xFF, 0xFF}));
}

TEST_F(EmulatedFaultTest, AStoppedControllerStaysBusyAndIgnoresTheDoorbell) {
    EmulatedFault fault = Fault(Kind::kStopsAnswering);
    fault.command = command::kSpiErase;
    // One erase passes before the controller stops, which shows the fault itself causes the stop
    // and not the setup.
    fault.after = 1;
    EmulatedVlmController& controller = Add({fault}, Bytes(4096, 0));
    RawMailbox box = Mailbox();
    EXPECT_EQ(box.Erase(0, 1, 1), kDone) << "the first erase passes";
    EXPECT_EQ(box.Erase(0, 1, 1), kBusy);
    EXPECT_TRUE(controller.IsStopped());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(box.Status(), kBusy);
    EXPECT_EQ(box.SpiOpcode(0x06), kBusy);
    EXPECT_EQ(controller.CommandCount(command::kSpiOpcode), 0u) << "never taken";
    // Offset 0 holds the device ID in the high half, 0x3182, and the vendor ID in the low half,
    // 0x7E4D.
    EXPECT_EQ(board_->Bus().ReadDword(kHost, 0), 0x31827E4Du) << "the header still answers";
}

TEST_F(EmulatedFaultTest, FirmwareCanReportAnotherVersionThanItsFlashHolds) {
    EmulatedFault fault = Fault(Kind::kVersionOverride);
    fault.version = {0x99, 0x01, 0x01, 0x00, 0x00, 0x01};
    // The image in flash carries 120605_00_0A_FF, so the text expected below can come only from
    // the fault.
    EmulatedVlmController& controller = Add({fault}, FlashWithVersion({0x12, 0x06, 0x05, 0x00, 0x0A, 0xFF}));
    EXPECT_EQ(FormatVersion(controller.RunningVersion()), "990101_00_00_01");
    Mailbox().Restart();
    EXPECT_EQ(controller.Restarts(), 1u);
    EXPECT_EQ(FormatVersion(controller.RunningVersion()), "990101_00_00_01") << "after each restart too";
}

}  // namespace
}  // namespace vlm::emulator
