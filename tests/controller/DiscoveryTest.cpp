/*
 * Checks how controllers are found on the PCI bus and how their registers become the fields of a
 * host entry. The discovery tests start from a bus without controllers, add functions at chosen
 * addresses, run ScanPciBus in one of its modes and read the host table back. The device
 * information tests start from a recorded host with known register values and call
 * UpdateDeviceInfo directly. A scan links the two: each controller it records has its information
 * read at once and its control bit cleared, so failures in that reading are tested from both
 * sides.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "ControllerFixture.h"
#include "diag/ResultCode.h"

namespace vlm::test {
namespace {

using Addresses = std::vector<PciAddress>;
using LogLines_ = std::vector<LogLine>;

// A bus with no controller on it yet.
struct DiscoveryRig : ControllerRig {
    DiscoveryRig() : ControllerRig(false) {}
    Addresses Recorded() const {
        Addresses found;
        for (std::uint8_t i = 0; i < context.ucHostCount; ++i) {
            const HostInfo& h = context.Hosts[i];
            // Each entry must carry its own position in the table, which is checked here for every
            // test that asks for the recorded addresses.
            EXPECT_EQ(h.ucIndex, i);
            found.push_back({h.ucBus, h.ucDevice, h.ucFunction});
        }
        return found;
    }
};
class Discovery : public ::testing::Test, public DiscoveryRig {};

// Only labels a failing case with the addresses that were present.
std::string Text(const Addresses& addresses) {
    std::string text;
    for (const auto& a : addresses) text += AddressText(a) + " ";
    return text;
}

// Function is the outermost loop, then device, then bus. 05:00.0 is therefore recorded before
// 02:01.0, and 04:00.0 before 02:00.1, although their bus numbers are higher.
TEST_F(Discovery, AllBusesRecordsByFunctionThenDeviceThenBus) {
    struct Case {
        Addresses present;
        Addresses recorded;
    };
    const Case cases[] = {
        {{{3, 0, 0}, {2, 0, 0}}, {{2, 0, 0}, {3, 0, 0}}},
        {{{2, 1, 0}, {5, 0, 0}}, {{5, 0, 0}, {2, 1, 0}}},
        {{{2, 0, 1}, {4, 0, 0}}, {{4, 0, 0}, {2, 0, 1}}},
        {{{59, 31, 7}, {60, 0, 0}, {255, 0, 0}}, {{59, 31, 7}}},  // buses 60 and up are never looked at
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.present));
        DiscoveryRig rig;
        for (const auto& at : c.present) rig.io.AddController(at);
        EXPECT_EQ(rig.dazodudu.ScanPciBus(ScanMode::ScanAllBuses, 0, 0, 0), 0);
        EXPECT_EQ(rig.Recorded(), c.recorded);
    }
}

TEST_F(Discovery, AllBusesVisitsSixtyBusesInnermost) {
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanAllBuses, 0, 0, 0), result::kFwUnmatch);
    ASSERT_EQ(trace.lines.size(), 60u * 32u * 8u);
    EXPECT_EQ(trace.lines[0], "00:00.0 PCI_Read_DWORD 0");
    EXPECT_EQ(trace.lines[1], "01:00.0 PCI_Read_DWORD 0");
    EXPECT_EQ(trace.lines[60], "00:01.0 PCI_Read_DWORD 0");
    EXPECT_EQ(trace.lines[60 * 32], "00:00.1 PCI_Read_DWORD 0");
    EXPECT_EQ(trace.lines.back(), "3B:1F.7 PCI_Read_DWORD 0");
    EXPECT_EQ(context.ucHostCount, 0);
}

TEST_F(Discovery, KnowsOnlyTheMakersThreeControllers) {
    struct Case {
        std::uint32_t id;
        bool known;
    };
    // The dword at offset 0 holds the vendor in its low half and the device in its high half.
    // Devices 3180 to 3182 of vendor 7E4D are known; the other rows change the device, change the
    // vendor, or swap the halves.
    for (const Case& c : {Case{0x31807E4D, true}, Case{0x31817E4D, true}, Case{0x31827E4D, true},
                          Case{0x31837E4D, false}, Case{0x31807E4E, false}, Case{0x7E4D3180, false}}) {
        DiscoveryRig rig;
        rig.io.AddController({4, 0, 0}, c.id);
        EXPECT_EQ(rig.dazodudu.ScanPciBus(ScanMode::ScanOneAddress, 4, 0, 0), c.known ? 0 : result::kFwUnmatch) << std::hex << c.id;
        EXPECT_EQ(rig.context.ucHostCount, c.known ? 1 : 0);
    }
}

TEST_F(Discovery, RecordingReadsDeviceInformationThenClearsTheControlBit) {
    SimController& sim = io.AddController({6, 2, 1});
    sim.xdata[FWCTRL_ADDR] = 0xFF;
    sim.SetVersion({0x12, 0x06, 0x05, 0x00, 0x0A, 0xFF});
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanOneAddress, 6, 2, 1), 0);

    EXPECT_EQ(trace.lines.front(), "06:02.1 PCI_Read_DWORD 0");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;  // address, length
    for (const auto& c : io.CommandsWithCode(CMD_READ)) reads.emplace_back(c.address, c.length);
    // The version is read first, with its exact length of 6, then the registers in eight-byte
    // reads and the chip type with 4. The one-byte read of the control register comes after them
    // all, and the write below turns its 0xFF into 0xFB.
    EXPECT_EQ(reads, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                         {0x80, 6}, {0xF390, 8}, {0xF392, 8}, {0xF3D0, 8}, {0xF387, 8}, {0xF380, 8}, {0xF830, 8},
                         {0xF400, 8}, {0xF410, 8}, {0xF401, 8}, {0xF411, 8}, {0xF38C, 4}, {0xF3B4, 1}}));
    EXPECT_EQ(io.CommandsWithCode(CMD_WRITE), (std::vector<MailboxCommand>{{{6, 2, 1}, 0x23, 0x04, 1, 0xF3B4, 0xFB, 0}}));
    // The first three version bytes are joined without a separator and the other three follow
    // after underscores, all in two-digit upper-case hex.
    EXPECT_EQ(context.Hosts[0].strVersion, "120605_00_0A_FF");
    EXPECT_EQ(sim.xdata[FWCTRL_ADDR], 0xFB);
}

TEST_F(Discovery, AControllerWhoseInformationCannotBeReadStaysRecorded) {
    io.AddController({6, 0, 0});
    // No count is given, and the condition matches reads of every address, so the version read
    // already fails. The scan still returns 0 and keeps the entry, with its version empty.
    io.Fail(FailAt::WriteCmd, IsCode(CMD_READ), -1);
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanAllBuses, 0, 0, 0), 0);
    EXPECT_EQ(Recorded(), (Addresses{{6, 0, 0}}));
    EXPECT_EQ(context.Hosts[0].strVersion, "");
}

TEST_F(Discovery, AFifthControllerIsLoggedAndNotRecorded) {
    for (std::uint8_t bus = 1; bus <= 5; ++bus) io.AddController({bus, 0, 0});
    // A full table does not make the scan fail: the first four controllers in scan order are kept
    // and the result stays 0.
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanAllBuses, 0, 0, 0), 0);
    EXPECT_EQ(Recorded(), (Addresses{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}));
    EXPECT_EQ(LogLines(), (LogLines_{{"CDazodudu::ScanPciBus",
                                      " Bus=5, Device=0, Function=0, host table full, controller not recorded"}}));
    // The simulated register map has no entry for the control register, so the fifth controller
    // was neither read there nor had its control bit changed.
    EXPECT_EQ(io.Controller({5, 0, 0}).xdata.count(FWCTRL_ADDR), 0u);  // nothing was asked of it
}

TEST_F(Discovery, OneAddressLooksOnlyThere) {
    io.AddController({2, 0, 0});
    io.SetConfigDword({7, 0, 0}, 0, 0x12348086);  // another maker's function
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanOneAddress, 7, 0, 0), result::kFwUnmatch);
    EXPECT_EQ(context.ucHostCount, 0);
    // One ID read is the whole traffic: no neighbouring address is tried, and the unknown function
    // gets no mailbox command.
    EXPECT_EQ(trace.lines, (std::vector<std::string>{"07:00.0 PCI_Read_DWORD 0"}));

    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanOneAddress, 2, 0, 0), 0);
    EXPECT_EQ(Recorded(), (Addresses{{2, 0, 0}}));
}

TEST_F(Discovery, BehindRootPortLooksAtDeviceZeroOfTheSecondaryBus) {
    io.SetConfigByte({0, 0x1C, 0}, 0x19, 5);
    io.AddController({5, 1, 0});
    // The bus comes from byte 0x19 of the root port at 00:1C.0, the secondary bus number. The
    // address passed in plays no part: 05:01.0 is given and has a controller, yet only 05:00.0 is
    // looked at.
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanBehindRootPort, 5, 1, 0), result::kFwUnmatch);
    EXPECT_EQ(trace.lines, (std::vector<std::string>{"00:1C.0 PCI_Read_BYTE 19", "05:00.0 PCI_Read_DWORD 0"}));

    io.AddController({5, 0, 0});
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanBehindRootPort, 0, 0, 0), 0);
    EXPECT_EQ(Recorded(), (Addresses{{5, 0, 0}}));
}

TEST_F(Discovery, EveryScanStartsAnEmptyTableAndUnknownModesFindNothing) {
    io.AddController({2, 0, 0});
    io.AddController({3, 0, 0});
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanAllBuses, 0, 0, 0), 0);
    EXPECT_EQ(context.ucHostCount, 2);
    // The table is emptied before the mode is examined, so even a mode that scans nothing removes
    // the two entries of the previous scan.
    EXPECT_EQ(dazodudu.ScanPciBus(static_cast<ScanMode>(7), 2, 0, 0), result::kFwUnmatch);
    EXPECT_EQ(context.ucHostCount, 0);
}

TEST_F(Discovery, AFaultEndsTheScanWithMinusTwoAndReleasesTheLock) {
    io.AddController({2, 0, 0});
    // The fault strikes at bus 7, after bus 2 has already been visited, since buses advance
    // fastest. The controller found there does not turn the result into success.
    io.onReadDword = [](PciAddress at, std::uint32_t) {
        if (at.bus == 7) throw std::system_error(EIO, std::generic_category());
    };
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanAllBuses, 0, 0, 0), result::kFwUnmatch);
    // EIO is 5 on Linux, and the code carried by the exception is what the log line shows.
    EXPECT_EQ(LogLines(), (LogLines_{{"CDazodudu::ScanPciBus", " dwErrorCode 5"}}));

    io.onReadDword = nullptr;
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanAllBuses, 0, 0, 0), 0);  // the lock is free again
}

// ---- Device information ----

// A controller whose registers hold known values, recorded as host 0.
struct DeviceInfoRig : ControllerRig {
    DeviceInfoRig() {
        // UpdateDeviceInfo takes a table index, so the entry itself has to point at the simulated
        // controller on bus 2; the rig's separate host is not consulted.
        context.Hosts[0].ucBus = 2;
        controller->SetVersion({0x12, 0x06, 0x05, 0x00, 0x0A, 0xFF});
        controller->SetXdata(SVID_ADDR, {0x34, 0x12});
        controller->SetXdata(SSID_ADDR, {0xAB, 0xCD});
        controller->SetXdata(BATTERYCHARGE_ADDR, {0xFE});
        controller->SetXdata(SMI_ADDR, {0x5A});
        controller->SetXdata(SSC_ADDR, {0x33});
        controller->SetXdata(HSRFD_ADDR, {0x01, 0x02, 0x03, 0x04});
        controller->SetXdata(SSEMPCURADJUST_PORTA_ADDR, {0x44});
        controller->SetXdata(SSEMPCURADJUST_PORTB_ADDR, {0x55});
        controller->SetXdata(SSEMPCURENABLE_PORTA_ADDR, {0xFF});
        controller->SetXdata(SSEMPCURENABLE_PORTB_ADDR, {0x06});
        controller->SetXdata(CHIPTYPE_ADDR, {0x30});
    }
    HostInfo& Host() { return context.Hosts[0]; }
};
class DeviceInfo : public ::testing::Test, public DeviceInfoRig {};

TEST_F(DeviceInfo, FieldsFromTheRegisters) {
    EXPECT_EQ(dazodudu.UpdateDeviceInfo(0), 0);
    EXPECT_EQ(Host().strVersion, "120605_00_0A_FF");
    // Two-byte IDs are stored low byte first and shown in lower-case hex: 34 12 becomes "1234" and
    // AB CD becomes "cdab".
    EXPECT_EQ(Host().strSvid, "1234");
    EXPECT_EQ(Host().strSsid, "cdab");
    // Only the low two bits count: 0xFE gives 2. The two enable fields further down follow the
    // same rule, 0xFF giving 3 and 0x06 giving 2.
    EXPECT_EQ(Host().ucBatteryCharge, 2);
    EXPECT_EQ(Host().ucSmi, 0x5A);
    EXPECT_EQ(Host().ucSsc, 0x33);
    // Three bytes are combined, lowest first. The fourth register byte, 0x04, must not appear in
    // the value.
    EXPECT_EQ(Host().dwHsrfd, 0x030201u);
    EXPECT_EQ(Host().ucSsEmpCurAdjustA, 0x44);
    EXPECT_EQ(Host().ucSsEmpCurAdjustB, 0x55);
    EXPECT_EQ(Host().ucSsEmpCurEnableA, 3);
    EXPECT_EQ(Host().ucSsEmpCurEnableB, 2);
    EXPECT_EQ(Host().chipType, 0);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(DeviceInfo, ChipTypeIsKnownFrom0x30) {
    // The limit lies between 0x2F and 0x30: bytes below it give 0xFF, bytes from it upwards give
    // 0. The result starts at 0x77, a value neither outcome produces, so a call that left it
    // untouched would show.
    for (auto [byte, chipType] : {std::pair{0x2F, 0xFF}, std::pair{0x30, 0x00}, std::pair{0x00, 0xFF}, std::pair{0xFF, 0x00}}) {
        controller->SetXdata(CHIPTYPE_ADDR, {static_cast<std::uint8_t>(byte)});
        std::uint8_t result = 0x77;
        EXPECT_EQ(dazodudu.GetChipType(Host(), result), 0);
        EXPECT_EQ(result, chipType) << byte;
    }
    io.Fail(FailAt::WriteCmd, IsRead(TARGET_XDATA, CHIPTYPE_ADDR), -1);
    std::uint8_t result = 0xFF;
    EXPECT_EQ(dazodudu.GetChipType(Host(), result), -1);
    EXPECT_EQ(result, 0xFF);
}

// Each field rendered as text, so that one table covers strings and numbers.
struct Field {
    std::uint32_t address;
    const char* name;
    std::function<std::string(const HostInfo&)> value;
    std::string read;      // from the registers set up above
    std::string fallback;  // after a failed read
};

std::string Number(unsigned value) { return std::to_string(value); }

// The order must be the one in which UpdateDeviceInfo reads the registers, because the failure
// test uses a field's position to decide whether it was read, failed or never reached. The names
// are the texts expected in the log, hence "Get Chip Type" for the last one.
const std::vector<Field>& Fields() {
    static const std::vector<Field> fields = {
        {SVID_ADDR, "SVID_ADDR", [](const HostInfo& h) { return h.strSvid; }, "1234", "FFFF"},
        {SSID_ADDR, "SSID_ADDR", [](const HostInfo& h) { return h.strSsid; }, "cdab", "FFFF"},
        {BATTERYCHARGE_ADDR, "BATTERYCHARGE_ADDR", [](const HostInfo& h) { return Number(h.ucBatteryCharge); }, "2", "119"},
        {SMI_ADDR, "SMI_ADDR", [](const HostInfo& h) { return Number(h.ucSmi); }, "90", "119"},
        {SSC_ADDR, "SSC_ADDR", [](const HostInfo& h) { return Number(h.ucSsc); }, "51", "119"},
        {HSRFD_ADDR, "HSRFD_ADDR", [](const HostInfo& h) { return Number(h.dwHsrfd); }, "197121", "65535"},
        {SSEMPCURADJUST_PORTA_ADDR, "SSEMPCURADJUST_PORTA_ADDR", [](const HostInfo& h) { return Number(h.ucSsEmpCurAdjustA); }, "68", "255"},
        {SSEMPCURADJUST_PORTB_ADDR, "SSEMPCURADJUST_PORTB_ADDR", [](const HostInfo& h) { return Number(h.ucSsEmpCurAdjustB); }, "85", "255"},
        {SSEMPCURENABLE_PORTA_ADDR, "SSEMPCURENABLE_PORTA_ADDR", [](const HostInfo& h) { return Number(h.ucSsEmpCurEnableA); }, "3", "255"},
        {SSEMPCURENABLE_PORTB_ADDR, "SSEMPCURENABLE_PORTB_ADDR", [](const HostInfo& h) { return Number(h.ucSsEmpCurEnableB); }, "2", "0"},
        {CHIPTYPE_ADDR, "Get Chip Type", [](const HostInfo& h) { return Number(h.chipType); }, "0", "255"},
    };
    return fields;
}

// Fields hold these before the read: strings "old", numbers 0x77.
void FillWithOldValues(HostInfo& host) {
    host.strSvid = host.strSsid = "old";
    host.ucBatteryCharge = host.ucSmi = host.ucSsc = 0x77;
    host.ucSsEmpCurAdjustA = host.ucSsEmpCurAdjustB = host.ucSsEmpCurEnableA = host.ucSsEmpCurEnableB = 0x77;
    host.chipType = 0x77;
    host.dwHsrfd = 0x77;
}

TEST_F(DeviceInfo, AFailedReadStopsTheRestAndSetsItsFallback) {
    const auto& fields = Fields();
    // Each field fails once, on a fresh rig. Fields before it hold their register values, the
    // failing one its fallback, and those after it what they held before the call.
    for (std::size_t failing = 0; failing < fields.size(); ++failing) {
        SCOPED_TRACE(fields[failing].name);
        DeviceInfoRig rig;
        FillWithOldValues(rig.Host());
        rig.io.Fail(FailAt::WaitReady, IsRead(TARGET_XDATA, fields[failing].address), -1);

        EXPECT_EQ(rig.dazodudu.UpdateDeviceInfo(0), -1);

        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::string old = fields[i].address == SVID_ADDR || fields[i].address == SSID_ADDR ? "old" : "119";
            const std::string expected = i < failing ? fields[i].read : i == failing ? fields[i].fallback : old;
            EXPECT_EQ(fields[i].value(rig.Host()), expected) << fields[i].name;
        }
        const bool chip = fields[failing].address == CHIPTYPE_ADDR;
        // Two lines are logged for one failure, the lower level first: the chunk with its size and
        // address, then the field name with the result. Only the chip type is read with length 4.
        EXPECT_EQ(rig.LogLines(),
                  (LogLines_{{"CDazodudu::Read_8051_Memory",
                              FormatEventText(" Read_Memory Fail!!, dwReadSize[%x] , dwDoneSize + addr[%x]", chip ? 4 : 8,
                                              fields[failing].address)},
                             {"CDazodudu::UpdateDeviceInfo", std::string(" ") + fields[failing].name + " Failed(-1), "}}));
        // If the first field fails, index 0, two reads were sent: the version and that field. A
        // larger count would mean reading went on after the failure.
        EXPECT_EQ(rig.io.CommandsWithCode(CMD_READ).size(), failing + 2);  // version, then up to the failing one
    }
}

TEST_F(DeviceInfo, AFailedVersionReadReadsNothingElse) {
    Host().strVersion = "";
    io.Fail(FailAt::WriteCmd, IsRead(TARGET_CODE, 0x80), -3);
    EXPECT_EQ(dazodudu.UpdateDeviceInfo(0), -3);
    EXPECT_EQ(Host().strVersion, "");
    EXPECT_EQ(io.Commands().size(), 1u);
    // Unlike the messages for the register fields, the one for the version also names the
    // controller's bus, device and function.
    EXPECT_EQ(LogLines(),
              (LogLines_{{"CDazodudu::Read_8051_Memory", " Read_Memory Fail!!, dwReadSize[6] , dwDoneSize + addr[80]"},
                         {"CDazodudu::UpdateDeviceInfo", " Bus=2, Device=0, Function=0, GetFirmwareVersion Failed(-3), "}}));
}

TEST_F(DeviceInfo, RefusesAnIndexOutsideTheTable) {
    // The table has four entries, so 4 is the first index past its end; it is refused before a
    // command is sent.
    EXPECT_EQ(dazodudu.UpdateDeviceInfo(4), result::kInvalidParameter);
    EXPECT_TRUE(io.Commands().empty());
}

}  // namespace
}  // namespace vlm::test
