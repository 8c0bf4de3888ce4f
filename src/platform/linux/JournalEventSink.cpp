#include "platform/linux/JournalEventSink.h"

// Fill CODE_FUNC and CODE_LINE ourselves: they name the reporting operation,
// not this file.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <algorithm>

namespace vlm {

namespace {

int SendToJournal(const std::vector<std::string>& fields) {
    std::vector<iovec> vectors;
    vectors.reserve(fields.size());
    for (const auto& field : fields)
        vectors.push_back(iovec{const_cast<char*>(field.data()), field.size()});  // sendv only reads
    return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

}  // namespace

std::string JournalMessageOf(const std::string& eventText) {
    // journalctl shows a field with a carriage return as a byte array, so a
    // log collector would get no text; line feeds inside stay.
    std::string message = eventText.rfind("\r\n", 0) == 0 ? eventText.substr(2) : eventText;
    std::erase(message, '\r');
    return message;
}

int JournalPriorityOf(std::uint16_t eventType) {
    switch (eventType) {
        case 1: return 3;  // error
        case 2: return 4;  // warning
        default: return 6; // information and audit types
    }
}

JournalEventSink::JournalEventSink() : send_(SendToJournal) {}

JournalEventSink::JournalEventSink(SendFunction send) : send_(std::move(send)) {}

bool JournalEventSink::Open(const std::string& sourceName) {
    // The journal needs no registration; whether it is reachable shows per send.
    identifier_ = sourceName;
    open_ = true;
    return true;
}

void JournalEventSink::Close() { open_ = false; }

std::vector<std::string> JournalEventSink::FieldsOf(const EventRecord& record) const {
    std::vector<std::string> fields = {
        "MESSAGE=" + JournalMessageOf(record.text),
        "PRIORITY=" + std::to_string(JournalPriorityOf(record.type)),
        "SYSLOG_IDENTIFIER=" + identifier_,
        "MESSAGE_ID=" + (record.messageId.empty() ? std::string(kMessageId) : record.messageId),
    };
    // A structured record says where it comes from through its own fields.
    if (record.fields.empty()) {
        fields.push_back("CODE_FUNC=" + record.operation);
        fields.push_back("CODE_LINE=" + std::to_string(record.line));
    }
    for (const auto& [name, value] : record.fields) fields.push_back(name + "=" + value);
    return fields;
}

bool JournalEventSink::Write(const EventRecord& record) {
    if (!open_ || !send_) return false;
    return send_(FieldsOf(record)) >= 0;
}

}  // namespace vlm
