/*
 * Builds a CDazodudu on fakes that record what it does, for the controller tests to inherit. The
 * I/O library, the clock and the device state service write into one shared trace, so a test can
 * compare the order of calls across all three, while logged errors are collected in a separate
 * in-memory sink. A test usually sets register values or failures first, calls dazodudu, then
 * compares the trace, the commands, the log or the simulated controller.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FakeControllerIo.h"
#include "common/RunContext.h"
#include "controller/CDazodudu.h"
#include "controller/ControllerRegisters.h"
#include "diag/EventLog.h"

namespace vlm::test {

using namespace vlm318;

// One logged line: the operation name and the message after "\r\n<op>:<line>:".
using LogLine = std::pair<std::string, std::string>;

// The matchers capture their arguments by value because they are called later, when commands are
// sent, after the arguments themselves are gone.
inline FakeControllerIo::Match IsCode(std::uint32_t code) {
    return [code](const MailboxCommand& c) { return c.code == code; };
}
inline FakeControllerIo::Match IsRead(std::uint32_t target, std::uint32_t address) {
    return [=](const MailboxCommand& c) { return c.code == CMD_READ && c.target == target && c.address == address; };
}
inline FakeControllerIo::Match IsCodeAt(std::uint32_t code, std::uint32_t address) {
    return [=](const MailboxCommand& c) { return c.code == code && c.address == address; };
}

// A CDazodudu wired to the recording fakes, with one controller at 02:00.0.
struct ControllerRig {
    static constexpr PciAddress kAt{2, 0, 0};

    // The log takes ownership of the sink through the unique_ptr, and the plain pointer stays
    // behind for reading the events. That works only while sink is declared before log.
    explicit ControllerRig(bool addController = true) : log(std::unique_ptr<EventSink>(sink)) {
        log.OpenEventSource();
        host.ucBus = kAt.bus;
        host.ucDevice = kAt.device;
        host.ucFunction = kAt.function;
        if (addController) controller = &io.AddController(kAt);
    }

    // A command as the trace shows it, for the host's controller.
    static std::string Cmd(std::uint32_t code, std::uint32_t target, std::uint32_t length, std::uint32_t address,
                           std::uint32_t dataLow, std::uint32_t dataHigh) {
        char text[96];
        // Length is decimal and the address unpadded hex: code 0x23, target 4, length 1, address
        // 0xF340 and data 2 give "02:00.0 WriteCmdALL 23 04 1 F340 00000002 00000000".
        std::snprintf(text, sizeof text, "WriteCmdALL %02X %02X %u %X %08X %08X", code, target, length, address,
                      dataLow, dataHigh);
        return Io(text);
    }
    static std::string Io(const std::string& text) { return AddressText(kAt) + " " + text; }
    static MailboxCommand Command(std::uint32_t code, std::uint32_t target, std::uint32_t length, std::uint32_t address,
                                  std::uint32_t dataLow, std::uint32_t dataHigh) {
        return MailboxCommand{kAt, code, target, length, address, dataLow, dataHigh};
    }

    // Every logged line, after checking its "\r\n<operation>:<line>:" frame.
    std::vector<LogLine> LogLines() const {
        std::vector<LogLine> lines;
        for (const auto& event : sink->Events()) {
            // The source line must be positive and match the frame, but it is left out of the
            // result, so moving code does not change the expected lines.
            const std::string frame = "\r\n" + event.operation + ":" + std::to_string(event.line) + ":";
            EXPECT_EQ(event.type, kEventTypeError);
            EXPECT_GT(event.line, 0);
            EXPECT_EQ(event.text.substr(0, frame.size()), frame) << event.text;
            lines.emplace_back(event.operation, event.text.substr(frame.size()));
        }
        return lines;
    }
    std::vector<std::uint32_t> Pauses() const { return clock.manual.Pauses(); }

    // Declaration order is construction order: the trace must exist before the fakes that take it,
    // and dazodudu comes after everything it is handed.
    Trace trace;
    FakeControllerIo io{trace};
    TracingClock clock{trace};
    RecordingDeviceStates deviceStates{trace};
    InMemoryEventSink* sink = new InMemoryEventSink;
    EventLogChannel log;
    CUtility context;
    CDazodudu dazodudu{io, clock, deviceStates, &log, context};
    HostInfo host;
    // Stays null when the rig is built without a controller.
    SimController* controller = nullptr;
};

class ControllerTest : public ::testing::Test, public ControllerRig {};

}  // namespace vlm::test
