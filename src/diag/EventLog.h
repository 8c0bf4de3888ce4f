#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vlm {

inline constexpr std::uint16_t kEventTypeError = 1;
inline constexpr std::uint16_t kEventTypeInformation = 4;
inline constexpr std::uint32_t kEventId = 0x20000001;
inline constexpr const char* kEventSourceName = "VLMT 318X MP Tool";
// The journal's MESSAGE_ID of the run's result records (one per controller):
// fixed, so `journalctl MESSAGE_ID=...` finds every run's result.
inline constexpr const char* kResultMessageId = "d10bbf24376145e4bd03e1e155edfe88";

// One reported event, as a sink receives it. The operation name and line are
// kept apart from the text so that structured sinks (the journal) can file them.
struct EventRecord {
    std::uint16_t type = kEventTypeError;
    std::string text;
    std::string operation;
    int line = 0;
    // A structured record (the run's result) names its own MESSAGE_ID and
    // carries its facts as fields: upper-case names, any text as value.
    std::string messageId;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Where events go: the systemd journal on a real machine, memory in tests.
class EventSink {
public:
    virtual ~EventSink() = default;
    // true when the sink can take events; false means events are dropped.
    virtual bool Open(const std::string& sourceName) = 0;
    virtual void Close() = 0;
    // true when the event was written.
    virtual bool Write(const EventRecord& record) = 0;
};

// Thread-safe sink that keeps every event, for tests and the emulated board.
class InMemoryEventSink final : public EventSink {
public:
    bool Open(const std::string& sourceName) override;
    void Close() override;
    bool Write(const EventRecord& record) override;

    std::vector<EventRecord> Events() const;
    std::vector<std::string> Texts() const;
    void Clear();
    std::string SourceName() const;

private:
    mutable std::mutex mutex_;
    std::vector<EventRecord> events_;
    std::string sourceName_;
    bool open_ = false;
};

// The process's event-log channel: the source name and the open sink.
class EventLogChannel {
public:
    explicit EventLogChannel(std::unique_ptr<EventSink> sink);
    ~EventLogChannel();
    EventLogChannel(const EventLogChannel&) = delete;
    EventLogChannel& operator=(const EventLogChannel&) = delete;

    // Closes an open source and opens it again; true when open.
    bool OpenEventSource();
    void CloseEventSource();
    bool IsOpen() const;
    // Non-zero when the event was written; 0 when the source is not open.
    int ReportEventText(std::uint16_t type, const std::string& text, const char* operation = "",
                        int line = 0);
    // The same for a whole record (a structured one).
    int ReportEvent(const EventRecord& record);

private:
    std::unique_ptr<EventSink> sink_;
    std::string pszSourceName;
    mutable std::mutex mutex_;
    bool open_ = false;
};

// Formats into 1024 bytes (at most 1023 characters; a longer text is cut) and
// reports it when a channel is given and open.
void LogEvent(EventLogChannel* channel, std::uint16_t type, const char* operation, int line,
              const char* format, ...) __attribute__((format(printf, 5, 6)));

// Formats like printf into at most 1023 characters.
std::string FormatEventText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vlm

// Every failure event reads "\r\n<operation>:<line>:<message>": the operation
// name is given at the call, the line is the reporting line.
#define VLM_LOG_ERROR(channel, operation, format, ...)                                              \
    ::vlm::LogEvent((channel), ::vlm::kEventTypeError, (operation), __LINE__, "\r\n%s:%d:" format, \
                    (operation), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
