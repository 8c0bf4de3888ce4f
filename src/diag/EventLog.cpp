/*
 * Turns printf-style messages into event records and passes them to a sink. A log call formats its
 * text into a fixed buffer, then the channel, if one is given and open, writes the record under
 * its own mutex. The in-memory sink has a second mutex, because its contents are also read
 * directly, past the channel. Locks are taken channel first, then sink, so a sink must not call
 * back into its channel.
 */
#include "diag/EventLog.h"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace vlm {

namespace {
constexpr std::size_t kEventBufferSize = 1024;

__attribute__((format(printf, 1, 0))) std::string FormatInto1024(const char* format, va_list args) {
    std::array<char, kEventBufferSize> buffer{};
    // vsnprintf ends the text within the buffer: a message of 2000 characters keeps its first
    // 1023.
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data());
}
}  // namespace

bool InMemoryEventSink::Open(const std::string& sourceName) {
    std::lock_guard lock(mutex_);
    sourceName_ = sourceName;
    // Events from before are kept across closing and opening; Clear is what drops them.
    open_ = true;
    return true;
}

void InMemoryEventSink::Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

bool InMemoryEventSink::Write(const EventRecord& record) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    events_.push_back(record);
    return true;
}

std::vector<EventRecord> InMemoryEventSink::Events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while other threads
    // write.
    return events_;
}

std::vector<std::string> InMemoryEventSink::Texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    texts.reserve(events_.size());
    for (const auto& e : events_) texts.push_back(e.text);
    return texts;
}

void InMemoryEventSink::Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::string InMemoryEventSink::SourceName() const {
    std::lock_guard lock(mutex_);
    return sourceName_;
}

EventLogChannel::EventLogChannel(std::unique_ptr<EventSink> sink) : sink_(std::move(sink)) {}

EventLogChannel::~EventLogChannel() { CloseEventSource(); }

bool EventLogChannel::OpenEventSource() {
    std::lock_guard lock(mutex_);
    // An open sink is closed before it is opened again, and open_ is cleared first so that it
    // stays false if Open fails or throws.
    if (open_ && sink_) sink_->Close();
    open_ = false;
    pszSourceName = kEventSourceName;
    if (sink_) open_ = sink_->Open(pszSourceName);
    return open_;
}

void EventLogChannel::CloseEventSource() {
    std::lock_guard lock(mutex_);
    if (open_ && sink_) sink_->Close();
    open_ = false;
}

bool EventLogChannel::IsOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

int EventLogChannel::ReportEventText(std::uint16_t type, const std::string& text, const char* operation,
                                     int line) {
    // Held during the write, so events from several threads reach the sink one at a time.
    std::lock_guard lock(mutex_);
    if (!open_ || !sink_) return 0;
    // A null operation becomes an empty text, since a std::string cannot be built from null. The
    // two empty braces leave the message id and fields unset.
    return sink_->Write(EventRecord{type, text, operation ? operation : "", line, {}, {}}) ? 1 : 0;
}

int EventLogChannel::ReportEvent(const EventRecord& record) {
    std::lock_guard lock(mutex_);
    if (!open_ || !sink_) return 0;
    return sink_->Write(record) ? 1 : 0;
}

void LogEvent(EventLogChannel* channel, std::uint16_t type, const char* operation, int line,
              const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The text is formatted even without a channel, so the arguments must be valid in either case.
    std::string text = FormatInto1024(format, args);
    va_end(args);
    if (channel != nullptr) channel->ReportEventText(type, text, operation, line);
}

std::string FormatEventText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatInto1024(format, args);
    va_end(args);
    return text;
}

}  // namespace vlm
