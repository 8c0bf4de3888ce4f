/*
 * Drives the mailbox commands of CDazodudu against recording fakes and compares the exact sequence
 * of library calls they leave in the trace. Single commands, reads and writes come first, then the
 * chunked memory read, the control-bit change and the firmware restart that are built on them.
 * Device state changes and pauses land in the same trace as the library calls, so the restart
 * tests also check the order between them. The trace grows for as long as its rig lives, which is
 * why tests that loop over cases on one rig clear it first.
 */
#include <gtest/gtest.h>

#include "ControllerFixture.h"
#include "diag/ResultCode.h"

namespace vlm::test {
namespace {

using CommandChannel = ControllerTest;
using Lines = std::vector<std::string>;

TEST_F(CommandChannel, SendCommandWritesThenWaits) {
    EXPECT_EQ(dazodudu.Send_Command(host, CMD_SPI_OPCODE, TARGET_SPI, 1, 0, 0x06, 0), 0);
    // The SPI opcode 0x06 travels in the low data word, and the wait for write readiness follows
    // the command.
    EXPECT_EQ(trace.lines, (Lines{Cmd(0x19, 0x10, 1, 0, 6, 0), Io("Wait_Write_Ready")}));
}

TEST_F(CommandChannel, SendCommandPassesLibraryFailuresUp) {
    io.Fail(FailAt::WriteCmd, IsCode(CMD_SPI_OPCODE), -7, 1);
    EXPECT_EQ(dazodudu.Send_Command(host, CMD_SPI_OPCODE, TARGET_SPI, 1, 0, 0x06, 0), -7);
    EXPECT_EQ(trace.lines, (Lines{Cmd(0x19, 0x10, 1, 0, 6, 0)}));  // no wait after a refused command

    // The failure set above was given a count of 1 and is spent by now: the command itself gets
    // through and -9 comes from the wait.
    io.Fail(FailAt::WaitReady, IsCode(CMD_SPI_OPCODE), -9, 1);
    EXPECT_EQ(dazodudu.Send_Command(host, CMD_SPI_OPCODE, TARGET_SPI, 1, 0, 0x06, 0), -9);
}

TEST_F(CommandChannel, ShortReadTakesBytesFromConfigurationSpaceAndAcknowledges) {
    controller->SetVersion({0x12, 0x06, 0x05, 0x00, 0x0A, 0xFF});
    std::array<std::uint8_t, 6> version{};
    EXPECT_EQ(dazodudu.GetFirmwareVersion(host, version), 0);
    EXPECT_EQ(version, (std::array<std::uint8_t, 6>{0x12, 0x06, 0x05, 0x00, 0x0A, 0xFF}));
    // Six bytes mean six single-byte reads, at F0 to F5, after the second wait. The write of 1 to
    // E0 must come last, once the final byte has been fetched.
    EXPECT_EQ(trace.lines, (Lines{Cmd(0x40, 0x08, 6, 0x80, 0, 0), Io("Wait_Read_Ready"), Io("ReadCMD"),
                                  Io("Wait_Read_Ready"), Io("PCI_Read_BYTE F0"), Io("PCI_Read_BYTE F1"),
                                  Io("PCI_Read_BYTE F2"), Io("PCI_Read_BYTE F3"), Io("PCI_Read_BYTE F4"),
                                  Io("PCI_Read_BYTE F5"), Io("PCI_Write_Byte E0 1")}));
}

TEST_F(CommandChannel, EightByteReadTakesTheRecordAndDoesNotAcknowledge) {
    controller->SetXdata(SVID_ADDR, {1, 2, 3, 4, 5, 6, 7, 8});
    std::array<std::uint8_t, 8> bytes{};
    EXPECT_EQ(dazodudu.Read_Memory(host, TARGET_XDATA, 8, SVID_ADDR, 0, bytes), 0);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    // A full eight bytes arrive with the second ReadCMD, so neither the byte reads at F0 and up
    // nor the closing write to E0 appear.
    EXPECT_EQ(trace.lines, (Lines{Cmd(0x40, 0x04, 8, 0xF390, 0, 0), Io("Wait_Read_Ready"), Io("ReadCMD"),
                                  Io("Wait_Read_Ready"), Io("ReadCMD")}));
}

TEST_F(CommandChannel, ReadStopsAtTheFailingStep) {
    struct Case {
        FailAt stage;
        std::size_t callsMade;
    };
    // The failing call is traced too: a refused command leaves one line, a failed wait leaves the
    // command and the wait.
    for (const Case& c : {Case{FailAt::WriteCmd, 1}, Case{FailAt::WaitReady, 2}}) {
        trace.lines.clear();
        io.Fail(c.stage, IsCode(CMD_READ), -4, 1);
        std::array<std::uint8_t, 8> bytes{};
        EXPECT_EQ(dazodudu.Read_Memory(host, TARGET_XDATA, 8, 0, 0, bytes), -4);
        EXPECT_EQ(trace.lines.size(), c.callsMade);
    }
}

TEST_F(CommandChannel, ReadRefusesLengthsOutsideOneCommandAndShortOutputs) {
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(dazodudu.Read_Memory(host, TARGET_XDATA, 0, 0, 0, bytes), result::kInvalidParameter);
    EXPECT_EQ(dazodudu.Read_Memory(host, TARGET_XDATA, 9, 0, 0, bytes), result::kInvalidParameter);
    // The length of 8 is valid here, but the output holds only 7 bytes. As with lengths 0 and 9,
    // the refusal comes before the first library call, so the trace stays empty.
    EXPECT_EQ(dazodudu.Read_Memory(host, TARGET_XDATA, 8, 0, 0, std::span(bytes).first(7)), result::kInvalidParameter);
    EXPECT_TRUE(trace.lines.empty());
}

// The first byte goes to the lowest eight bits of the low word and the fifth starts the high word.
// 11 22 33 44 55 therefore becomes 0x44332211 and 0x00000055, with the unused high bytes zero, and
// the length field carries the real count of 5.
TEST_F(CommandChannel, WriteMemoryPacksBytesLittleEndian) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint32_t dataLow, dataHigh;
    };
    const Case cases[] = {
        {{0x02}, 0x00000002, 0},
        {{0x11, 0x22, 0x33, 0x44, 0x55}, 0x44332211, 0x00000055},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 0x04030201, 0x08070605},
    };
    for (const Case& c : cases) {
        trace.lines.clear();
        EXPECT_EQ(dazodudu.Write_Memory(host, 0xF340, c.bytes), 0);
        EXPECT_EQ(trace.lines, (Lines{Cmd(0x23, 0x04, static_cast<std::uint32_t>(c.bytes.size()), 0xF340, c.dataLow,
                                          c.dataHigh),
                                      Io("Wait_Write_Ready")}));
    }
    // One command carries one to eight bytes; nine bytes or none are refused and not split or
    // skipped.
    EXPECT_EQ(dazodudu.Write_Memory(host, 0xF340, std::vector<std::uint8_t>(9, 1)), result::kInvalidParameter);
    EXPECT_EQ(dazodudu.Write_Memory(host, 0xF340, {}), result::kInvalidParameter);
}

TEST_F(CommandChannel, Read8051MemoryGoesInChunksOfEight) {
    for (std::uint32_t i = 0; i < 20; ++i) controller->xdata[0xF800 + i] = static_cast<std::uint8_t>(i + 1);
    std::array<std::uint8_t, 20> bytes{};
    EXPECT_EQ(dazodudu.Read_8051_Memory(host, TARGET_XDATA, 0xF800, 20, bytes), 0);
    // Twenty bytes split into 8, 8 and 4. Each address advances by the bytes already read, and the
    // last command asks only for the 4 that remain.
    EXPECT_EQ(io.Commands(), (std::vector<MailboxCommand>{Command(0x40, 0x04, 8, 0xF800, 0, 0),
                                                          Command(0x40, 0x04, 8, 0xF808, 0, 0),
                                                          Command(0x40, 0x04, 4, 0xF810, 0, 0)}));
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(bytes[i], i + 1);
}

TEST_F(CommandChannel, Read8051MemoryStopsAtAFailingChunkAndLogsIt) {
    io.Fail(FailAt::WaitReady, IsRead(TARGET_XDATA, 0xF808), -3);
    std::array<std::uint8_t, 20> bytes{};
    EXPECT_EQ(dazodudu.Read_8051_Memory(host, TARGET_XDATA, 0xF800, 20, bytes), -3);
    EXPECT_EQ(io.Commands().size(), 2u);  // the third chunk is not asked for
    // The message names the chunk that failed, at F800 + 8 = F808, and not the start of the whole
    // read.
    EXPECT_EQ(LogLines(), (std::vector<LogLine>{{"CDazodudu::Read_8051_Memory",
                                                 " Read_Memory Fail!!, dwReadSize[8] , dwDoneSize + addr[f808]"}}));
}

TEST_F(CommandChannel, Read8051MemoryRefusesAChunkBeyondTheOutput) {
    std::array<std::uint8_t, 12> bytes{};
    EXPECT_EQ(dazodudu.Read_8051_Memory(host, TARGET_XDATA, 0xF800, 20, bytes), result::kInvalidParameter);
    // The first chunk fits the 12-byte output. The second would need 16, so it is refused before
    // its command is sent, leaving one command but the same log text as a failed read.
    EXPECT_EQ(io.Commands().size(), 1u);
    EXPECT_EQ(LogLines(), (std::vector<LogLine>{{"CDazodudu::Read_8051_Memory",
                                                 " Read_Memory Fail!!, dwReadSize[8] , dwDoneSize + addr[f808]"}}));
}

// The register is read, bit 2 (mask 0x04) is changed and the whole byte is written back, so the
// other seven bits must survive: 0xFF with the bit off gives 0xFB, 0x00 with it on gives 0x04. The
// last row shows that the write happens even when the bit already has the wanted value.
TEST_F(CommandChannel, SetControlBitChangesOnlyBitTwo) {
    struct Case {
        std::uint8_t before;
        bool on;
        std::uint8_t written;
    };
    for (const Case& c : {Case{0xFF, false, 0xFB}, Case{0x00, true, 0x04}, Case{0xFB, true, 0xFF},
                          Case{0x04, false, 0x00}, Case{0x04, true, 0x04}}) {
        controller->xdata[FWCTRL_ADDR] = c.before;
        trace.lines.clear();
        EXPECT_EQ(dazodudu.Set_Control_Bit(host, c.on), 0);
        // A one-byte read takes six calls: command, wait, ReadCMD, wait, one byte read and the
        // acknowledging write. The write command is therefore at index 6 and its wait at index 7.
        ASSERT_EQ(trace.lines.size(), 8u);
        EXPECT_EQ(trace.lines.front(), Cmd(0x40, 0x04, 1, 0xF3B4, 0, 0));
        EXPECT_EQ(trace.lines[6], Cmd(0x23, 0x04, 1, 0xF3B4, c.written, 0));
        EXPECT_EQ(controller->xdata[FWCTRL_ADDR], c.written);
    }
}

// Without the old value the other bits are unknown, so a failed read must end the change before a
// write command goes out.
TEST_F(CommandChannel, SetControlBitWritesNothingWhenTheReadFails) {
    io.Fail(FailAt::WriteCmd, IsCode(CMD_READ), -1);
    EXPECT_EQ(dazodudu.Set_Control_Bit(host, true), -1);
    EXPECT_TRUE(io.CommandsWithCode(CMD_WRITE).empty());
}

TEST_F(CommandChannel, RestartDisablesClearsTheMailboxRestartsWaitsAndEnables) {
    EXPECT_EQ(dazodudu.Restart_8051(host), 0);
    // The device is disabled before the mailbox registers are zeroed and enabled only after the
    // pause. Between the two, the write of 2 to F340 must precede the write of 1 to F342.
    EXPECT_EQ(trace.lines,
              (Lines{"Disable 02:00.0", Io("PCI_Write_Byte E0 0"), Io("PCI_Write_DWORD F0 0"),
                     Io("PCI_Write_DWORD F4 0"), Io("PCI_Write_DWORD F8 0"), Io("PCI_Write_DWORD FC 0"),
                     Cmd(0x23, 0x04, 1, 0xF340, 2, 0), Io("Wait_Write_Ready"), Cmd(0x23, 0x04, 1, 0xF342, 1, 0),
                     Io("Wait_Write_Ready"), "Pause 500", "Enable 02:00.0"}));
    EXPECT_EQ(Pauses(), (std::vector<std::uint32_t>{500}));
    EXPECT_EQ(controller->restarts, 1);
}

TEST_F(CommandChannel, RestartLeavesTheDeviceDisabledWhenAWriteFails) {
    // Each of the two restart writes fails once in turn. In both cases the failed wait is the last
    // traced call: neither the pause nor the enable follows.
    for (std::uint32_t failing : {RESTART_MODE_ADDR, RESTART_GO_ADDR}) {
        trace.lines.clear();
        io.Fail(FailAt::WaitReady, IsCodeAt(CMD_WRITE, failing), -2, 1);
        EXPECT_EQ(dazodudu.Restart_8051(host), -2);
        EXPECT_EQ(trace.lines.front(), "Disable 02:00.0");
        EXPECT_EQ(trace.lines.back(), Io("Wait_Write_Ready"));
        EXPECT_EQ(std::count(trace.lines.begin(), trace.lines.end(), "Enable 02:00.0"), 0);
    }
    EXPECT_TRUE(Pauses().empty());
}

// The driver read back decides: a firmware restart never runs under a bound
// driver, and a function left without its driver is bound once more and,
// failing that, named.
TEST_F(CommandChannel, RestartFollowsTheDriverReadBack) {
    // The restarts column also serves as the expected number of Enable lines, because the device
    // is enabled again exactly in the rows where the firmware was restarted.
    struct Case {
        const char* name;
        bool unbindRefused, probeFails, bindFails;
        int restarts;
        int rebinds;
        bool boundAtEnd, deferred;
        DriverNote note;
    };
    const Case cases[] = {
        {"driver lets go and comes back", false, false, false, 1, 0, true, false, DriverNote::None},
        {"unbind refused", true, false, false, 0, 0, true, true, DriverNote::RestartDeferred},
        {"probe fails, the bind brings it back", false, true, false, 1, 1, true, false, DriverNote::None},
        {"probe and bind fail", false, true, true, 1, 1, false, false, DriverNote::NoDriver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row keeps the trace, the log and the host table of one row out of the
        // next.
        ControllerRig rig;
        // The outcome is read back from the table entry and not from the host passed in, so the
        // controller has to be recorded before the restart.
        rig.context.ucHostCount = 1;
        rig.context.Hosts[0] = rig.host;
        rig.deviceStates.driverBound = true;
        rig.deviceStates.unbindRefused = c.unbindRefused;
        rig.deviceStates.probeFails = c.probeFails;
        rig.deviceStates.bindFails = c.bindFails;

        // The call returns 0 in all four rows, even when the restart was put off or the driver did
        // not come back. The difference shows only in the host entry, the note and the log.
        EXPECT_EQ(rig.dazodudu.Restart_8051(rig.host), 0);
        EXPECT_EQ(rig.controller->restarts, c.restarts);
        EXPECT_EQ(std::count(rig.trace.lines.begin(), rig.trace.lines.end(), "Rebind 02:00.0"), c.rebinds);
        EXPECT_EQ(std::count(rig.trace.lines.begin(), rig.trace.lines.end(), "Enable 02:00.0"), c.restarts);
        EXPECT_EQ(rig.context.Hosts[0].driverBoundAtEnd, c.boundAtEnd);
        EXPECT_EQ(rig.context.Hosts[0].firmwareRestartDeferred, c.deferred);
        EXPECT_EQ(rig.dazodudu.NoteOf(rig.host), c.note);
        const std::vector<LogLine> logged = rig.LogLines();
        if (c.note == DriverNote::None) {
            EXPECT_TRUE(logged.empty());
            continue;
        }
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].first, "CDazodudu::Restart_8051");
        // The log text uses the address with its 0000 domain in front, while the trace lines show
        // it without.
        const std::string text = c.note == DriverNote::NoDriver ? NoDriverText("0000:02:00.0")
                                                                : RestartDeferredText("0000:02:00.0");
        EXPECT_NE(logged[0].second.find(text), std::string::npos) << logged[0].second;
    }
}

// A function that had no driver before was not left without one by the
// restart: no bind, no note.
TEST_F(CommandChannel, RestartOfAFunctionWithoutDriverBindsNothing) {
    context.ucHostCount = 1;
    context.Hosts[0] = host;
    deviceStates.driverBound = false;
    // The probe is set to fail so that a rebind would show up if the code attempted one without
    // regard to the earlier state.
    deviceStates.probeFails = true;
    EXPECT_EQ(dazodudu.Restart_8051(host), 0);
    EXPECT_EQ(controller->restarts, 1);
    EXPECT_EQ(std::count(trace.lines.begin(), trace.lines.end(), "Rebind 02:00.0"), 0);
    EXPECT_EQ(context.Hosts[0].driverBoundAtEnd, false);
    EXPECT_EQ(dazodudu.NoteOf(host), DriverNote::None);
}

}  // namespace
}  // namespace vlm::test
