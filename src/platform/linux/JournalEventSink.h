#pragma once

#include <functional>
#include <string>
#include <vector>

#include "diag/EventLog.h"

namespace vlm {

// Error events into the systemd journal. Each event is one journal entry:
//   MESSAGE=<text without its leading CR LF>  PRIORITY=3 (err)  SYSLOG_IDENTIFIER=<source name>
//   MESSAGE_ID=6144b8131fe44068835e8c31ef359165 (event 0x20000001)
//   CODE_FUNC=<operation>  CODE_LINE=<reporting line>
// A structured record (the run's result) carries its own MESSAGE_ID and its
// fields in place of CODE_FUNC and CODE_LINE.
// The user comes from the journal's own metadata (_UID). When no journal is
// reachable the send fails and the event is dropped without a word.
class JournalEventSink final : public EventSink {
public:
    static constexpr const char* kMessageId = "6144b8131fe44068835e8c31ef359165";

    // Sends one entry given as "FIELD=value" texts; 0 or more on success,
    // negative on failure (the sd_journal_sendv convention).
    using SendFunction = std::function<int(const std::vector<std::string>& fields)>;

    // Sends through libsystemd.
    JournalEventSink();
    // Sends through the given function (tests).
    explicit JournalEventSink(SendFunction send);

    bool Open(const std::string& sourceName) override;
    void Close() override;
    bool Write(const EventRecord& record) override;

    // The fields of one event's entry.
    std::vector<std::string> FieldsOf(const EventRecord& record) const;

private:
    SendFunction send_;
    std::string identifier_;
    bool open_ = false;
};

// The MESSAGE of an event text: without the leading CR LF of the event
// convention and without any other carriage return.
std::string JournalMessageOf(const std::string& eventText);

// Journal priority of an event type: error 3, warning 4, anything else 6.
int JournalPriorityOf(std::uint16_t eventType);

}  // namespace vlm
