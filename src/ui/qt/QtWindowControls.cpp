/*
 * Passes calls on the main window's controls from any thread to the window itself. Each method
 * wraps one window call in a lambda and gives it to the shared UiThreadCalls object, which runs it
 * at once on the UI thread or queues it and waits. The setters ignore Invoke's result, so a call
 * turned away while quitting leaves no trace.
 */
#include "ui/qt/QtWindowControls.h"

#include <QString>

#include "ui/qt/QtMainWindow.h"
#include "ui/qt/UiThreadCalls.h"

namespace vlm {

void QtWindowControls::SetControlText(ControlId id, const std::string& text) {
    // Capturing by reference works because Invoke returns only after the lambda has finished or
    // been dropped.
    calls_.Invoke([&] { window_.SetControlText(id, QString::fromStdString(text)); });
}

void QtWindowControls::EnableControl(ControlId id, bool enable) {
    calls_.Invoke([&] { window_.EnableControl(id, enable); });
}

void QtWindowControls::ShowControl(ControlId id, bool show) {
    calls_.Invoke([&] { window_.ShowControl(id, show); });
}

void QtWindowControls::SetBarRange(ControlId id, int low, int high) {
    calls_.Invoke([&] { window_.SetBarRange(id, low, high); });
}

void QtWindowControls::SetBarStep(ControlId id, int step) {
    calls_.Invoke([&] { window_.SetBarStep(id, step); });
}

void QtWindowControls::SetBarPosition(ControlId id, int position) {
    calls_.Invoke([&] { window_.SetBarPosition(id, position); });
}

int QtWindowControls::GetBarPosition(ControlId id) {
    // This 0 is the answer when Invoke turns the call away.
    int position = 0;
    calls_.Invoke([&] { position = window_.BarPosition(id); });
    return position;
}

void QtWindowControls::SetBarColor(ControlId id, BarColor color) {
    calls_.Invoke([&] { window_.SetBarColor(id, color); });
}

void QtWindowControls::HideMainWindow() {
    calls_.Invoke([&] { window_.HideMainWindow(); });
}

void QtWindowControls::ShowMainWindow() {
    calls_.Invoke([&] { window_.ShowMainWindow(); });
}

void QtWindowControls::SetWindowTitle(const std::string& title) {
    calls_.Invoke([&] { window_.setWindowTitle(QString::fromStdString(title)); });
}

void QtWindowControls::SetHostStep(std::size_t row, const std::string& step) {
    calls_.Invoke([&] { window_.SetHostStep(row, QString::fromStdString(step)); });
}

}  // namespace vlm
