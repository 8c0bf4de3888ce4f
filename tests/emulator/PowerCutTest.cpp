// The board's power loss: flash files that follow the flash, the power cut
// after N mailbox commands, and a controller left without a whole image.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "emulator/EmulatorTestSupport.h"
#include "emulator/FlashFileMapping.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"

namespace vlm::emulator {
namespace {

namespace fs = std::filesystem;
using test::ControllerConfig;
using test::FlashWithVersion;
using test::RawMailbox;
using Bytes = std::vector<std::uint8_t>;

constexpr PciAddress kFirst{3, 0, 0};
constexpr PciAddress kSecond{4, 0, 0};
constexpr std::uint8_t kDone = mailbox::kStatusWriteDone;

class PowerCutTest : public ::testing::Test {
protected:
    fs::path WriteScenario(const std::string& extra = "") {
        fs::path path = dir_ / "board.json";
        std::ofstream(path) << R"({ "controllers": [
            { "bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3010", "file": "host0.bin" } },
            { "bus": 4, "device": 0, "function": 0, "flash": { "jedec": "EF3010", "file": "host1.bin" } } ])"
                            << extra << "}";
        return path;
    }
    Bytes FileBytes(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    vlm::test::TempDir dir_;
};

TEST_F(PowerCutTest, FlashFilesFollowTheFlashBeforeAnySave) {
    auto board = EmulatedBoard::Load(WriteScenario());
    board->Bus().Open();  // the bus reaches the functions only with the driver loaded
    ASSERT_EQ(FileBytes("host0.bin").size(), 0x10000u) << "the part's size from the start";
    RawMailbox box(board->Bus(), kFirst);
    ASSERT_EQ(box.Erase(0, 1, 1), kDone);
    ASSERT_EQ(box.Program(0, {1, 2, 3, 4, 5, 6, 7, 8, 9}), kDone);

    Bytes file = FileBytes("host0.bin");
    ASSERT_EQ(file.size(), 0x10000u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 10), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF}));
    EXPECT_EQ(FileBytes("host1.bin"), Bytes(0x10000, 0xFF));
    EXPECT_FALSE(fs::exists(dir_ / "board.state.json")) << "the report waits for the orderly end";
    EXPECT_EQ(board->Save(), "");
    EXPECT_TRUE(fs::exists(dir_ / "board.state.json"));
}

// The address space (in bytes) the process uses now.
std::size_t AddressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// In a child process: opens the file for a part of `size` bytes with the
// address space too small to map it. Exits 3 when the open fails.
[[noreturn]] void GrowWithoutRoomForTheMapping(const fs::path& file, std::size_t size) {
    const rlimit limit{AddressSpaceInUse() + (std::size_t{64} << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    try {
        (void)FlashFileMapping::Open(file, size);
    } catch (const std::runtime_error&) {
        ::_exit(3);
    }
    ::_exit(0);
}

// A flash file shorter than its part grows only by erased bytes already
// written: a process that ends at any moment of the growth (here: its
// mapping fails for want of address space) leaves a valid flash file, never
// zeros where the flash reads erased.
TEST_F(PowerCutTest, AFlashFileGrowsOnlyByErasedBytes) {
    // The sanitizers' allocators cannot live with a small address-space limit.
    if (vlm::test::kUnderAddressSanitizer || vlm::test::kUnderThreadSanitizer) GTEST_SKIP() << "needs an address-space limit";
    const fs::path file = dir_ / "grow.bin";
    constexpr std::size_t kExisting = std::size_t{192} << 20;
    constexpr std::size_t kSize = kExisting + (std::size_t{1} << 20);
    std::ofstream(file, std::ios::binary).put('\x5A');
    fs::resize_file(file, kExisting);  // sparse: only the growth is written

    EXPECT_EXIT(GrowWithoutRoomForTheMapping(file, kSize), ::testing::ExitedWithCode(3), "");

    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kExisting));
    const Bytes grown(std::istreambuf_iterator<char>(in), {});
    EXPECT_LE(grown.size(), kSize - kExisting);
    EXPECT_TRUE(std::all_of(grown.begin(), grown.end(), [](std::uint8_t b) { return b == 0xFF; }))
        << "the grown part must read erased; " << grown.size() << " bytes, first "
        << static_cast<int>(grown.empty() ? -1 : grown[0]);
}

TEST_F(PowerCutTest, CommandsAfterTheCutNeverTakeEffectOnAnyController) {
    auto board = EmulatedBoard::Load(WriteScenario());
    board->Bus().Open();  // the bus reaches the functions only with the driver loaded
    int cuts = 0;
    board->SetPowerCut(3, [&cuts] { ++cuts; });
    RawMailbox first(board->Bus(), kFirst);
    RawMailbox second(board->Bus(), kSecond);
    // Counted over both controllers in the order submitted: 1, 2, 3 pass.
    first.WriteXdata(0x1000, {0x11});
    second.WriteXdata(0x1000, {0x21});
    first.WriteXdata(0x1001, {0x12});
    EXPECT_EQ(cuts, 0);
    second.WriteXdata(0x1001, {0x22});
    first.WriteXdata(0x1002, {0x13});

    EXPECT_EQ(cuts, 1) << "the cut happens once";
    EXPECT_EQ(board->SubmittedCommands(), 3u);
    EmulatedVlmController& a = *board->Controller(kFirst);
    EmulatedVlmController& b = *board->Controller(kSecond);
    EXPECT_EQ(a.Xdata(0x1000), 0x11);
    EXPECT_EQ(b.Xdata(0x1000), 0x21);
    EXPECT_EQ(a.Xdata(0x1001), 0x12);
    EXPECT_EQ(b.Xdata(0x1001), 0x00) << "command 4 never took effect";
    EXPECT_EQ(a.Xdata(0x1002), 0x00);
    EXPECT_EQ(board->StateReport()["mailbox_commands"], 3);
}

// A new action for a scenario's cut (the board server's) keeps its filter:
// only the second controller's commands count.
TEST_F(PowerCutTest, ReplacedActionKeepsTheScenarioFilter) {
    auto board = EmulatedBoard::Load(
        WriteScenario(R"(, "faults": [ { "kind": "power_cut", "controller": "04:00.0", "after_commands": 1 } ])"));
    board->Bus().Open();
    int cuts = 0;
    board->SetPowerCutAction([&cuts] { ++cuts; });
    RawMailbox first(board->Bus(), kFirst);
    RawMailbox second(board->Bus(), kSecond);
    first.WriteXdata(0x1000, {0x11});
    first.WriteXdata(0x1001, {0x12});
    second.WriteXdata(0x1000, {0x21});
    EXPECT_EQ(cuts, 0);
    second.WriteXdata(0x1001, {0x22});
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(board->Controller(kSecond)->Xdata(0x1001), 0x00) << "the cut command never took effect";
}

// The scenario's fault ends the process with SIGKILL: the flash files hold
// what the flash held, and nothing else is written.
TEST_F(PowerCutTest, ScenarioPowerCutKillsTheProcessLeavingTheFlashInItsFiles) {
    fs::path scenario = WriteScenario(R"(, "faults": [ { "kind": "power_cut", "after_commands": 2 } ])");
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto board = EmulatedBoard::Load(scenario);
        board->Bus().Open();  // the bus reaches the functions only with the driver loaded
        RawMailbox box(board->Bus(), kFirst);
        box.Erase(0, 1, 1);                     // command 1
        box.Send(command::kWriteBegin, command::kTargetSpi, 0, 0);  // command 2
        box.SendBytes(command::kEnd, command::kTargetSpi, 0, {0x5A});  // command 3: the power fails
        (void)board->Save();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(FileBytes("host0.bin"), Bytes(0x10000, 0xFF)) << "erased, and the write never happened";
    EXPECT_FALSE(fs::exists(dir_ / "board.state.json"));
}

// The boot loader starts only a whole image; anything else runs no firmware,
// and the mailbox still takes the commands that program a new image.
TEST(ControllerBoot, RunsOnlyAWholeImageAndStaysProgrammableWithout) {
    const Bytes whole = FlashWithVersion({0x12, 0x06, 0x05, 0x00, 0x0A, 0xFF});
    const std::size_t headerLength = 0x40;
    const std::size_t codeSum = headerLength + 7 + 0x200 + 8;
    struct Case {
        const char* what;
        Bytes flash;
        const char* version;
    };
    auto damaged = [&whole](std::size_t at, std::uint8_t value) {
        Bytes bytes = whole;
        bytes[at] = value;
        return bytes;
    };
    const Case cases[] = {
        {"whole image", whole, "120605_00_0A_FF"},
        {"blank", Bytes{}, "FFFFFF_FF_FF_FF"},
        {"written up to the code sum", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(codeSum)),
         "FFFFFF_FF_FF_FF"},
        {"code sum wrong", damaged(codeSum, static_cast<std::uint8_t>(whole[codeSum] + 1)), "FFFFFF_FF_FF_FF"},
        {"header sum wrong", damaged(headerLength, static_cast<std::uint8_t>(whole[headerLength] + 1)),
         "FFFFFF_FF_FF_FF"},
        {"header signature wrong", damaged(6, '3'), "FFFFFF_FF_FF_FF"},
        {"image signature wrong", damaged(headerLength + 7 + 0x200, 'X'), "FFFFFF_FF_FF_FF"},
    };
    for (const auto& c : cases) {
        EmulatedBoard board;
        EmulatedControllerConfig config = ControllerConfig(kFirst);
        config.flash = c.flash;
        EmulatedVlmController& controller = board.AddController(std::move(config));
        EXPECT_EQ(FormatVersion(controller.RunningVersion()), c.version) << c.what;

        board.Bus().Open();

        RawMailbox box(board.Bus(), kFirst);
        ASSERT_EQ(box.Erase(0, 2, 1), kDone) << c.what;
        ASSERT_EQ(box.Program(0, whole), kDone) << c.what;
        ASSERT_EQ(box.Restart(), kDone) << c.what;
        EXPECT_EQ(FormatVersion(controller.RunningVersion()), "120605_00_0A_FF") << c.what;
    }
}

}  // namespace
}  // namespace vlm::emulator
