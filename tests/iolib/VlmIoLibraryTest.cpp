/*
 * Checks VlmIoLibrary by running it against an emulated board and a manual clock, so that results,
 * configuration accesses and pauses can all be counted exactly. A command goes through WriteCmdALL
 * and then a wait; a read goes on to fetch its answer from the record or from single data bytes.
 * The fixture provides one controller and wraps both sequences in Send and Read. Tests that need
 * busy polls or a controller that stops answering build their own board and library. The driver
 * must be loaded before a controller can be reached.
 */
#include "controller/VlmIoLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "controller/MailboxRegisters.h"
#include "emulator/EmulatedBoard.h"

namespace vlm {
namespace {

using emulator::EmulatedBoard;
using emulator::EmulatedControllerConfig;
using emulator::EmulatedFault;
namespace command = emulator::command;
using Bytes = std::vector<std::uint8_t>;

constexpr PciAddress kHost{3, 0, 0};
constexpr std::uint32_t kBus = 3, kDevice = 0, kFunction = 0;

// By default the controller has no faults and does not report busy. busyPolls is the number of
// polls that find it busy before a command completes.
EmulatedControllerConfig Config(PciAddress address, std::vector<EmulatedFault> faults = {}, std::uint32_t busyPolls = 0) {
    EmulatedControllerConfig config;
    config.address = address;
    config.part = emulator::FindEmulatedFlashPart({0xEF, 0x30, 0x13});
    config.faults = std::move(faults);
    config.busyPolls = busyPolls;
    return config;
}

EmulatedFault StopsAnswering(std::uint8_t code) {
    EmulatedFault fault;
    fault.kind = EmulatedFault::Kind::kStopsAnswering;
    fault.command = code;
    return fault;
}

// Adds in 64 bits, because std::accumulate takes its result type from the initial value.
std::uint64_t Sum(const std::vector<std::uint32_t>& pauses) {
    return std::accumulate(pauses.begin(), pauses.end(), std::uint64_t{0});
}

class VlmIoLibraryTest : public ::testing::Test {
protected:
    // Runs after the members are initialised, so the driver is already loaded when the controller
    // is added.
    void SetUp() override { board_.AddController(Config(kHost)); }
    int Send(std::uint32_t code, std::uint32_t target, std::uint32_t length, std::uint32_t address,
             std::uint32_t low = 0, std::uint32_t high = 0, PciAddress at = kHost) {
        // A negative submission result is returned at once without waiting, as there is then no
        // command whose completion could arrive.
        int result = io_.WriteCmdALL(at.bus, at.device, at.function, code, target, length, address, low, high);
        return result < 0 ? result : io_.Wait_Write_Ready(at.bus, at.device, at.function);
    }
    // The read of Read_Memory: submit, wait, record, wait, then the answer.
    Bytes Read(std::uint32_t target, std::uint32_t length, std::uint32_t address, std::uint32_t low = 0,
               PciAddress at = kHost) {
        // Any failed step gives an empty result, so callers can tell failure from data by the
        // size.
        if (io_.WriteCmdALL(at.bus, at.device, at.function, command::kRead, target, length, address, low, 0) < 0)
            return {};
        if (io_.Wait_Read_Ready(at.bus, at.device, at.function) < 0) return {};
        ControllerIo::ReadRecord record{};
        io_.ReadCMD(at.bus, at.device, at.function, record);
        if (io_.Wait_Read_Ready(at.bus, at.device, at.function) < 0) return {};
        Bytes bytes;
        // An answer of eight bytes is taken from record bytes 12 to 19 and is not acknowledged.
        // Shorter ones are read byte by byte from offset 0xF0.
        if (length == 8) {
            io_.ReadCMD(at.bus, at.device, at.function, record);
            return Bytes(record.begin() + 12, record.begin() + 20);
        }
        for (std::uint32_t i = 0; i < length; ++i)
            bytes.push_back(io_.PCI_Read_BYTE(at.bus, at.device, at.function, 0xF0 + i));
        // Must come after the bytes are read: the acknowledgement clears the ready status and
        // takes the answer away.
        io_.PCI_Write_Byte(at.bus, at.device, at.function, 0xE0, 1);
        return bytes;
    }

    EmulatedBoard board_;
    ManualClock clock_;
    VlmIoLibrary io_{board_.Bus(), clock_};
    // The bus reaches the functions only while the driver is loaded.
    int loaded_ = io_.LoadVlmIODriver();
};

TEST_F(VlmIoLibraryTest, AnEightByteWriteCostsSevenConfigurationAccesses) {
    // Sent before the counters are reset, so that only the data write is measured.
    ASSERT_EQ(Send(command::kWriteBegin, command::kTargetSpi, 0, 0x100), 0);
    board_.Bus().ResetAccessCounts();
    ASSERT_EQ(Send(command::kWriteData, command::kTargetSpi, 8, 0x100, 0x04030201, 0x08070605), 0);
    // Six accesses to submit and one status poll. The command is complete at the first poll, which
    // is also why the clock records no pause.
    EXPECT_EQ(board_.Bus().AccessCount(kHost), 7u);
    EXPECT_LE(board_.Bus().AccessCount(kHost), 8u);
    EXPECT_TRUE(clock_.Pauses().empty());
    auto flash = board_.Controller(kHost)->FlashContents();
    // The low word goes first and each word lowest byte first, so 0x04030201 lands in the flash as
    // 1, 2, 3, 4.
    EXPECT_EQ(Bytes(flash.begin() + 0x100, flash.begin() + 0x108), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(VlmIoLibraryTest, ShortReadsComeFromTheDataBytesAndAreAcknowledged) {
    board_.Bus().ResetAccessCounts();
    EXPECT_EQ(Read(command::kTargetXdata, 4, 0xF38C), (Bytes{0x30, 0x00, 0x00, 0x00}));
    // The terms follow the steps of Read(): 6 to submit, 1 for the wait, 3 for the record, 1 for
    // the second wait, 4 data bytes and 1 acknowledgement, 16 in all.
    EXPECT_EQ(board_.Bus().AccessCount(kHost), 6u + 1 + 3 + 1 + 4 + 1);
    EXPECT_EQ(board_.Bus().ReadByte(kHost, mailbox::kAck), 1);
    EXPECT_EQ(board_.Bus().ReadByte(kHost, mailbox::kStatus), 0) << "the acknowledgement took the answer";
}

TEST_F(VlmIoLibraryTest, EightByteReadsComeFromTheRecord) {
    ASSERT_EQ(io_.WriteCmdALL(kBus, kDevice, kFunction, command::kRead, command::kTargetXdata, 8, 0xF390, 0, 0), 0);
    ASSERT_EQ(io_.Wait_Read_Ready(kBus, kDevice, kFunction), 0);
    ControllerIo::ReadRecord record{};
    io_.ReadCMD(kBus, kDevice, kFunction, record);
    // The record starts with the packed command (length 8 in its third byte), then the address
    // 0xF390 and the status, each lowest byte first. The status shows the ready bit alone: the tag
    // that the register itself carries in its second byte is zero here.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 12),
              (Bytes{0x40, 0x04, 0x08, 0x00, 0x90, 0xF3, 0x00, 0x00, mailbox::kStatusReadReady, 0, 0, 0}));
    EXPECT_EQ(Bytes(record.begin() + 12, record.begin() + 20), (Bytes{0x4D, 0x7E, 0x82, 0x31, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(record.begin() + 20, record.end()), Bytes(24, 0));
    EXPECT_EQ(io_.Wait_Read_Ready(kBus, kDevice, kFunction), 0) << "the answer stays ready";
    EXPECT_EQ(board_.Bus().ReadByte(kHost, mailbox::kAck), 0) << "an 8-byte read is not acknowledged";
}

TEST_F(VlmIoLibraryTest, TheErrorBitIsAFailure) {
    // Whether a setting value is accepted is decided by the controller, so the failure arrives
    // through the wait. The call after it shows that an error does not stick to the following
    // command.
    EXPECT_EQ(Send(command::kSpiSetting, command::kTargetSpi, 1, 0, 0x41), -1);
    EXPECT_EQ(Send(command::kSpiSetting, command::kTargetSpi, 1, 0, 0x80), 0) << "next command fine";
    // The library lets a length of 9 through; it is the controller that answers with the error
    // bit.
    ASSERT_EQ(io_.WriteCmdALL(kBus, kDevice, kFunction, command::kRead, command::kTargetXdata, 9, 0xF38C, 0, 0), 0);
    EXPECT_EQ(io_.Wait_Read_Ready(kBus, kDevice, kFunction), -1);
    // This command succeeds, but its write-done bit must not satisfy a wait for a read.
    ASSERT_EQ(io_.WriteCmdALL(kBus, kDevice, kFunction, command::kSpiOpcode, command::kTargetSpi, 1, 0, 6, 0), 0);
    EXPECT_EQ(io_.Wait_Read_Ready(kBus, kDevice, kFunction), -1) << "a write is not a read answer";
    EXPECT_TRUE(clock_.Pauses().empty());
}

TEST_F(VlmIoLibraryTest, PollingPausesOnlyAfterSixteenBusyPolls) {
    EmulatedBoard board;
    board.AddController(Config(kHost, {}, 20));
    VlmIoLibrary io(board.Bus(), clock_);
    io.LoadVlmIODriver();
    ASSERT_EQ(io.WriteCmdALL(kBus, kDevice, kFunction, command::kSpiOpcode, command::kTargetSpi, 1, 0, 6, 0), 0);
    EXPECT_EQ(io.Wait_Write_Ready(kBus, kDevice, kFunction), 0);
    // Of the 20 busy polls, the first 16 follow each other without a pause and the remaining 4 are
    // each followed by a pause of 1 ms.
    EXPECT_EQ(clock_.Pauses(), (std::vector<std::uint32_t>{1, 1, 1, 1}));
}

TEST_F(VlmIoLibraryTest, AStoppedControllerTimesOutOnceThenFailsAtOnce) {
    struct Case {
        const char* what;
        std::uint8_t code;
        std::uint32_t length, dataLow;
        std::uint64_t limitMs;
    };
    // The limit is 10000 ms, and an erase adds 3000 ms for each sector given as its length: 4
    // sectors give 10000 + 4 * 3000 = 22000 ms.
    const Case cases[] = {
        {"write enable", command::kSpiOpcode, 1, 0x06, 10000},
        {"erase of 4 sectors", command::kSpiErase, 4, 0x0100009F, 10000 + 4 * 3000},
    };
    for (const auto& c : cases) {
        EmulatedBoard board;
        board.AddController(Config(kHost, {StopsAnswering(c.code)}));
        ManualClock clock;
        VlmIoLibrary io(board.Bus(), clock);
        io.LoadVlmIODriver();
        ASSERT_EQ(io.WriteCmdALL(kBus, kDevice, kFunction, c.code, command::kTargetSpi, c.length, 0, c.dataLow, 0), 0);
        EXPECT_EQ(io.Wait_Write_Ready(kBus, kDevice, kFunction), -1) << c.what;
        auto pauses = clock.Pauses();
        // All pauses are 1 ms, so their number equals the limit in milliseconds. Count and sum
        // together rule out fewer, longer pauses.
        EXPECT_EQ(pauses.size(), c.limitMs) << c.what;
        EXPECT_EQ(Sum(pauses), c.limitMs) << c.what;
        EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(), [](std::uint32_t p) { return p == 1; }));
        EXPECT_EQ(clock.Now().count(), static_cast<std::int64_t>(c.limitMs));

        // Cleared so that the checks below cover only the next command. It must fail on its first
        // status read instead of waiting out the limit again.
        clock.ClearPauses();
        board.Bus().ResetAccessCounts();
        EXPECT_EQ(io.WriteCmdALL(kBus, kDevice, kFunction, command::kSpiOpcode, command::kTargetSpi, 1, 0, 4, 0), -1);
        EXPECT_EQ(board.Bus().AccessCount(kHost), 1u) << "only the status was read";
        EXPECT_TRUE(clock.Pauses().empty());
    }
}

// A clock whose time stands still cannot hold a wait for ever.
class FrozenClock final : public Clock {
public:
    // Time elapsed is always zero with this clock, so a wait limited by Now() alone would not end.
    Milliseconds Now() override { return Milliseconds(0); }
    void Pause(Milliseconds) override { ++pauses; }
    int pauses = 0;
};

TEST_F(VlmIoLibraryTest, AWaitEndsEvenWhenTheClockStandsStill) {
    EmulatedBoard board;
    board.AddController(Config(kHost, {StopsAnswering(command::kSpiOpcode)}));
    FrozenClock clock;
    VlmIoLibrary io(board.Bus(), clock);
    io.LoadVlmIODriver();
    ASSERT_EQ(io.WriteCmdALL(kBus, kDevice, kFunction, command::kSpiOpcode, command::kTargetSpi, 1, 0, 6, 0), 0);
    EXPECT_EQ(io.Wait_Write_Ready(kBus, kDevice, kFunction), -1);
    // The same number as the millisecond limit of a plain command: the wait also has to count its
    // own pauses.
    EXPECT_EQ(clock.pauses, 10000);
}

TEST_F(VlmIoLibraryTest, AbsentFunctionsAndImpossibleArgumentsFailWithoutWaiting) {
    // This board has no controller on bus 5, so submission and both waits must fail, and without
    // any pause.
    EXPECT_EQ(io_.WriteCmdALL(5, 0, 0, command::kSpiOpcode, command::kTargetSpi, 1, 0, 6, 0), -1);
    EXPECT_EQ(io_.Wait_Write_Ready(5, 0, 0), -1);
    EXPECT_EQ(io_.Wait_Read_Ready(5, 0, 0), -1);
    EXPECT_TRUE(clock_.Pauses().empty());

    board_.Bus().ResetAccessCounts();
    // Each call has one argument just past its range: bus 255, device 31, function 7, offset
    // 0xFFF. Reads answer with all bits set and the write is dropped, none of them touching the
    // bus.
    EXPECT_EQ(io_.PCI_Read_DWORD(256, 0, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(io_.PCI_Read_BYTE(3, 32, 0, 0), 0xFF);
    EXPECT_EQ(io_.PCI_Read_DWORD(3, 0, 8, 0), 0xFFFFFFFFu);
    EXPECT_EQ(io_.PCI_Read_DWORD(3, 0, 0, 0x1000), 0xFFFFFFFFu);
    io_.PCI_Write_Byte(3, 0, 0, 0x1000, 1);
    // Code and target must fit in 8 bits and the length in 16. Cut to size, 0x140 would become
    // 0x40, the code a read has in its record, and a length of 0x10000 would become 0.
    EXPECT_EQ(io_.WriteCmdALL(kBus, kDevice, kFunction, 0x140, command::kTargetSpi, 0, 0, 0, 0), -1);
    EXPECT_EQ(io_.WriteCmdALL(kBus, kDevice, kFunction, command::kRead, 0x100, 1, 0, 0, 0), -1);
    EXPECT_EQ(io_.WriteCmdALL(kBus, kDevice, kFunction, command::kEnd, command::kTargetSpi, 0x10000, 0, 0, 0), -1);
    EXPECT_EQ(board_.Bus().TotalAccessCount(), 0u);

    // A valid read still works, so the zero count above comes from the argument checks and not
    // from a closed bus.
    EXPECT_EQ(io_.PCI_Read_DWORD(kBus, kDevice, kFunction, 0), 0x31827E4Du);
}

TEST_F(VlmIoLibraryTest, TheDriverLoadsUnlessTheBoardSaysOtherwise) {
    // Loading reports success as nonzero and failure as 0, the opposite of the command calls,
    // where 0 is success.
    EXPECT_NE(io_.LoadVlmIODriver(), 0);
    EXPECT_EQ(io_.DriverError(), "");
    io_.UnloadVlmIODriver();
    EXPECT_FALSE(board_.Bus().IsOpen());
    board_.Bus().FailOpen("no driver here");
    EXPECT_EQ(io_.LoadVlmIODriver(), 0);
    EXPECT_EQ(io_.DriverError(), "no driver here");
}

// Two controllers programmed and read back from two threads at once.
TEST_F(VlmIoLibraryTest, TwoControllersCanBeAddressedFromTwoThreads) {
    constexpr PciAddress kOther{5, 0, 0};
    board_.AddController(Config(kOther));
    auto work = [this](PciAddress at, std::uint8_t seed, bool* ok) {
        *ok = Send(command::kWriteBegin, command::kTargetSpi, 0, 0, 0, 0, at) == 0;
        for (std::uint32_t a = 0; a < 512 && *ok; a += 8) {
            // Mixes seed and address so that data from the other controller or a wrong address is
            // noticed: seed 0x11 at address 8 gives 0x11111119. The high word is the complement.
            std::uint32_t word = seed * 0x01010101u ^ a;
            *ok = Send(command::kWriteData, command::kTargetSpi, 8, a, word, ~word, at) == 0;
        }
        *ok = *ok && Send(command::kEnd, command::kTargetSpi, 0, 512, 0, 0, at) == 0;
        for (std::uint32_t a = 0; a < 512 && *ok; a += 8) {
            std::uint32_t word = seed * 0x01010101u ^ a;
            // Alternates between the two ways of reading: addresses divisible by 16 use the
            // eight-byte record, the others four acknowledged data bytes. Only the low word is
            // compared, as both ways return it.
            Bytes bytes = Read(command::kTargetSpi, a % 16 == 0 ? 8 : 4, a, 0, at);
            *ok = bytes.size() >= 4 && (std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
                                           (std::uint32_t{bytes[3]} << 24)) == word;
        }
    };
    // Each thread writes its own flag, and the flags are read only after both joins, so they need
    // no lock.
    bool firstOk = false, secondOk = false;
    std::thread first(work, kHost, std::uint8_t{0x11}, &firstOk);
    std::thread second(work, kOther, std::uint8_t{0x22}, &secondOk);
    first.join();
    second.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
}

}  // namespace
}  // namespace vlm
