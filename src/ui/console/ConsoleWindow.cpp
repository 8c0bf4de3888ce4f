#include "ui/console/ConsoleWindow.h"

namespace vlm {

ConsoleWindow::ConsoleWindow(std::ostream& out, ConsoleStyle style) : out_(out), style_(style) {}

template <typename Change>
void ConsoleWindow::Apply(Change change) {
    std::lock_guard lock(mutex_);
    change(model_);
    DrawLocked();
}

void ConsoleWindow::SetControlText(ControlId id, const std::string& text) {
    Apply([&](WindowModel& m) { m.SetControlText(id, text); });
}
void ConsoleWindow::EnableControl(ControlId id, bool enable) {
    Apply([&](WindowModel& m) { m.EnableControl(id, enable); });
}
void ConsoleWindow::ShowControl(ControlId id, bool show) {
    Apply([&](WindowModel& m) { m.ShowControl(id, show); });
}
void ConsoleWindow::SetBarRange(ControlId id, int low, int high) {
    Apply([&](WindowModel& m) { m.SetBarRange(id, low, high); });
}
void ConsoleWindow::SetBarStep(ControlId id, int step) {
    Apply([&](WindowModel& m) { m.SetBarStep(id, step); });
}
void ConsoleWindow::SetBarPosition(ControlId id, int position) {
    Apply([&](WindowModel& m) { m.SetBarPosition(id, position); });
}
int ConsoleWindow::GetBarPosition(ControlId id) {
    std::lock_guard lock(mutex_);
    return model_.GetBarPosition(id);
}
void ConsoleWindow::SetBarColor(ControlId id, BarColor color) {
    Apply([&](WindowModel& m) { m.SetBarColor(id, color); });
}
void ConsoleWindow::HideMainWindow() {
    Apply([](WindowModel& m) { m.HideMainWindow(); });
}
void ConsoleWindow::ShowMainWindow() {
    Apply([](WindowModel& m) { m.ShowMainWindow(); });
}
void ConsoleWindow::SetWindowTitle(const std::string& title) {
    Apply([&](WindowModel& m) { m.SetWindowTitle(title); });
}

void ConsoleWindow::SetHostStep(std::size_t row, const std::string& step) {
    Apply([&](WindowModel& m) { m.SetHostStep(row, step); });
}

void ConsoleWindow::SetColumnSource(std::function<std::size_t()> columns) {
    std::lock_guard lock(mutex_);
    columns_ = std::move(columns);
}

void ConsoleWindow::Redraw() {
    std::lock_guard lock(mutex_);
    DrawLocked();
}

void ConsoleWindow::BeginUpdate() {
    std::lock_guard lock(mutex_);
    ++updateDepth_;
}

void ConsoleWindow::EndUpdate() {
    std::lock_guard lock(mutex_);
    if (updateDepth_ > 0) --updateDepth_;
    DrawLocked();
}

void ConsoleWindow::SetSilent(bool silent) {
    std::lock_guard lock(mutex_);
    model_.SetSilent(silent);
}

WindowSnapshot ConsoleWindow::Snapshot() const {
    std::lock_guard lock(mutex_);
    return model_.Snapshot();
}

void ConsoleWindow::Print(const std::string& text) {
    std::lock_guard lock(mutex_);
    drawnLines_ = 0;  // the window's block stays above; the next one starts below
    out_ << text;
    out_.flush();
}

void ConsoleWindow::BeginQuestion() {
    std::lock_guard lock(mutex_);
    ++questionDepth_;
    drawnLines_ = 0;
}

void ConsoleWindow::EndQuestion() {
    std::lock_guard lock(mutex_);
    if (questionDepth_ > 0) --questionDepth_;
    DrawLocked();
}

void ConsoleWindow::DrawLocked() {
    if (updateDepth_ > 0 || questionDepth_ > 0 || !model_.IsWindowVisible()) return;
    ConsoleStyle style = style_;
    if (style.terminal && columns_) style.columns = columns_();
    const auto lines = RenderWindow(model_.Snapshot(), style);
    if (style_.terminal) {
        if (style.columns != drawnColumns_ && drawnLines_ > 0) {
            // The terminal was resized under the block. Going back over it and
            // clearing everything below removes the old copy where the terminal
            // kept its lines as they were, the common case.
            out_ << "\x1b[" << drawnLines_ << "F\x1b[J";
            drawnLines_ = 0;
        }
        drawnColumns_ = style.columns;
        DrawInPlaceLocked(lines);
    } else {
        DrawChangedLinesLocked(lines);
    }
    out_.flush();
}

void ConsoleWindow::DrawInPlaceLocked(const std::vector<ConsoleLine>& lines) {
    std::string block;
    if (drawnLines_ > 0) block += "\x1b[" + std::to_string(drawnLines_) + "F";  // back to the block's first line
    for (const auto& line : lines) block += "\x1b[2K" + line.text + "\n";
    if (lines.size() < drawnLines_) block += "\x1b[J";  // rows that went away
    drawnLines_ = lines.size();
    out_ << block;
}

void ConsoleWindow::DrawChangedLinesLocked(const std::vector<ConsoleLine>& lines) {
    std::map<std::string, std::string> now;
    for (const auto& line : lines) {
        auto it = written_.find(line.key);
        if (it == written_.end() || it->second != line.text) out_ << line.text << "\n";
        now[line.key] = line.text;
    }
    written_ = std::move(now);  // a row that went away is written again when it comes back
}

}  // namespace vlm
