// A completion belongs to the command just sent: when a doorbell write is
// lost, the previous command's "done" or "read ready" is never taken as the
// answer to the new one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "controller/MailboxRegisters.h"
#include "controller/VlmIoLibrary.h"
#include "emulator/EmulatedBoard.h"

namespace vlm {
namespace {

using emulator::EmulatedFault;
namespace command = emulator::command;

constexpr PciAddress kHost{3, 0, 0};
// The same address as kHost, split into numbers because the library's calls take bus, device and
// function separately while the bus takes a PciAddress.
constexpr std::uint32_t kBus = 3, kDevice = 0, kFunction = 0;
// The bit of the flash status that opcode 0x06 sets and 0x04 clears. It shows whether an opcode
// really ran, whatever the library returned.
constexpr std::uint8_t kLatch = 0x02;

// Runs the library against one emulated controller that loses a chosen doorbell. The board and the
// library are separate objects, so a test can compare what the library reports with what the
// controller did.
class StaleCompletionTest : public ::testing::Test {
protected:
    // The doorbell of the command after `after` commands of `code` is lost.
    emulator::EmulatedVlmController& AddController(std::uint8_t code, std::uint32_t after) {
        EmulatedFault lost;
        lost.kind = EmulatedFault::Kind::kDoorbellLost;
        lost.command = code;
        // With `after` at 1, the first command of this code goes through, the second is lost and
        // the third goes through again. The tests below follow that sequence of three calls.
        lost.after = after;
        emulator::EmulatedControllerConfig config;
        config.address = kHost;
        config.part = emulator::FindEmulatedFlashPart({0xEF, 0x30, 0x13});
        config.faults = {lost};
        return board_.AddController(std::move(config));
    }
    // Returns -100 when the command could not be submitted, to keep that apart from the -1 of a
    // failed wait. A test that expects -1 therefore also proves that the submission itself was
    // accepted.
    int SendOpcode(std::uint8_t opcode) {
        if (io_.WriteCmdALL(kBus, kDevice, kFunction, command::kSpiOpcode, command::kTargetSpi, 1, 0, opcode, 0) != 0)
            return -100;
        return io_.Wait_Write_Ready(kBus, kDevice, kFunction);
    }
    // An 8-byte read's answer from the record, or nothing when a wait failed.
    std::optional<std::uint32_t> ReadLow(std::uint32_t target, std::uint32_t address) {
        if (io_.WriteCmdALL(kBus, kDevice, kFunction, command::kRead, target, 8, address, 0, 0) != 0) return std::nullopt;
        if (io_.Wait_Read_Ready(kBus, kDevice, kFunction) != 0) return std::nullopt;
        ControllerIo::ReadRecord record{};
        io_.ReadCMD(kBus, kDevice, kFunction, record);
        // The low answer word sits in record bytes 12 to 15, lowest byte first: 30 00 00 00 gives
        // 0x30. Each byte is widened before its shift so that a top byte of 0x80 or more does not
        // run into the sign bit of int.
        return std::uint32_t{record[12]} | (std::uint32_t{record[13]} << 8) | (std::uint32_t{record[14]} << 16) |
               (std::uint32_t{record[15]} << 24);
    }

    // The order of these members matters: io_ is built from the board's bus and the clock, so both
    // must be constructed before it and destroyed after it.
    emulator::EmulatedBoard board_;
    ManualClock clock_;
    VlmIoLibrary io_{board_.Bus(), clock_};
};

TEST_F(StaleCompletionTest, LostWriteIsAFailureNotThePreviousDone) {
    emulator::EmulatedVlmController& controller = AddController(command::kSpiOpcode, 1);
    ASSERT_NE(io_.LoadVlmIODriver(), 0);
    ASSERT_EQ(SendOpcode(0x06), 0);                    // write enable: done
    EXPECT_EQ(SendOpcode(0x04), -1);                   // write disable: its doorbell is lost
    // The first command set the latch and the lost one should have cleared it, so a latch that is
    // still set proves the opcode did not reach the flash.
    EXPECT_EQ(controller.FlashStatus() & kLatch, kLatch) << "the write disable never ran";
    EXPECT_EQ(SendOpcode(0x04), 0) << "the next command goes through";
    EXPECT_EQ(controller.FlashStatus() & kLatch, 0);
}

TEST_F(StaleCompletionTest, LostReadIsAFailureNotThePreviousAnswer) {
    AddController(command::kRead, 1);
    ASSERT_NE(io_.LoadVlmIODriver(), 0);
    ASSERT_EQ(ReadLow(command::kTargetXdata, 0xF38C), 0x30u);  // chip type
    // A different address from the first read, so an old answer taken by mistake would appear as
    // 0x30 instead of no value.
    EXPECT_EQ(ReadLow(command::kTargetXdata, 0xF390), std::nullopt);
    EXPECT_EQ(ReadLow(command::kTargetXdata, 0xF38C), 0x30u);
}

TEST_F(StaleCompletionTest, ControllerEchoesTheTagOfTheCommandItTook) {
    AddController(command::kSpiOpcode, 1);
    ASSERT_NE(io_.LoadVlmIODriver(), 0);
    ASSERT_EQ(SendOpcode(0x06), 0);
    // Read straight from the bus, past the library. The three commands are numbered 1, 2 and 3;
    // tag 2 is lost with its doorbell, so the controller goes from 1 directly to 3.
    EXPECT_EQ(board_.Bus().ReadByte(kHost, mailbox::kTag), 1);
    EXPECT_EQ(SendOpcode(0x04), -1);
    EXPECT_EQ(board_.Bus().ReadByte(kHost, mailbox::kTag), 1) << "the lost command's tag never arrived";
    EXPECT_EQ(SendOpcode(0x04), 0);
    EXPECT_EQ(board_.Bus().ReadByte(kHost, mailbox::kTag), 3);
    // One dword holds the status bits in its low byte and the tag in the next, so a single read
    // tells both what happened and to which command.
    EXPECT_EQ(board_.Bus().ReadDword(kHost, mailbox::kStatus), (3u << 8) | mailbox::kStatusWriteDone);
}

// The controller keeps its last tag when one process ends and the next
// begins: the next process's first doorbell is lost, and the completion the
// controller still shows (the previous process's last) must not pass for it.
TEST_F(StaleCompletionTest, LostFirstDoorbellOfTheNextProcessIsAFailure) {
    // The counts leave different last tags behind. Tags run from 1 to 255 and start again at 1, so
    // 1 and 256 commands both leave tag 1, the one a library that always started afresh would use
    // first. 254 and 255 cover the values next to the wrap.
    for (const std::uint32_t previousCommands : {1u, 2u, 254u, 255u, 256u}) {
        SCOPED_TRACE("the previous process sent " + std::to_string(previousCommands) + " commands");
        emulator::EmulatedBoard board;
        EmulatedFault lost;
        lost.kind = EmulatedFault::Kind::kDoorbellLost;
        lost.command = command::kSpiOpcode;
        // The count runs on in the emulated controller across both library objects, so all
        // commands of the previous process pass and the first of the next one is lost.
        lost.after = previousCommands;
        emulator::EmulatedControllerConfig config;
        config.address = kHost;
        config.part = emulator::FindEmulatedFlashPart({0xEF, 0x30, 0x13});
        config.faults = {lost};
        emulator::EmulatedVlmController& controller = board.AddController(std::move(config));
        const auto send = [&](VlmIoLibrary& io, std::uint8_t opcode) {
            if (io.WriteCmdALL(kBus, kDevice, kFunction, command::kSpiOpcode, command::kTargetSpi, 1, 0, opcode, 0) != 0)
                return -100;
            return io.Wait_Write_Ready(kBus, kDevice, kFunction);
        };
        {
            // The inner scope ends this library before the next one is created, while the board,
            // and with it the controller's tag, lives on.
            VlmIoLibrary previous(board.Bus(), clock_);
            ASSERT_NE(previous.LoadVlmIODriver(), 0);
            for (std::uint32_t i = 0; i < previousCommands; ++i) ASSERT_EQ(send(previous, 0x06), 0);
        }
        // Must be read before the next library sends anything, as the final checks compare the new
        // tag with this one.
        const std::uint8_t stored = board.Bus().ReadByte(kHost, mailbox::kTag);
        VlmIoLibrary next(board.Bus(), clock_);
        ASSERT_NE(next.LoadVlmIODriver(), 0);
        EXPECT_EQ(send(next, 0x04), -1) << "stored tag " << int{stored};
        EXPECT_EQ(controller.FlashStatus() & kLatch, kLatch) << "the write disable never ran";
        EXPECT_EQ(send(next, 0x04), 0);
        EXPECT_EQ(controller.FlashStatus() & kLatch, 0);
        EXPECT_NE(board.Bus().ReadByte(kHost, mailbox::kTag), stored);
        EXPECT_NE(board.Bus().ReadByte(kHost, mailbox::kTag), 0);
    }
}

TEST(MailboxTagTest, ControllerTakesAnyNonzeroTagAndIgnoresZero) {
    emulator::EmulatedBoard board;
    // No library is used here, so nothing else loads the driver and the test has to open the bus
    // itself.
    board.Bus().Open();
    emulator::EmulatedControllerConfig config;
    config.address = kHost;
    config.part = emulator::FindEmulatedFlashPart({0xEF, 0x30, 0x13});
    emulator::EmulatedVlmController& controller = board.AddController(std::move(config));
    board.Bus().WriteDword(kHost, mailbox::kCommand, mailbox::PackCommand(command::kSpiOpcode, command::kTargetSpi, 1));
    board.Bus().WriteDword(kHost, mailbox::kDataLow, 0x06);
    // Command and data are in place before the doorbell, whose written value is the tag. A zero
    // starts nothing, and the later write of 0xA7 runs the same prepared command without writing
    // it again.
    board.Bus().WriteByte(kHost, mailbox::kDoorbell, 0);
    EXPECT_EQ(controller.CommandCount(command::kSpiOpcode), 0u);
    board.Bus().WriteByte(kHost, mailbox::kDoorbell, 0xA7);
    EXPECT_EQ(controller.CommandCount(command::kSpiOpcode), 1u);
    EXPECT_EQ(board.Bus().ReadByte(kHost, mailbox::kTag), 0xA7);
    board.Bus().WriteByte(kHost, mailbox::kTag, 0x11);
    EXPECT_EQ(board.Bus().ReadByte(kHost, mailbox::kTag), 0xA7) << "the tag is read only";
}

}  // namespace
}  // namespace vlm
