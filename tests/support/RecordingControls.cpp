/*
 * Keeps a window model up to date and logs the changes as text lines, so a test can check both the
 * final state and the order of events. A logged setter takes mutex_, changes model_ and appends
 * its line through RecordLocked. Readers take the same mutex and return copies, so worker threads
 * may go on writing while a test looks. Host steps go to lists of their own, one for each row, and
 * not into calls_.
 */
#include "support/RecordingControls.h"

namespace vlm::test {

// Escaping line breaks, tabs, quotes and backslashes keeps a logged text readable on one line: a"b
// followed by a newline becomes "a\"b\n" with the outer quotes included.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

namespace {
const char* OnOff(bool value) { return value ? "on" : "off"; }
}  // namespace

// Takes no lock itself: the caller must already hold mutex_.
void RecordingControls::RecordLocked(std::string line) { calls_.push_back(std::move(line)); }

// Lets a test helper put its own line among the window calls, in true order with them. It locks
// mutex_, so it must not be called with that mutex held.
void RecordingControls::Record(std::string line) {
    std::lock_guard lock(mutex_);
    RecordLocked(std::move(line));
}

// The model change and its line share one lock, so the order of lines is the order in which the
// model changed, whichever threads call.
void RecordingControls::SetControlText(ControlId id, const std::string& text) {
    std::lock_guard lock(mutex_);
    model_.SetControlText(id, text);
    RecordLocked("text " + std::to_string(id) + " " + Quoted(text));
}

void RecordingControls::EnableControl(ControlId id, bool enable) {
    std::lock_guard lock(mutex_);
    model_.EnableControl(id, enable);
    RecordLocked("enable " + std::to_string(id) + " " + OnOff(enable));
}

void RecordingControls::ShowControl(ControlId id, bool show) {
    std::lock_guard lock(mutex_);
    model_.ShowControl(id, show);
    RecordLocked("show " + std::to_string(id) + " " + OnOff(show));
}

void RecordingControls::SetBarRange(ControlId id, int low, int high) {
    std::lock_guard lock(mutex_);
    model_.SetBarRange(id, low, high);
    RecordLocked("range " + std::to_string(id) + " " + std::to_string(low) + "-" + std::to_string(high));
}

void RecordingControls::SetBarStep(ControlId id, int step) {
    std::lock_guard lock(mutex_);
    model_.SetBarStep(id, step);
    RecordLocked("step " + std::to_string(id) + " " + std::to_string(step));
}

// Bar 1033 moved to 12 gives "pos 1033 12"; tests match this text exactly and parse the number
// after the prefix.
void RecordingControls::SetBarPosition(ControlId id, int position) {
    std::lock_guard lock(mutex_);
    model_.SetBarPosition(id, position);
    RecordLocked("pos " + std::to_string(id) + " " + std::to_string(position));
}

// Leaves no line, so asking for a position does not disturb the recorded sequence.
int RecordingControls::GetBarPosition(ControlId id) {
    std::lock_guard lock(mutex_);
    return model_.GetBarPosition(id);
}

void RecordingControls::SetBarColor(ControlId id, BarColor color) {
    std::lock_guard lock(mutex_);
    model_.SetBarColor(id, color);
    RecordLocked("color " + std::to_string(id) + " " + DescribeBarColor(color));
}

void RecordingControls::HideMainWindow() {
    std::lock_guard lock(mutex_);
    model_.HideMainWindow();
    RecordLocked("window hide");
}

void RecordingControls::ShowMainWindow() {
    std::lock_guard lock(mutex_);
    model_.ShowMainWindow();
    RecordLocked("window show");
}

void RecordingControls::SetWindowTitle(const std::string& title) {
    std::lock_guard lock(mutex_);
    model_.SetWindowTitle(title);
    RecordLocked("title " + Quoted(title));
}

void RecordingControls::SetHostStep(std::size_t row, const std::string& step) {
    std::lock_guard lock(mutex_);
    model_.SetHostStep(row, step);
    // A row beyond the lists still reaches the model, but its step is not kept here.
    if (row < std::size(hostSteps_)) hostSteps_[row].push_back(step);
}

std::vector<std::string> RecordingControls::HostSteps(std::size_t row) const {
    std::lock_guard lock(mutex_);
    // An unknown row gives the same empty list as a row without steps.
    return row < std::size(hostSteps_) ? hostSteps_[row] : std::vector<std::string>{};
}

void RecordingControls::SetSilent(bool silent) {
    std::lock_guard lock(mutex_);
    model_.SetSilent(silent);
}

std::vector<std::string> RecordingControls::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingControls::CallsStartingWith(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> matching;
    for (const auto& call : calls_) {
        // A call shorter than the prefix does not match, and an empty prefix matches every call.
        if (call.compare(0, prefix.size(), prefix) == 0) matching.push_back(call);
    }
    return matching;
}

// Empties the call list alone; the model and the host steps carry over into a following run.
void RecordingControls::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// One copy under one lock shows all controls at the same moment, while separate calls to Text and
// Bar may have a change fall between them.
WindowModel RecordingControls::Model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

std::string RecordingControls::Text(ControlId id) const {
    std::lock_guard lock(mutex_);
    return model_.Text(id);
}

bool RecordingControls::IsShown(ControlId id) const {
    std::lock_guard lock(mutex_);
    return model_.IsShown(id);
}

bool RecordingControls::IsEnabled(ControlId id) const {
    std::lock_guard lock(mutex_);
    return model_.IsEnabled(id);
}

BarState RecordingControls::Bar(ControlId id) const {
    std::lock_guard lock(mutex_);
    return model_.Bar(id);
}

bool RecordingControls::IsWindowVisible() const {
    std::lock_guard lock(mutex_);
    return model_.IsWindowVisible();
}

}  // namespace vlm::test
