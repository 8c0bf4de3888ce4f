#include "ui/console/ConsoleWindow.h"

#include <algorithm>

namespace vlm {

namespace {

// The screen rows the block's lines take now. A terminal that re-wraps its
// lines when it is made narrower (most do: VTE, Konsole, kitty, tmux, ...)
// turns each old line into as many rows as the new width needs; going back
// over all of them leaves no row of the old block behind. (A terminal that
// only cuts its lines loses as many rows above the block instead.)
std::size_t BlockRows(const std::vector<std::size_t>& cells, std::size_t columns) {
    std::size_t rows = 0;
    for (std::size_t lineCells : cells) rows += RowsOnScreen(lineCells, columns);
    return rows;
}

}  // namespace

ConsoleWindow::ConsoleWindow(std::ostream& out, ConsoleStyle style) : out_(out), style_(style) {}

template <typename Change>
void ConsoleWindow::Apply(Change change) {
    std::lock_guard lock(mutex_);
    change(model_);
    DrawLocked();
}

void ConsoleWindow::SetControlText(ControlId id, const std::string& text) {
    Apply([&](WindowModel& m) { m.SetControlText(id, text); });
    if (id == control::kStatusText) PrintStatusLine(text);
}

// The status line has no place in the block: each new text is a line below
// it, where it stays in sight (a silent run shows nothing of the window).
void ConsoleWindow::PrintStatusLine(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::string line = SanitizeForTerminal(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    if (line.empty() || model_.IsSilent()) return;
    drawnCells_.clear();
    const std::size_t columns = ColumnsLocked();
    out_ << WrapToCells(line, columns > 0 ? UsableTerminalCells(columns) : 0) << '\n';
    out_.flush();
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
    // Text written below the block (a box, the run's summary) keeps it where
    // it is: a copy drawn now would land under that text.
    if (drawnCells_.empty()) return;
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
    drawnCells_.clear();  // the window's block stays above; the next one starts below
    out_ << text;
    out_.flush();
}

void ConsoleWindow::PrintWrapped(const std::string& text) {
    std::lock_guard lock(mutex_);
    drawnCells_.clear();
    const std::size_t columns = ColumnsLocked();
    out_ << WrapToCells(text, columns > 0 ? UsableTerminalCells(columns) : 0);
    out_.flush();
}

void ConsoleWindow::BeginQuestion() {
    std::lock_guard lock(mutex_);
    ++questionDepth_;
    drawnCells_.clear();
}

std::size_t ConsoleWindow::ColumnsLocked() const {
    return style_.terminal && columns_ ? columns_() : 0;
}

void ConsoleWindow::EndQuestion() {
    std::lock_guard lock(mutex_);
    if (questionDepth_ > 0) --questionDepth_;
    DrawLocked();
}

void ConsoleWindow::DrawLocked() {
    if (updateDepth_ > 0 || questionDepth_ > 0 || !model_.IsWindowVisible()) return;
    ConsoleStyle style = style_;
    style.columns = ColumnsLocked();
    const auto lines = RenderWindow(model_.Snapshot(), style);
    if (style_.terminal) {
        if (style.columns != drawnColumns_ && !drawnCells_.empty()) {
            // The terminal was resized under the block: the old copy goes
            // whole before the new one is drawn, so no row of it is left.
            out_ << "\x1b[" << BlockRows(drawnCells_, style.columns) << "F\x1b[J";
            drawnCells_.clear();
        }
        drawnColumns_ = style.columns;
        DrawInPlaceLocked(lines, style.columns);
    } else {
        DrawChangedLinesLocked(lines);
    }
    out_.flush();
}

void ConsoleWindow::DrawInPlaceLocked(const std::vector<ConsoleLine>& lines, std::size_t columns) {
    std::string block;
    if (!drawnCells_.empty())  // back to the block's first line
        block += "\x1b[" + std::to_string(BlockRows(drawnCells_, columns)) + "F";
    for (const auto& line : lines) block += "\x1b[2K" + line.text + "\n";
    if (lines.size() < drawnCells_.size()) block += "\x1b[J";  // rows that went away
    drawnCells_.clear();
    for (const auto& line : lines) drawnCells_.push_back(VisibleWidth(line.text));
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
