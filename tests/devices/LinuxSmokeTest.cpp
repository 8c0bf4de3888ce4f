// Read-only look at this machine through the Linux implementations: whatever
// it has (or nothing) is found without error. Nothing is written, changed or
// signalled.
#include <gtest/gtest.h>

#include "Fakes.h"
#include "devices/ProgramInstances.h"
#include "devices/UsbPortCheck.h"
#include "devices/XhciInterfaces.h"
#include "platform/linux/LinuxSystemServices.h"
#include "platform/linux/SysfsDeviceManager.h"
#include "platform/linux/SysfsFirmwareTables.h"
#include "platform/linux/SysfsUsbTopology.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

TEST(LinuxSmoke, EnumeratesAndWalksThisMachine) {
    SysfsDeviceManager devices;
    SysfsUsbTopology topology;
    auto interfaces = devices.ListHostControllerInterfaces();
    CUtility utility;
    for (const auto& entry : interfaces) {
        ASSERT_TRUE(entry.interfacePath.has_value());
        EXPECT_TRUE(entry.interfacePath->starts_with("/sys/devices/")) << *entry.interfacePath;
        if (utility.ucHostCount < kMaxHosts) utility.Hosts[utility.ucHostCount++].strInterfacePath = *entry.interfacePath;
    }
    CheckUsbDevicesOnHosts(utility, topology);
    auto nodes = devices.ListPciDevices();
    if (nodes) {
        for (const auto& node : *nodes) EXPECT_FALSE(node.name.empty());
    }
    test::RecordingMessageBoxes boxes;
    FindXhciInterfaces(utility, devices, boxes);
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST(LinuxSmoke, FindsThisProcessAndReadsTheFirmwareTable) {
    test::TempDir runtime;
    class NoCommands final : public CommandRunner {
    public:
        int Run(const std::vector<std::string>&) override { return -1; }
    } runner;
    LinuxSystemServices services(runner, "/", runtime.path());
    // One read of the process list: other tests start and end the tool meanwhile.
    auto processes = services.ListProcesses();
    ASSERT_TRUE(processes.has_value());
    bool foundSelf = false;
    for (const auto& entry : *processes) foundSelf = foundSelf || entry.pid == services.OwnProcessId();
    EXPECT_TRUE(foundSelf);
    // Counting and finding agree on that one snapshot.
    test::FakeSystemServices snapshot;
    snapshot.processes = processes;
    EXPECT_EQ(CountProgramInstances(snapshot) > 0, FindProgramInstance(snapshot) != 0);

    auto raw = SysfsFirmwareTables().ReadRawSmbiosTable();
    if (!raw.empty()) {
        ASSERT_GE(raw.size(), 8u);
        std::uint32_t length = std::uint32_t{raw[4]} | (std::uint32_t{raw[5]} << 8) | (std::uint32_t{raw[6]} << 16) | (std::uint32_t{raw[7]} << 24);
        EXPECT_EQ(length, raw.size() - 8);
    }
}

}  // namespace
}  // namespace vlm
