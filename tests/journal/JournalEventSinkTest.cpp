/*
 * Checks how JournalEventSink turns events into journal entries, without writing to a real
 * journal. A Recorder replaces the send function, keeps the fields of each entry and returns a
 * chosen result. Most tests go through EventLogChannel, which owns the sink and must be opened
 * before events are reported; others use the sink directly. The last test takes the default send
 * function and runs only where no journal socket exists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/linux/JournalEventSink.h"

namespace vlm {
namespace {

struct Recorder {
    std::vector<std::vector<std::string>> entries;
    // What the send function returns: 0 for success, or a negative errno value for failure.
    int answer = 0;
    JournalEventSink::SendFunction Send() {
        // The function captures this Recorder by pointer, so the Recorder must outlive the sink.
        // The tests declare it first for that reason.
        return [this](const std::vector<std::string>& fields) {
            entries.push_back(fields);
            return answer;
        };
    }
};

TEST(JournalEventSink, OneEntryPerEventWithItsFields) {
    Recorder recorder;
    EventLogChannel channel(std::make_unique<JournalEventSink>(recorder.Send()));
    ASSERT_TRUE(channel.OpenEventSource());
    // The logging macro must stay on the very next line, because the expected text and CODE_LINE
    // are built from this number.
    const int line = __LINE__ + 1;
    VLM_LOG_ERROR(&channel, "CDazodudu::Check_Firmware_File", " \n  firmware signature [%8s] invalid \n", "2318A_FX");
    ASSERT_EQ(recorder.entries.size(), 1u);
    const std::string text = "CDazodudu::Check_Firmware_File:" + std::to_string(line) +
                             ": \n  firmware signature [2318A_FX] invalid \n";
    // ElementsAre fixes the number of fields and their order, not just their presence.
    EXPECT_THAT(recorder.entries[0],
                testing::ElementsAre("MESSAGE=" + text, "PRIORITY=3", "SYSLOG_IDENTIFIER=VLMT 318X MP Tool",
                                     "MESSAGE_ID=6144b8131fe44068835e8c31ef359165",
                                     "CODE_FUNC=CDazodudu::Check_Firmware_File", "CODE_LINE=" + std::to_string(line)));
}

// A result record: its own MESSAGE_ID, its facts as fields, an information
// priority; journalctl MESSAGE_ID=... finds it.
TEST(JournalEventSink, StructuredRecordCarriesItsIdAndFields) {
    Recorder recorder;
    EventLogChannel channel(std::make_unique<JournalEventSink>(recorder.Send()));
    ASSERT_TRUE(channel.OpenEventSource());
    EventRecord record;
    record.type = kEventTypeInformation;
    record.text = "0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  OK";
    record.messageId = kResultMessageId;
    record.fields = {{"VLM_ADDRESS", "0000:03:00.0"}, {"VLM_OUTCOME", "updated"}};
    EXPECT_EQ(channel.ReportEvent(record), 1);
    ASSERT_EQ(recorder.entries.size(), 1u);
    // The record's own fields come last, in the order given. It names no function or line, so the
    // entry has no CODE_FUNC or CODE_LINE.
    EXPECT_THAT(recorder.entries[0],
                testing::ElementsAre("MESSAGE=" + record.text, "PRIORITY=6", "SYSLOG_IDENTIFIER=VLMT 318X MP Tool",
                                     std::string("MESSAGE_ID=") + kResultMessageId, "VLM_ADDRESS=0000:03:00.0",
                                     "VLM_OUTCOME=updated"));
}

// journalctl turns a field with a carriage return into a byte array.
TEST(JournalEventSink, MessageHasNoCarriageReturn) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"\r\nop:1:  text", "op:1:  text"},
        {"\r\nop:2: \n  firmware [x] \n", "op:2: \n  firmware [x] \n"},
        {"op:3: no break", "op:3: no break"},
        {"\r\nop:4: a\r\nb", "op:4: a\nb"},
        {"\r\n", ""},
    };
    // A line break at the start is removed entirely, while one inside the text is reduced to \n. A
    // text of only \r\n therefore leaves an empty message, but the field itself is still sent.
    for (const auto& c : cases) {
        Recorder recorder;
        JournalEventSink sink(recorder.Send());
        sink.Open("VLMT 318X MP Tool");
        EventRecord record;
        record.text = c.text;
        ASSERT_TRUE(sink.Write(record));
        ASSERT_EQ(recorder.entries.size(), 1u);
        EXPECT_EQ(recorder.entries[0][0], std::string("MESSAGE=") + c.message) << c.text;
    }
}

TEST(JournalEventSink, FailedSendIsReportedAsNotWrittenAndNothingElse) {
    Recorder recorder;
    recorder.answer = -ECONNREFUSED;
    EventLogChannel channel(std::make_unique<JournalEventSink>(recorder.Send()));
    channel.OpenEventSource();
    // The channel reports a failed send as 0. The single recorded entry below shows that it
    // neither retries nor logs the failure as another event.
    EXPECT_EQ(channel.ReportEventText(kEventTypeError, "\r\nop:1: text", "op", 1), 0);
    EXPECT_EQ(recorder.entries.size(), 1u);
}

TEST(JournalEventSink, ClosedSinkSendsNothing) {
    Recorder recorder;
    JournalEventSink sink(recorder.Send());
    // A sink that was not opened and one that has been closed behave alike: Write returns false
    // and the send function isn't called.
    EXPECT_FALSE(sink.Write(EventRecord{}));
    sink.Open("VLMT 318X MP Tool");
    sink.Close();
    EXPECT_FALSE(sink.Write(EventRecord{}));
    EXPECT_TRUE(recorder.entries.empty());
}

// Event types 1, 2 and 4 (error, warning, information) map to the syslog levels 3, 4 and 6.
TEST(JournalEventSink, PriorityFollowsEventType) {
    EXPECT_EQ(JournalPriorityOf(1), 3);
    EXPECT_EQ(JournalPriorityOf(2), 4);
    EXPECT_EQ(JournalPriorityOf(4), 6);
}

// Only where no journal listens, so the test never writes into a real one.
TEST(JournalEventSink, UnreachableJournalDropsEventsSilently) {
    if (std::filesystem::exists("/run/systemd/journal/socket")) GTEST_SKIP() << "a journal is reachable here";
    EventLogChannel channel(std::make_unique<JournalEventSink>());
    EXPECT_TRUE(channel.OpenEventSource());
    // Both streams are captured only after the channel is open, so the check covers the two
    // reports and not the opening.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    VLM_LOG_ERROR(&channel, "CUtility::nOpenFWBinFile", "  theFile.Open Failed, strFWFilePath[%s], dwError=%x", "x", 2u);
    // libsystemd reports a missing journal socket as success, so only the
    // silence is checked, not the result.
    channel.ReportEventText(kEventTypeError, "text", "op", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vlm
