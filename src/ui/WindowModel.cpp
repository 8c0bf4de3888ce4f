/*
 * Holds the window's state in memory as a map from control id to text, flags and bar values, and
 * draws nothing itself. The constructor creates the entries; later setters and getters go through
 * Find, which never adds one, so an unknown id is ignored on writing and gives an empty or default
 * value on reading. Bar calls go through FindBar, which also turns away controls that are not
 * bars. Snapshot copies the title, the bars and the host rows out for drawing, so later changes
 * don't reach a snapshot already taken.
 */
#include "ui/WindowModel.h"

#include <algorithm>

#include "ui/UserInterface.h"

namespace vlm {

// The step text is not tested, so a row with only a step set still counts as blank.
bool HostRowView::IsBlank() const {
    return !barShown && hostLabel.empty() && busLabel.empty() && bus.empty() && deviceLabel.empty() &&
           device.empty() && functionLabel.empty() && function.empty() && version.empty();
}

WindowModel::WindowModel() : title_(kApplicationTitle) {
    controls_[control::kOkButton].text = "OK";
    controls_[control::kCancelButton].text = "Cancel";
    controls_[control::kOverallBar].isBar = true;
    controls_[control::kUpdateToLabel].text = "Update to:";
    controls_[control::kTargetVersion].text = "new";
    // The indexing itself creates the entry; without it, later texts for this id would be dropped.
    controls_[control::kStatusText].text = "";
    for (std::size_t row = 0; row < control::kHostRows.size(); ++row) {
        const auto& r = control::kHostRows[row];
        const std::string number = std::to_string(row + 1);
        controls_[r.busLabel].text = "Bus:";
        controls_[r.deviceLabel].text = "Device:";
        controls_[r.functionLabel].text = "Function:";
        // Rows count from 0 but show from 1: row 0 starts with bus, device and function "1" and
        // version "ver1".
        for (ControlId id : {r.busValue, r.deviceValue, r.functionValue}) controls_[id].text = number;
        controls_[r.hostLabel].text = "Host " + number + ":";
        controls_[r.versionText].text = "ver" + number;
        Control& bar = controls_[r.hostBar];
        bar.isBar = true;
        bar.shown = false;
    }
}

const WindowModel::Control* WindowModel::Find(ControlId id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
}

WindowModel::Control* WindowModel::Find(ControlId id) {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
}

BarState* WindowModel::FindBar(ControlId id) {
    Control* c = Find(id);
    return c != nullptr && c->isBar ? &c->bar : nullptr;
}

void WindowModel::SetControlText(ControlId id, const std::string& text) {
    if (Control* c = Find(id)) c->text = text;
}

void WindowModel::EnableControl(ControlId id, bool enable) {
    if (Control* c = Find(id)) c->enabled = enable;
}

void WindowModel::ShowControl(ControlId id, bool show) {
    if (Control* c = Find(id)) c->shown = show;
}

// A high below low is raised to low, since std::clamp needs ordered bounds: 50 to 20 becomes 50 to
// 50. The position follows the new range, so 80 becomes 50 when 0 to 100 shrinks to 0 to 50.
void WindowModel::SetBarRange(ControlId id, int low, int high) {
    if (BarState* bar = FindBar(id)) {
        bar->low = low;
        bar->high = std::max(low, high);
        bar->position = std::clamp(bar->position, bar->low, bar->high);
    }
}

void WindowModel::SetBarStep(ControlId id, int step) {
    if (BarState* bar = FindBar(id)) bar->step = step;
}

void WindowModel::SetBarPosition(ControlId id, int position) {
    if (BarState* bar = FindBar(id)) bar->position = std::clamp(position, bar->low, bar->high);
}

int WindowModel::GetBarPosition(ControlId id) {
    const BarState* bar = FindBar(id);
    return bar != nullptr ? bar->position : 0;
}

void WindowModel::SetBarColor(ControlId id, BarColor color) {
    if (BarState* bar = FindBar(id)) bar->color = color;
}

void WindowModel::HideMainWindow() { visible_ = false; }

// In silent mode this leaves the window hidden.
void WindowModel::ShowMainWindow() { visible_ = !silent_; }

void WindowModel::SetWindowTitle(const std::string& title) { title_ = title; }

// Rows count from 0; a row past the last is ignored.
void WindowModel::SetHostStep(std::size_t row, const std::string& step) {
    if (row < steps_.size()) steps_[row] = step;
}

// Turning silent mode on hides the window at once; turning it off does not bring it back, which
// takes a ShowMainWindow call.
void WindowModel::SetSilent(bool silent) {
    silent_ = silent;
    if (silent_) visible_ = false;
}

bool WindowModel::HasControl(ControlId id) const { return Find(id) != nullptr; }

bool WindowModel::IsBar(ControlId id) const {
    const Control* c = Find(id);
    return c != nullptr && c->isBar;
}

std::string WindowModel::Text(ControlId id) const {
    const Control* c = Find(id);
    return c != nullptr ? c->text : std::string();
}

bool WindowModel::IsEnabled(ControlId id) const {
    const Control* c = Find(id);
    return c != nullptr && c->enabled;
}

bool WindowModel::IsShown(ControlId id) const {
    const Control* c = Find(id);
    return c != nullptr && c->shown;
}

BarState WindowModel::Bar(ControlId id) const {
    const Control* c = Find(id);
    return c != nullptr && c->isBar ? c->bar : BarState{};
}

// The step and view arrays hold four rows and are indexed unchecked, so kHostRows must not grow
// past four without them.
WindowSnapshot WindowModel::Snapshot() const {
    WindowSnapshot snapshot;
    snapshot.title = title_;
    snapshot.visible = visible_;
    snapshot.overall = Bar(control::kOverallBar);
    for (std::size_t row = 0; row < control::kHostRows.size(); ++row) {
        const auto& r = control::kHostRows[row];
        HostRowView& view = snapshot.rows[row];
        view.hostLabel = Text(r.hostLabel);
        view.busLabel = Text(r.busLabel);
        view.bus = Text(r.busValue);
        view.deviceLabel = Text(r.deviceLabel);
        view.device = Text(r.deviceValue);
        view.functionLabel = Text(r.functionLabel);
        view.function = Text(r.functionValue);
        view.version = Text(r.versionText);
        view.barShown = IsShown(r.hostBar);
        view.bar = Bar(r.hostBar);
        view.step = steps_[row];
    }
    snapshot.updateToLabel = Text(control::kUpdateToLabel);
    snapshot.targetVersion = Text(control::kTargetVersion);
    return snapshot;
}

}  // namespace vlm
