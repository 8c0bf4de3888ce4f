// The carry-over against emulated controllers, through the controller object
// and the mailbox library, as a run does it.
#include <gtest/gtest.h>

#include "CarryOverFixture.h"
#include "controller/CDazodudu.h"
#include "controller/VlmIoLibrary.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/EmulatorTestSupport.h"
#include "platform/Clock.h"
#include "platform/DeviceStateService.h"

namespace vlm {
namespace {

using namespace vlm::test;

// Accepts the device state changes the controller object may ask for and drops them, so these
// tests need no real devices.
class IgnoredDeviceStates final : public DeviceStateService {
public:
    void SetXhciDeviceState(DeviceStateAction, std::uint8_t, std::uint8_t, std::uint8_t) override {}
};

// Connects the carry-over to the real controller object and mailbox library, with an emulated
// board underneath in place of hardware.
class EmulatedCarryOver : public CarryOverTest {
protected:
    // The driver has to be loaded before any controller is reached. The check is an EXPECT because
    // the ASSERT macros return from the function, which a constructor does not allow.
    EmulatedCarryOver() { EXPECT_EQ(io.LoadVlmIODriver(), 1); }

    // Adds the controller to both the emulated board and the context's host list. The order of
    // calls sets the host index, and the first one added supplies the board header. Tests hold the
    // returned reference while adding further controllers.
    emulator::EmulatedVlmController& AddController(std::uint8_t bus, const Bytes& contents) {
        auto config = emulator::test::ControllerConfig(PciAddress{bus, 0, 0});
        config.flash = contents;
        AddHost(bus);
        return board.AddController(std::move(config));
    }
    bool Run() { return CreateConfigRomFile(flash); }

    // What a worker does with the image of the run.
    int Program(std::size_t hostIndex) {
        const HostInfo& host = context.Hosts[hostIndex];
        // The flash part is identified for each host separately, as the controllers need not carry
        // the same one. A result of 0 means success.
        const FlashPart part = controller.Identify_SPIRom(host);
        return controller.Update_Firmware(static_cast<std::uint8_t>(hostIndex), host, part,
                                          context.firmwareImage.buffer, context.firmwareImage.length);
    }
    // Compares the flash with the same buffer and length that Program uses, so it passes only if
    // the carry-over reproduced what was programmed.
    int Verify(std::size_t hostIndex) {
        const HostInfo& host = context.Hosts[hostIndex];
        const FlashPart part = controller.Identify_SPIRom(host);
        return controller.Verify_Firmware(host, part, context.firmwareImage.buffer, context.firmwareImage.length);
    }
    static Bytes Start(const emulator::EmulatedVlmController& c, std::size_t length) {
        // The contents are held in a local so that both iterators belong to one object; length
        // must not exceed the flash size.
        const Bytes contents = c.FlashContents();
        return Bytes(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(length));
    }

    // The order of these members matters: the library takes the board's bus and the clock, the
    // controller takes the library, and the reader takes the controller, so each must be built
    // after those it refers to.
    emulator::EmulatedBoard board;
    ManualClock clock;
    VlmIoLibrary io{board.Bus(), clock};
    IgnoredDeviceStates deviceStates;
    CDazodudu controller{io, clock, deviceStates, &log, context};
    ControllerFlashReader flash{controller};
};

TEST_F(EmulatedCarryOver, BlankFlashGivesTheLoadedImage) {
    AddController(2, {});
    const Bytes loaded = NewImage().Entry(Entry(1, 1)).Build();
    Load(loaded);

    ASSERT_TRUE(Run());

    EXPECT_EQ(Programmed(), loaded);
    EXPECT_EQ(ConfigFileBytes(), loaded);
}

// Two controllers: the first one's board header goes to both, the rebuilt image
// (longer than the loaded one) is programmed whole, and a second run finds
// nothing to change, so a verify run passes.
TEST_F(EmulatedCarryOver, FirstBoardHeaderIsProgrammedWholeIntoEveryControllerAndStaysPut) {
    const Bytes firstBoard = BoardImage(200).Build();
    auto& first = AddController(2, firstBoard);
    // Another header length and prefix make the second board's header distinguishable, so the
    // comparisons below would show if it had been kept.
    auto& second = AddController(5, BoardImage(120).Prefix(0x22222222).Build());
    const Bytes loaded = NewImage().Entry(Entry(1, 0x41)).Entry(Entry(2, 0x42)).Build();
    Load(loaded);

    ASSERT_TRUE(Run());
    const Bytes rebuilt = Programmed();
    ASSERT_EQ(HeaderLengthOf(rebuilt), 216u);
    // Makes sure the rebuilt image really is longer; otherwise programming only the loaded length
    // would go unnoticed.
    ASSERT_GT(rebuilt.size(), loaded.size());
    EXPECT_EQ(ConfigFileBytes(), rebuilt);
    EXPECT_EQ(Start(first, firstBoard.size()), firstBoard) << "the carry-over only reads the flash";

    ASSERT_EQ(Program(0), 0);
    ASSERT_EQ(Program(1), 0);
    EXPECT_EQ(Start(first, rebuilt.size()), rebuilt);
    EXPECT_EQ(Start(second, rebuilt.size()), rebuilt);
    EXPECT_EQ(Check_Firmware_File(Start(second, rebuilt.size()), nullptr, nullptr), 0);

    // The loaded image goes back into the buffer, while the flash now holds the rebuilt one. Its
    // header ends with both entries, so it stays at 216 bytes.
    Load(loaded);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Programmed(), rebuilt);
    EXPECT_EQ(Verify(0), 0);
    EXPECT_EQ(Verify(1), 0);
}

TEST_F(EmulatedCarryOver, BoardImageLongerThanTheNewImageIsCarried) {
    const Bytes boardImage = BoardImage(2500).CodeSize(12000).Build();
    AddController(2, boardImage);
    const Bytes loaded = NewImage().CodeSize(2048).Build();
    Load(loaded);

    ASSERT_TRUE(Run());

    const Bytes rebuilt = Programmed();
    ASSERT_EQ(HeaderLengthOf(rebuilt), 2500u);
    // No entries are appended here, so even the length bytes match and the comparison can start at
    // byte 0.
    EXPECT_TRUE(std::equal(boardImage.begin(), boardImage.begin() + 2500, rebuilt.begin()));
    EXPECT_EQ(CodePartOf(rebuilt), CodePartOf(loaded));
}

TEST_F(EmulatedCarryOver, BoardImageWithWrongHeaderSumIsLoggedAndNotCarried) {
    AddController(2, BoardImage(200).CorruptHeaderSum().Build());
    const Bytes loaded = NewImage().Build();
    Load(loaded);

    ASSERT_TRUE(Run());

    EXPECT_EQ(Programmed(), loaded);
    // The checker's line arrives through the log given to the controller object, and just once for
    // the run.
    EXPECT_EQ(LoggedMessages("CDazodudu::Check_Firmware_File").size(), 1u);
}

}  // namespace
}  // namespace vlm
