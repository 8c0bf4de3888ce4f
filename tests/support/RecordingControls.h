#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ui/WindowModel.h"

namespace vlm::test {

// Main-window controls that keep the window's state (a WindowModel) and record
// every change as a readable line, in order:
//   text 1012 "03"   enable 1012 on   show 1033 off   range 1000 0-100
//   step 1000 1      pos 1033 10      color 1033 red  window hide|show
//   title "..."
// Reading a bar's position is not recorded. Thread-safe.
class RecordingControls final : public MainWindowControls {
public:
    void SetControlText(ControlId id, const std::string& text) override;
    void EnableControl(ControlId id, bool enable) override;
    void ShowControl(ControlId id, bool show) override;
    void SetBarRange(ControlId id, int low, int high) override;
    void SetBarStep(ControlId id, int step) override;
    void SetBarPosition(ControlId id, int position) override;
    int GetBarPosition(ControlId id) override;
    void SetBarColor(ControlId id, BarColor color) override;
    void HideMainWindow() override;
    void ShowMainWindow() override;
    void SetWindowTitle(const std::string& title) override;
    // Kept apart from Calls(): a run names hundreds of steps.
    void SetHostStep(std::size_t row, const std::string& step) override;

    void SetSilent(bool silent);
    // Every step named for the host row, in order.
    std::vector<std::string> HostSteps(std::size_t row) const;

    std::vector<std::string> Calls() const;
    // The calls that begin with the prefix, e.g. "pos 1033".
    std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
    void ClearCalls();

    // A copy of the window's state.
    WindowModel Model() const;
    std::string Text(ControlId id) const;
    bool IsShown(ControlId id) const;
    bool IsEnabled(ControlId id) const;
    BarState Bar(ControlId id) const;
    bool IsWindowVisible() const;

    // Lets an owner add its own lines (boxes, dialogs) into the same order.
    void Record(std::string line);

private:
    void RecordLocked(std::string line);

    mutable std::mutex mutex_;
    WindowModel model_;
    std::vector<std::string> calls_;
    std::vector<std::string> hostSteps_[4];
};

// "\"text\"" with quotes, backslashes, CR, LF and tabs escaped.
std::string Quoted(const std::string& text);

}  // namespace vlm::test
