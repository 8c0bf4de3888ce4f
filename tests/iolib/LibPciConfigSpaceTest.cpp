/*
 * Tests PCI configuration access through libpci, first on a tree of plain files in a temporary
 * directory, then on the machine's own bus. A test adds functions as 256-byte config files, opens
 * a LibPciConfigSpace on the tree, and checks reads by value and writes by reading the files back.
 * Failed reads give all ones and failed writes are counted; neither may print to stderr or stop
 * later accesses. The parsers for capability and lockdown text are tested on literal strings.
 */
#include "platform/linux/LibPciConfigSpace.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// A sysfs-like tree of plain files: libpci reads and writes them exactly as
// it would the kernel's configuration files, so writes can be tested without
// touching any hardware.
class LibPciFixtureTree : public ::testing::Test {
protected:
    void AddFunction(const std::string& name, std::uint32_t identity) {
        fs::create_directories(dir_ / "devices" / name);
        std::vector<char> bytes(256, 0);
        // Configuration space is little-endian, with the vendor in the low half: 0x31827E4D is
        // stored as 4D 7E 82 31, which is why a byte read at offset 1 gives 0x7E.
        for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(identity >> (8 * i));
        std::ofstream(dir_ / "devices" / name / "config", std::ios::binary).write(bytes.data(), 256);
    }
    std::vector<unsigned char> FileBytes(const std::string& name) {
        std::ifstream in(dir_ / "devices" / name / "config", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    test::TempDir dir_;
};

TEST_F(LibPciFixtureTree, ReadsWritesAndAbsentFunctions) {
    AddFunction("0000:03:00.0", 0x31827E4D);
    LibPciConfigSpace space(dir_.path());
    ASSERT_TRUE(space.Open()) << space.LastError();
    EXPECT_EQ(space.LastError(), "");
    EXPECT_EQ(space.MethodName(), "linux-sysfs");

    PciAddress controller{3, 0, 0};
    EXPECT_EQ(space.ReadDword(controller, 0), 0x31827E4Du);
    EXPECT_EQ(space.ReadByte(controller, 1), 0x7E);

    space.WriteDword(controller, 0xC0, 0x00081E40u);
    space.WriteByte(controller, 0xD0, 0x01);
    EXPECT_EQ(space.ReadDword(controller, 0xC0), 0x00081E40u);
    auto bytes = FileBytes("0000:03:00.0");
    ASSERT_EQ(bytes.size(), 256u);
    // Read from the file itself, not through libpci: 0x00081E40 must lie low byte first, 40 then
    // 1E.
    EXPECT_EQ(bytes[0xC0], 0x40);
    EXPECT_EQ(bytes[0xC1], 0x1E);
    EXPECT_EQ(bytes[0xD0], 0x01);
    EXPECT_EQ(space.FailedWrites(), 0u);

    // Stderr is captured around the failing accesses, so any message from them breaks the
    // empty-output check below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(space.ReadDword(PciAddress{9, 31, 7}, 0), 0xFFFFFFFFu);
    EXPECT_EQ(space.ReadByte(PciAddress{9, 31, 7}, 0), 0xFF);
    space.WriteByte(PciAddress{9, 31, 7}, 0xD0, 1);
    EXPECT_EQ(space.ReadDword(controller, 0x102), 0xFFFFFFFFu) << "unaligned";
    EXPECT_EQ(space.ReadDword(controller, 0x100), 0xFFFFFFFFu) << "past the end of a 256-byte file";
    // This offset is unaligned as well, and its four bytes would run past the 4096-byte extended
    // space.
    EXPECT_EQ(space.ReadDword(controller, 0xFFE), 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Only the write to the absent function counts; the failed reads leave the counter alone.
    EXPECT_EQ(space.FailedWrites(), 1u);
    EXPECT_EQ(space.ReadDword(controller, 0), 0x31827E4Du) << "still usable after failures";

    space.Close();
    EXPECT_EQ(space.ReadDword(controller, 0), 0xFFFFFFFFu) << "closed";
}

TEST_F(LibPciFixtureTree, OpenFailsWithAHintWhenNoBusIsVisible) {
    LibPciConfigSpace space(dir_.path() / "nothing");
    EXPECT_FALSE(space.Open());
    EXPECT_NE(space.LastError().find("no PCI bus visible"), std::string::npos) << space.LastError();
    // Reading after a failed Open is allowed and behaves like an absent device.
    EXPECT_EQ(space.ReadDword(PciAddress{0, 0, 0}, 0), 0xFFFFFFFFu);
}

TEST_F(LibPciFixtureTree, ThreadsOnDifferentFunctionsDoNotMixTheirAccesses) {
    AddFunction("0000:02:00.0", 0x31807E4D);
    AddFunction("0000:05:00.0", 0x31817E4D);
    LibPciConfigSpace space(dir_.path());
    ASSERT_TRUE(space.Open()) << space.LastError();
    auto worker = [&space](PciAddress address, std::uint32_t identity, bool* ok) {
        for (std::uint32_t i = 0; i < 2000; ++i) {
            space.WriteDword(address, 0xC4, i);
            // Reading back the counter catches a write that landed on the other function, and the
            // identity read catches an access made with the other thread's address.
            if (space.ReadDword(address, 0xC4) != i || space.ReadDword(address, 0) != identity) {
                *ok = false;
                return;
            }
        }
        *ok = true;
    };
    // Each thread writes only its own flag, and the flags are read after both joins, so they need
    // no lock. Starting at false, a flag turns true only after all 2000 rounds.
    bool firstOk = false;
    bool secondOk = false;
    std::thread first(worker, PciAddress{2, 0, 0}, 0x31807E4Du, &firstOk);
    std::thread second(worker, PciAddress{5, 0, 0}, 0x31817E4Du, &secondOk);
    first.join();
    second.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
}

TEST(LibPciDetail, CapabilityAndLockdownTexts) {
    EXPECT_TRUE(libpci_detail::StatusHasSysAdmin("Name:\tx\nCapEff:\t000001ffffffffff\n"));
    EXPECT_FALSE(libpci_detail::StatusHasSysAdmin("Name:\tx\nCapEff:\t0000000000000000\n"));
    // CAP_SYS_ADMIN is capability 21, so its mask is 1 << 21 = 0x200000; this line sets that bit
    // alone. Text that is not hex counts as not having it.
    EXPECT_TRUE(libpci_detail::StatusHasSysAdmin("CapEff:\t0000000000200000\n"));
    EXPECT_FALSE(libpci_detail::StatusHasSysAdmin("CapEff:\tzz\n"));
    EXPECT_FALSE(libpci_detail::StatusHasSysAdmin(""));
    // The active mode is the bracketed word. "none" is reported as an empty string, the same as
    // for empty text.
    EXPECT_EQ(libpci_detail::SelectedLockdown("[none] integrity confidentiality\n"), "");
    EXPECT_EQ(libpci_detail::SelectedLockdown("none [integrity] confidentiality\n"), "integrity");
    EXPECT_EQ(libpci_detail::SelectedLockdown(""), "");
}

// The machine's own bus, read only: identities must match what sysfs shows.
// Nothing is ever written.
TEST(LibPciRealBus, ReadsTheIdentityOfEveryVisibleFunctionReadOnly) {
    const fs::path devices = "/sys/bus/pci/devices";
    std::error_code error;
    if (!fs::is_directory(devices, error) || fs::is_empty(devices, error)) GTEST_SKIP() << "no PCI bus visible";

    LibPciConfigSpace space;
    // Open may fail here, for example without the needed privileges. The result is only recorded
    // and the reads below must work either way.
    bool writable = space.Open();
    RecordProperty("writable", writable ? "yes" : space.LastError());
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(devices, error)) {
        unsigned domain = 0, bus = 0, device = 0, function = 0;
        // Names look like 0000:03:00.0 in hex. Other domains are skipped because PciAddress
        // carries only bus, device and function.
        if (std::sscanf(entry.path().filename().c_str(), "%x:%x:%x.%x", &domain, &bus, &device, &function) != 4 ||
            domain != 0)
            continue;
        unsigned vendorId = 0, deviceId = 0;
        std::ifstream(entry.path() / "vendor") >> std::hex >> vendorId;
        std::ifstream(entry.path() / "device") >> std::hex >> deviceId;
        PciAddress address{static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device),
                           static_cast<std::uint8_t>(function)};
        EXPECT_EQ(space.ReadDword(address, 0), (deviceId << 16) | vendorId) << entry.path();
        EXPECT_EQ(space.ReadByte(address, 0), vendorId & 0xFF) << entry.path();
        ++compared;
    }
    testing::internal::CaptureStderr();
    bool foundAbsent = false;
    // Looks from the highest bus down for a function 1f.7 that sysfs does not list, to check a
    // quiet all-ones read on the real bus. If each one existed, this part would check nothing.
    for (unsigned bus = 255; bus > 0 && !foundAbsent; --bus) {
        char name[32];
        std::snprintf(name, sizeof name, "0000:%02x:1f.7", bus);
        if (fs::exists(devices / name, error)) continue;
        foundAbsent = true;
        EXPECT_EQ(space.ReadDword(PciAddress{static_cast<std::uint8_t>(bus), 31, 7}, 0), 0xFFFFFFFFu);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Without this the test would pass even if no directory entry had been parsed and compared.
    EXPECT_GT(compared, 0);
    space.Close();
}

}  // namespace
}  // namespace vlm
