// The emulated bus and board behave like hardware where the tool could be
// wrong: nothing answers without the driver, and commands take their time.
#include <gtest/gtest.h>

#include <fstream>

#include "emulator/EmulatorTestSupport.h"
#include "support/TempDir.h"

namespace vlm::emulator {
namespace {

using test::ControllerConfig;
using test::RawMailbox;
constexpr PciAddress kHost{3, 0, 0};
constexpr std::uint16_t kScratch = 0x40;  // a plain configuration byte

TEST(EmulatedBusTest, WithoutTheDriverReadsAreAllOnesAndWritesAreDropped) {
    EmulatedBoard board;
    board.AddController(ControllerConfig(kHost));
    EmulatedPciBus& bus = board.Bus();

    // The controller is already on the board, yet the closed bus answers 0xFFFFFFFF for it. After
    // Open the same dword is 0x31827E4D: device ID 3182 in the upper half, vendor ID 7E4D in the
    // lower.
    EXPECT_EQ(bus.ReadDword(kHost, 0), 0xFFFFFFFFu) << "before the driver is loaded";
    ASSERT_TRUE(bus.Open());
    EXPECT_EQ(bus.ReadDword(kHost, 0), 0x31827E4Du);
    bus.WriteByte(kHost, kScratch, 0x11);

    // A plain configuration byte and a mailbox submission are both tried on the closed bus, since
    // a doorbell that got through would show only in the controller's command counts.
    bus.Close();
    EXPECT_EQ(bus.ReadDword(kHost, 0), 0xFFFFFFFFu);
    EXPECT_EQ(bus.ReadByte(kHost, mailbox::kStatus), 0xFF);
    bus.WriteByte(kHost, kScratch, 0x22);
    bus.WriteDword(kHost, mailbox::kCommand, 0);
    bus.WriteByte(kHost, mailbox::kDoorbell, mailbox::kDoorbellSubmit);

    // Configuration contents belong to the controller and outlive Close, so the 0x11 from the
    // first session is still there.
    ASSERT_TRUE(bus.Open());
    EXPECT_EQ(bus.ReadByte(kHost, kScratch), 0x11) << "the write after unloading was dropped";
    EXPECT_TRUE(board.Controller(kHost)->CommandCounts().empty()) << "no doorbell reached the controller";
    EXPECT_EQ(bus.OpenCount(), 2u);
}

class BusyPollsTest : public ::testing::Test {
protected:
    // Status reads that show BUSY after a command, for the controller at `at`.
    int BusyReads(EmulatedBoard& board, PciAddress at) {
        // SpiOpcode already returns the first status read, so the loop counts that one before it
        // reads again. With busy_polls 2 the reads give busy, busy, done and the result is 2. The
        // cap of 1000 keeps a controller that never finishes from hanging the test.
        RawMailbox box(board.Bus(), at);
        std::uint8_t status = box.SpiOpcode(0x06);
        int busy = 0;
        for (; status == mailbox::kStatusBusy && busy < 1000; ++busy) status = box.Status();
        return busy;
    }
    vlm::test::TempDir dir_;
};

TEST_F(BusyPollsTest, BoardWideDefaultHoldsForControllersWithoutTheirOwn) {
    const auto scenario = dir_.path() / "board.json";
    std::ofstream(scenario) << R"({ "busy_polls": 5, "controllers": [
        { "bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3013" } },
        { "bus": 4, "device": 0, "function": 0, "flash": { "jedec": "EF3013" }, "busy_polls": 0 },
        { "bus": 5, "device": 0, "function": 0, "flash": { "jedec": "EF3013" }, "busy_polls": 2 } ] })";
    auto board = EmulatedBoard::Load(scenario);
    ASSERT_TRUE(board->Bus().Open());
    EXPECT_EQ(BusyReads(*board, {3, 0, 0}), 5);
    // An explicit 0 is the controller's own value and wins over the board's 5; it does not mean
    // "not set".
    EXPECT_EQ(BusyReads(*board, {4, 0, 0}), 0);
    EXPECT_EQ(BusyReads(*board, {5, 0, 0}), 2);
}

TEST_F(BusyPollsTest, NoDefaultMeansEveryCommandIsDoneAtOnce) {
    const auto scenario = dir_.path() / "board.json";
    std::ofstream(scenario) << R"({ "controllers": [ { "bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3013" } } ] })";
    auto board = EmulatedBoard::Load(scenario);
    ASSERT_TRUE(board->Bus().Open());
    EXPECT_EQ(BusyReads(*board, {3, 0, 0}), 0);
}

TEST_F(BusyPollsTest, TimeModelAddsUpAccessesErasesAndProgramming) {
    const auto scenario = dir_.path() / "board.json";
    std::ofstream(scenario) << R"({ "time_model": { "config_access_us": 1, "page_program_us": 256, "erase_4k_ms": 10 },
        "controllers": [ { "bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3013" } } ] })";
    auto board = EmulatedBoard::Load(scenario);
    ASSERT_TRUE(board->Bus().Open());
    RawMailbox box(board->Bus(), kHost);
    ASSERT_EQ(box.Erase(0, 2, 1), mailbox::kStatusWriteDone);
    ASSERT_EQ(box.Program(0, std::vector<std::uint8_t>(16, 0x00)), mailbox::kStatusWriteDone);
    // Two 4 KiB sectors at 10 ms make 20 ms. Programming is charged by the byte, not by the
    // started page: 16 bytes at 256 us per 256 bytes are 16 us, or 0.016 ms. Accesses cost 1 us
    // each and are compared with the bus's own count, so the test does not depend on how many the
    // mailbox needs.
    const nlohmann::json modelled = board->StateReport()["controllers"][0]["modelled_time_ms"];
    const double accesses = static_cast<double>(board->Bus().AccessCount(kHost));
    EXPECT_DOUBLE_EQ(modelled["erase"].get<double>(), 20.0);
    EXPECT_DOUBLE_EQ(modelled["program"].get<double>(), 0.016);
    EXPECT_DOUBLE_EQ(modelled["config_accesses"].get<double>(), accesses / 1000.0);
    EXPECT_DOUBLE_EQ(modelled["total"].get<double>(), 20.016 + accesses / 1000.0);
}

TEST_F(BusyPollsTest, NoTimeModelNoModelledTime) {
    const auto scenario = dir_.path() / "board.json";
    std::ofstream(scenario) << R"({ "controllers": [ { "bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3013" } } ] })";
    auto board = EmulatedBoard::Load(scenario);
    // The bus stays closed here; the report comes from the board and needs no driver.
    EXPECT_FALSE(board->StateReport()["controllers"][0].contains("modelled_time_ms"));
}

}  // namespace
}  // namespace vlm::emulator
