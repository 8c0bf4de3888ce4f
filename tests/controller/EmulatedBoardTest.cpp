// CDazodudu driven through the real mailbox library over the emulated board:
// the same configuration-space traffic real controllers get.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/RunContext.h"
#include "controller/CDazodudu.h"
#include "controller/ControllerRegisters.h"
#include "controller/FlashPartTable.h"
#include "controller/VlmIoLibrary.h"
#include "diag/EventLog.h"
#include "diag/ResultCode.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/EmulatedFlashParts.h"
#include "image/ImageBuilder.h"
#include "platform/Clock.h"
#include "platform/DeviceStateService.h"

namespace vlm {
namespace {

using emulator::EmulatedControllerConfig;
using emulator::EmulatedFault;
using emulator::EmulatedVlmController;
using Bytes = std::vector<std::uint8_t>;
using Pauses = std::vector<std::uint32_t>;

// The two versions differ so that the bytes read from the running firmware tell which image the
// controller started from.
constexpr VersionBytes kOldVersion{0x12, 0x06, 0x05, 0x00, 0x0A, 0xFF};
constexpr VersionBytes kNewVersion{0x13, 0x01, 0x02, 0x00, 0x0B, 0x01};

class NoDeviceNodes final : public DeviceStateService {
public:
    // Counts the requests without acting on them; one complete restart makes two, a disable and an
    // enable.
    void SetXhciDeviceState(DeviceStateAction, std::uint8_t, std::uint8_t, std::uint8_t) override { ++changes; }
    int changes = 0;
};

// The default code size is much larger than the 2000 used for the firmware already in the flash,
// so an update has more to write than the old image held.
Bytes ImageWith(const VersionBytes& version, std::uint16_t codeSize = 30000) {
    return ImageBuilder().Version(version).CodeSize(codeSize).Build();
}

class OverEmulatedBoard : public ::testing::Test {
protected:
    // The sink must be declared before the log that takes it over, and loading the library reports
    // success with a non-zero value.
    OverEmulatedBoard() : log(std::unique_ptr<EventSink>(sink)) {
        log.OpenEventSource();
        EXPECT_NE(io.LoadVlmIODriver(), 0);
    }

    // A controller whose flash holds firmware `version` and is write-protected.
    EmulatedVlmController& AddController(PciAddress at, std::array<std::uint8_t, 3> id,
                                         const VersionBytes& version = kOldVersion,
                                         std::vector<EmulatedFault> faults = {}) {
        EmulatedControllerConfig config;
        config.address = at;
        // The flash model is looked up by the same ID bytes the controller reports, so
        // identification and the behaviour of the part agree.
        config.part = emulator::FindEmulatedFlashPart(id);
        config.idBytes = id;
        config.flash = ImageWith(version, 2000);
        // Bits 2 to 4 are the protection bits of the status register; the tests mask with 0x1C to
        // see whether they are set or cleared.
        config.flashStatus = 0x1C;
        config.faults = std::move(faults);
        return board.AddController(std::move(config));
    }
    HostInfo Host(PciAddress at) const {
        HostInfo host;
        host.ucBus = at.bus;
        host.ucDevice = at.device;
        host.ucFunction = at.function;
        return host;
    }

    emulator::EmulatedBoard board;
    // The I/O library and dazodudu share this clock, so its list of pauses holds those of both, in
    // the order they were made.
    ManualClock clock;
    VlmIoLibrary io{board.Bus(), clock};
    NoDeviceNodes deviceNodes;
    InMemoryEventSink* sink = new InMemoryEventSink;
    EventLogChannel log;
    CUtility context;
    CDazodudu dazodudu{io, clock, deviceNodes, &log, context};
};

TEST_F(OverEmulatedBoard, IdentifiesPartsThroughTheirOwnIdentificationPaths) {
    struct Case {
        PciAddress at;
        std::array<std::uint8_t, 3> id;
        // Position of the expected entry in FlashPartTable, so reordering that table changes these
        // numbers.
        std::size_t row;
    };
    const Case cases[] = {
        {{2, 0, 0}, {0xC8, 0x40, 0x13}, 19},  // 0x9F, no extra bytes
        {{3, 0, 0}, {0x1F, 0x65, 0x33}, 33},  // 0x15, any third byte
        {{4, 0, 0}, {0x9D, 0x7E, 0x7F}, 41},  // 0x90 with 3 extra bytes
        {{5, 0, 0}, {0xC2, 0x22, 0x10}, 2},   // extra interface setting
    };
    for (const Case& c : cases) {
        EmulatedVlmController& controller = AddController(c.at, c.id);
        EXPECT_EQ(dazodudu.Identify_SPIRom(Host(c.at)), FlashPartTable[c.row]);
        // Every controller starts with the protection bits set, so finding them clear shows that
        // identification itself lifted the protection.
        EXPECT_FALSE(controller.FlashStatus() & 0x1C) << "left write-protected";
    }
    EXPECT_EQ(board.Controller({5, 0, 0})->SpiSettings(), (Bytes{0x80, 0x20}));
    EXPECT_TRUE(sink->Texts().empty());
}

TEST_F(OverEmulatedBoard, UpdatesProtectsAndRestartsIntoTheNewFirmware) {
    EmulatedVlmController& controller = AddController({3, 0, 0}, {0xC2, 0x20, 0x13});  // 4 KB sectors, 512 KB
    const HostInfo host = Host({3, 0, 0});
    const Bytes image = ImageWith(kNewVersion);
    Bytes buffer(kImageBufferSize, 0);
    // The buffer is larger than the image and zero behind it; the true length is passed
    // separately.
    std::copy(image.begin(), image.end(), buffer.begin());
    const auto length = static_cast<std::uint32_t>(image.size());

    const FlashPart part = dazodudu.Identify_SPIRom(host);
    ASSERT_EQ(part, FlashPartTable[5]);
    EXPECT_EQ(dazodudu.Update_Firmware(0, host, part, buffer, length), 0);

    const Bytes flash = controller.FlashContents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // A stretch as long as the image, starting at 0x10000, must read as zeros, not as the 0xFF
    // that erased flash returns.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x10000, flash.begin() + 0x10000 + length, [](auto b) { return b == 0; }));
    EXPECT_TRUE(controller.FlashStatus() & 0x1C) << "protected again";
    // Restarts and pauses are compared before Verify_Firmware runs, because verifying restarts the
    // controller as well and would add to both.
    EXPECT_EQ(controller.Restarts(), 1u);
    EXPECT_EQ(deviceNodes.changes, 2);
    std::array<std::uint8_t, 6> running{};
    // The version is asked of the running controller, so the new bytes show that it restarted into
    // the new image, beyond the flash merely holding it.
    EXPECT_EQ(dazodudu.GetFirmwareVersion(host, running), 0);
    EXPECT_EQ(running, kNewVersion);
    // The list starts with the fixture, so it covers the identification as well as the update.
    EXPECT_EQ(clock.Pauses(), (Pauses{200, 200, 500, 1000, 200, 200, 200, 500}));
    EXPECT_EQ(dazodudu.Verify_Firmware(host, part, buffer, length), 0);
    EXPECT_TRUE(sink->Texts().empty());
}

TEST_F(OverEmulatedBoard, ACorruptReadBackCostsOneAttempt) {
    EmulatedFault corrupt;
    corrupt.kind = EmulatedFault::Kind::kReadCorrupt;
    corrupt.address = 0x100;
    corrupt.mask = 0x01;
    corrupt.times = 3;  // three differing reads of one chunk: the first attempt fails
    EmulatedVlmController& controller = AddController({3, 0, 0}, {0xC8, 0x40, 0x13}, kOldVersion, {corrupt});
    const HostInfo host = Host({3, 0, 0});
    const Bytes image = ImageWith(kNewVersion);
    Bytes buffer(kImageBufferSize, 0);
    std::copy(image.begin(), image.end(), buffer.begin());

    const FlashPart part = dazodudu.Identify_SPIRom(host);
    ASSERT_EQ(part, FlashPartTable[19]);
    // All three corrupted reads are used up by the first attempt, so the second compares equal and
    // the update as a whole returns 0.
    EXPECT_EQ(dazodudu.Update_Firmware(2, host, part, buffer, static_cast<std::uint32_t>(image.size())), 0);

    EXPECT_EQ(controller.Restarts(), 2u);  // after the failed comparison, and at the end
    // Four erase commands are the total over both attempts: the retry erases and programs again
    // and does not merely repeat the comparison.
    EXPECT_EQ(controller.CommandCount(vlm318::CMD_SPI_ERASE), 4u);
    const Bytes flash = controller.FlashContents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    ASSERT_EQ(sink->Events().size(), 1u);
    EXPECT_EQ(sink->Events()[0].operation, "CDazodudu::Update_Firmware");
    // The 2 is the first argument given to Update_Firmware, and retry 0 is the first attempt. The
    // successful second attempt adds no log line.
    EXPECT_NE(sink->Texts()[0].find(" ucTargetNumber[2],Compare_Section Fail!!, ucRetry[0] "), std::string::npos);
}

TEST_F(OverEmulatedBoard, VerifyFindsAFlashThatDiffers) {
    AddController({3, 0, 0}, {0xC2, 0x20, 0x13});
    const HostInfo host = Host({3, 0, 0});
    Bytes buffer(kImageBufferSize, 0);
    const Bytes image = ImageWith(kNewVersion);
    std::copy(image.begin(), image.end(), buffer.begin());
    const FlashPart part = dazodudu.Identify_SPIRom(host);
    // The flash still holds the old image that AddController put there, while the buffer holds the
    // new one. The mismatch is returned as an error, and the controller is restarted all the same.
    EXPECT_EQ(dazodudu.Verify_Firmware(host, part, buffer, static_cast<std::uint32_t>(image.size())),
              result::kVerifyError);
    EXPECT_EQ(board.Controller({3, 0, 0})->Restarts(), 1u);
}

TEST_F(OverEmulatedBoard, ScansAllBusesAndReadsDeviceInformation) {
    for (PciAddress at : {PciAddress{7, 0, 0}, PciAddress{2, 3, 0}, PciAddress{4, 0, 0}, PciAddress{9, 0, 1}}) {
        AddController(at, {0xEF, 0x30, 0x13});
    }
    // Class 0C0330 marks a USB xHCI controller, but from another vendor. It must not take one of
    // the four table entries, so the match rests on the IDs and not on the class.
    board.AddFunction({1, 0, 0}, {.vendorId = 0x8086, .deviceId = 0x1234, .classCode = 0x0C0330});
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanAllBuses, 0, 0, 0), 0);

    ASSERT_EQ(context.ucHostCount, 4);
    // Scan order, not the order of adding: device 0 of function 0 by rising bus, then device 3,
    // then function 1.
    const PciAddress order[] = {{4, 0, 0}, {7, 0, 0}, {2, 3, 0}, {9, 0, 1}};
    for (std::uint8_t i = 0; i < 4; ++i) {
        const HostInfo& host = context.Hosts[i];
        EXPECT_EQ((PciAddress{host.ucBus, host.ucDevice, host.ucFunction}), order[i]);
        EXPECT_EQ(host.strVersion, "120605_00_0A_FF");
        EXPECT_EQ(host.strSvid, "7e4d");
        EXPECT_EQ(host.chipType, 0);
        EXPECT_EQ(board.Controller(order[i])->Xdata(vlm318::FWCTRL_ADDR) & vlm318::FWCTRL_CONTROL_BIT, 0);
    }
    EXPECT_TRUE(sink->Texts().empty());
}

TEST_F(OverEmulatedBoard, ScanBehindRootPortUsesTheSecondaryBus) {
    board.AddFunction({0, 0x1C, 0}, {.vendorId = 0x8086, .deviceId = 0xA110, .classCode = 0x060400});
    // The root port forwards to bus 6 once this register is set. The controller on bus 2 is there
    // to be missed: a scan of all buses would record both.
    board.Bus().WriteByte({0, 0x1C, 0}, vlm318::PCI_SECONDARY_BUS, 6);
    AddController({6, 0, 0}, {0xEF, 0x30, 0x13});
    AddController({2, 0, 0}, {0xEF, 0x30, 0x13});
    EXPECT_EQ(dazodudu.ScanPciBus(ScanMode::ScanBehindRootPort, 0, 0, 0), 0);
    ASSERT_EQ(context.ucHostCount, 1);
    EXPECT_EQ(context.Hosts[0].ucBus, 6);
}

}  // namespace
}  // namespace vlm
