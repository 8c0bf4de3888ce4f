#pragma once

#include <array>
#include <map>
#include <string>

#include "ui/MainWindowControls.h"

namespace vlm {

struct BarState {
    int low = 0;
    int high = 100;
    int step = 10;
    int position = 0;
    BarColor color = kBarGreen;
    friend bool operator==(const BarState&, const BarState&) = default;
};

// One host row as the window shows it.
struct HostRowView {
    std::string hostLabel;
    std::string busLabel;
    std::string bus;
    std::string deviceLabel;
    std::string device;
    std::string functionLabel;
    std::string function;
    std::string version;
    bool barShown = false;
    BarState bar;
    // The programming step running on the row's controller ("erase",
    // "write 40 %", ...) or its outcome ("OK", "failed").
    std::string step;

    // Nothing of the row is visible: no text and a hidden bar.
    bool IsBlank() const;
};

struct WindowSnapshot {
    std::string title;
    bool visible = false;
    BarState overall;
    std::array<HostRowView, 4> rows;
    std::string updateToLabel;
    std::string targetVersion;
};

// The state of the main window's controls, starting as dialog 102 declares
// them (row values "1" to "4", "ver1" to "ver4", target "new", host bars
// hidden, window not yet shown). A plain value: not thread-safe; front ends
// guard it with their own lock.
class WindowModel final : public MainWindowControls {
public:
    WindowModel();

    void SetControlText(ControlId id, const std::string& text) override;
    void EnableControl(ControlId id, bool enable) override;
    void ShowControl(ControlId id, bool show) override;
    void SetBarRange(ControlId id, int low, int high) override;
    void SetBarStep(ControlId id, int step) override;
    // Clamped to the bar's range, as a progress control does.
    void SetBarPosition(ControlId id, int position) override;
    int GetBarPosition(ControlId id) override;
    void SetBarColor(ControlId id, BarColor color) override;
    void HideMainWindow() override;
    void ShowMainWindow() override;
    void SetWindowTitle(const std::string& title) override;
    void SetHostStep(std::size_t row, const std::string& step) override;

    // In silent mode the window never becomes visible.
    void SetSilent(bool silent);
    bool IsSilent() const { return silent_; }

    bool HasControl(ControlId id) const;
    bool IsBar(ControlId id) const;
    std::string Text(ControlId id) const;
    bool IsEnabled(ControlId id) const;
    bool IsShown(ControlId id) const;
    BarState Bar(ControlId id) const;
    bool IsWindowVisible() const { return visible_; }
    const std::string& Title() const { return title_; }

    WindowSnapshot Snapshot() const;

private:
    struct Control {
        std::string text;
        bool enabled = true;
        bool shown = true;
        bool isBar = false;
        BarState bar;
    };
    const Control* Find(ControlId id) const;
    Control* Find(ControlId id);
    BarState* FindBar(ControlId id);

    std::map<ControlId, Control> controls_;
    std::array<std::string, 4> steps_;
    std::string title_;
    bool visible_ = false;
    bool silent_ = false;
};

}  // namespace vlm
