/*
 * Sends events through a channel into an in-memory sink and compares what the sink kept. An event
 * is stored only while the channel's source is open, so the tests open it before logging.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "diag/EventLog.h"

namespace vlm {
namespace {

// The sink is declared before the channel because the channel's initializer wraps that pointer in
// a unique_ptr; the raw pointer only observes, and must not be deleted here.
struct Channel {
    InMemoryEventSink* sink = new InMemoryEventSink;
    EventLogChannel channel{std::unique_ptr<EventSink>(sink)};
};

TEST(EventLog, LineCarriesOperationAndReportingLine) {
    Channel c;
    ASSERT_TRUE(c.channel.OpenEventSource());
    // Must stay directly above the macro call, since the expected number is this line plus one.
    const int line = __LINE__ + 1;
    VLM_LOG_ERROR(&c.channel, "CDazodudu::Erase_SPIRom", " Erease SPI Sector Failed , sector_count = %d\n", 10);
    auto events = c.sink->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "\r\nCDazodudu::Erase_SPIRom:" + std::to_string(line) +
                                  ": Erease SPI Sector Failed , sector_count = 10\n");
    EXPECT_EQ(events[0].operation, "CDazodudu::Erase_SPIRom");
    EXPECT_EQ(events[0].line, line);
    EXPECT_EQ(events[0].type, kEventTypeError);
    EXPECT_EQ(c.sink->SourceName(), "VLMT 318X MP Tool");
}

TEST(EventLog, LongMessagesAreCutAt1023Characters) {
    Channel c;
    c.channel.OpenEventSource();
    std::string longText(3000, 'x');
    // Called without the macro, the text gets no operation or line prefix, so the cut leaves
    // exactly 1023 of the 3000 characters.
    LogEvent(&c.channel, kEventTypeError, "op", 1, "%s", longText.c_str());
    ASSERT_EQ(c.sink->Texts().size(), 1u);
    EXPECT_EQ(c.sink->Texts()[0], std::string(1023, 'x'));
}

TEST(EventLog, ClosedOrMissingChannelDropsEventsSilently) {
    Channel c;
    EXPECT_EQ(c.channel.ReportEventText(kEventTypeError, "before open"), 0);
    c.channel.OpenEventSource();
    c.channel.CloseEventSource();
    LogEvent(&c.channel, kEventTypeError, "op", 1, "after close");
    LogEvent(nullptr, kEventTypeError, "op", 1, "no channel");
    EXPECT_TRUE(c.sink->Texts().empty());
}

TEST(EventLog, ConcurrentEventsAllArrive) {
    Channel c;
    c.channel.OpenEventSource();
    auto writer = [&](int id) {
        for (int i = 0; i < 200; ++i) LogEvent(&c.channel, kEventTypeError, "op", id, "w%d:%d", id, i);
    };
    // Both writers are joined before counting: 2 x 200 events give 400.
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    EXPECT_EQ(c.sink->Texts().size(), 400u);
}

}  // namespace
}  // namespace vlm
