// Every part of the table identified through the real mailbox on the emulated
// board, and a part table that is wrong about a part's geometry caught by the
// compare, because the emulated flash erases by its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/RunContext.h"
#include "controller/CDazodudu.h"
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

using Bytes = std::vector<std::uint8_t>;
constexpr PciAddress kAt{3, 0, 0};

class NoDeviceNodes final : public DeviceStateService {
public:
    void SetXhciDeviceState(DeviceStateAction, std::uint8_t, std::uint8_t, std::uint8_t) override {}
};

class EmulatedPartsTest : public ::testing::Test {
protected:
    EmulatedPartsTest() : log(std::unique_ptr<EventSink>(new InMemoryEventSink)) { io.LoadVlmIODriver(); }

    // A write-protected flash of the part answering `id`, holding old firmware.
    emulator::EmulatedVlmController& AddController(const std::array<std::uint8_t, 3>& id) {
        emulator::EmulatedControllerConfig config;
        config.address = kAt;
        config.part = emulator::FindEmulatedFlashPart(id);
        config.idBytes = id;
        config.flash = ImageBuilder().Version("120605_00_0A_00").CodeSize(2000).Build();
        config.flashStatus = 0x1C;
        return board.AddController(std::move(config));
    }
    HostInfo Host() const {
        HostInfo host;
        host.ucBus = kAt.bus;
        host.ucDevice = kAt.device;
        host.ucFunction = kAt.function;
        return host;
    }

    emulator::EmulatedBoard board;
    ManualClock clock;
    VlmIoLibrary io{board.Bus(), clock};
    NoDeviceNodes deviceNodes;
    EventLogChannel log;
    CUtility context;
    CDazodudu dazodudu{io, clock, deviceNodes, &log, context};
};

class EveryPartTest : public EmulatedPartsTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(EveryPartTest, IsIdentifiedThroughTheMailboxAndUnprotected) {
    const FlashPart& row = FlashPartTable[GetParam()];
    // A concrete third byte for the rows that take any.
    std::array<std::uint8_t, 3> id = row.jedecId;
    if (id[2] == 0xFF) id[2] = 0x42;
    emulator::EmulatedVlmController& controller = AddController(id);
    EXPECT_EQ(dazodudu.Identify_SPIRom(Host()), row) << row.partName.data();
    EXPECT_EQ(controller.FlashStatus() & 0x1C, 0) << "left write-protected";
}

INSTANTIATE_TEST_SUITE_P(Table, EveryPartTest, ::testing::Range<std::size_t>(0, kFlashPartCount));

// The emulated part has 4 KiB sectors; a table that believes 64 KiB erases
// one sector per 64 KiB and the image does not land: the compare says so.
TEST_F(EmulatedPartsTest, WrongSectorSizeInTheTableShowsAsAFailedCompare) {
    emulator::EmulatedVlmController& controller = AddController({0xC2, 0x20, 0x13});  // MX25x4006E
    controller.SetFlashContents(Bytes(0x10000, 0x00));  // old contents everywhere the image goes
    FlashPart part = dazodudu.Identify_SPIRom(Host());
    ASSERT_EQ(part, FlashPartTable[5]);
    part.sectorUnits = 16;  // wrong: the part erases 4 KiB sectors

    const Bytes image = ImageBuilder().Version("130102_00_0B_01").CodeSize(30000).Build();
    Bytes buffer(kImageBufferSize, 0);
    std::copy(image.begin(), image.end(), buffer.begin());
    EXPECT_EQ(dazodudu.Update_Firmware(0, Host(), part, buffer, static_cast<std::uint32_t>(image.size())),
              result::kVerifyError);
    const Bytes flash = controller.FlashContents();
    EXPECT_FALSE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(EmulatedPartsTest, RightSectorSizeProgramsTheImage) {
    emulator::EmulatedVlmController& controller = AddController({0xC2, 0x20, 0x13});
    const FlashPart part = dazodudu.Identify_SPIRom(Host());
    const Bytes image = ImageBuilder().Version("130102_00_0B_01").CodeSize(30000).Build();
    Bytes buffer(kImageBufferSize, 0);
    std::copy(image.begin(), image.end(), buffer.begin());
    EXPECT_EQ(dazodudu.Update_Firmware(0, Host(), part, buffer, static_cast<std::uint32_t>(image.size())), 0);
    const Bytes flash = controller.FlashContents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

}  // namespace
}  // namespace vlm
