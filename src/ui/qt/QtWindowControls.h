#pragma once

#include "ui/MainWindowControls.h"

namespace vlm {

class QtMainWindow;
class UiThreadCalls;

// The main window's controls for any thread: each call runs on the UI thread
// (directly there, handed over and waited for from elsewhere). Once the front
// end is quitting, calls from other threads are dropped.
class QtWindowControls final : public MainWindowControls {
public:
    QtWindowControls(QtMainWindow& window, UiThreadCalls& calls) : window_(window), calls_(calls) {}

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
    void SetHostStep(std::size_t row, const std::string& step) override;

private:
    QtMainWindow& window_;
    UiThreadCalls& calls_;
};

}  // namespace vlm
