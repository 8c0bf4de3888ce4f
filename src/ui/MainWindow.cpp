/*
 * Translates the state of a firmware update into calls on the main window's controls. Host
 * addresses and versions come from utility_, while progress, colours and step words are passed in
 * by the caller. ResetProgressBars and ClearHostRows bring the window to its blank state,
 * ShowHostRows fills one row for each host and reveals its bar, and the bar methods then follow
 * the run. Methods that change several controls hold a ControlsUpdate for their whole scope, and
 * these nest when one such method calls another.
 */
#include "ui/MainWindow.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <cstdio>

#include "common/RunContext.h"

namespace vlm {

namespace {

constexpr int kBarLow = 0;
constexpr int kBarHigh = 100;

// Cuts the count to kMaxHosts, so that the row loops stop there even when a larger count is
// passed.
std::size_t ClampHostCount(std::uint8_t ucHostCount) {
    return std::min<std::size_t>(ucHostCount, kMaxHosts);
}

}  // namespace

// Decimal with at least two digits: 5 gives "05", 16 gives "16" and 255 gives "255", which fits
// the buffer with its terminator.
std::string FormatAddressPart(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", static_cast<int>(value));
    return text;
}

// Colours other than blue and red, such as the green of a reset bar, give an empty word, so
// recolouring a bar to green also clears its outcome.
std::string HostOutcomeWord(BarColor color) {
    if (color == kBarBlue) return "OK";
    if (color == kBarRed) return "failed";
    return "";
}

MainWindow::MainWindow(MainWindowControls& controls, const CUtility& utility)
    : controls_(controls), utility_(utility) {}

// Brings a bar to 0 of 100 in green. With hide set it also disappears, until ShowRowValues shows
// it again.
void MainWindow::ResetBar(ControlId bar, bool hide) {
    if (hide) controls_.ShowControl(bar, false);
    controls_.SetBarRange(bar, kBarLow, kBarHigh);
    controls_.SetBarStep(bar, 1);
    controls_.SetBarPosition(bar, 0);
    controls_.SetBarColor(bar, kBarGreen);
}

// The overall bar stays visible; the host bars are hidden because the number of hosts to show is
// not settled at this point.
void MainWindow::ResetProgressBars() {
    ControlsUpdate update(controls_);
    ResetBar(control::kOverallBar, false);
    for (ControlId bar : control::kHostBars) ResetBar(bar, true);
}

void MainWindow::ClearHostRows() {
    ControlsUpdate update(controls_);
    ResetProgressBars();
    const auto& first = control::kHostRows[0];
    for (ControlId id : {first.busLabel, first.deviceLabel, first.functionLabel, first.hostLabel,
                         control::kUpdateToLabel, first.busValue, first.deviceValue, first.functionValue,
                         first.versionText}) {
        controls_.SetControlText(id, "");
    }
    for (std::size_t row = 1; row < control::kHostRows.size(); ++row) {
        const auto& r = control::kHostRows[row];
        for (ControlId id : {r.busLabel, r.deviceLabel, r.functionLabel, r.hostLabel, r.busValue, r.deviceValue,
                             r.functionValue, r.versionText}) {
            controls_.SetControlText(id, "");
        }
    }
    controls_.SetControlText(control::kTargetVersion, "");
}

// Neither index is checked here, so callers must pass a row and a host that exist. The bar is made
// visible and put back to 0.
void MainWindow::ShowRowValues(std::size_t row, std::size_t hostIndex) {
    const auto& r = control::kHostRows[row];
    const HostInfo& host = utility_.Hosts[hostIndex];
    controls_.SetControlText(r.busLabel, "Bus:");
    controls_.SetControlText(r.deviceLabel, "Device:");
    controls_.SetControlText(r.functionLabel, "Function:");
    controls_.SetControlText(r.busValue, FormatAddressPart(host.ucBus));
    controls_.SetControlText(r.deviceValue, FormatAddressPart(host.ucDevice));
    controls_.SetControlText(r.functionValue, FormatAddressPart(host.ucFunction));
    controls_.ShowControl(r.hostBar, true);
    controls_.SetBarPosition(r.hostBar, 0);
}

void MainWindow::ShowHostRows(std::uint8_t ucHostCount) {
    ControlsUpdate update(controls_);
    const std::size_t count = ClampHostCount(ucHostCount);
    for (const auto& r : control::kHostRows) {
        for (ControlId id : {r.busValue, r.deviceValue, r.functionValue}) controls_.EnableControl(id, true);
    }
    // Row 1 always shows host 0: the run calls this only with at least one host.
    ShowRowValues(0, 0);
    // Rows after the first are blanked before the used ones are filled, so a smaller count leaves
    // no old address behind: after three hosts, a count of 2 leaves the values of row 3 empty.
    for (std::size_t row = 1; row < control::kHostRows.size(); ++row) {
        const auto& r = control::kHostRows[row];
        for (ControlId id : {r.busValue, r.deviceValue, r.functionValue}) controls_.SetControlText(id, "");
    }
    for (std::size_t row = 1; row < count; ++row) ShowRowValues(row, row);
    ShowVersions(ucHostCount);
}

// Reads host 0 whatever the count, so at least one host must exist. A single host is labelled
// "Host:"; with two, the labels become "Host 1:" and "Host 2:", since the number is the row index
// plus one.
void MainWindow::ShowVersions(std::uint8_t ucHostCount) {
    ControlsUpdate update(controls_);
    const std::size_t count = ClampHostCount(ucHostCount);
    const auto& rows = control::kHostRows;
    controls_.EnableControl(rows[0].hostLabel, true);
    controls_.SetControlText(rows[0].hostLabel, "Host:");
    controls_.SetControlText(rows[0].versionText, utility_.Hosts[0].strVersion);
    // Clears versions of an earlier, longer list; the loop below writes only the rows in use.
    for (std::size_t row = 1; row < rows.size(); ++row) controls_.SetControlText(rows[row].versionText, "");
    if (count > 1) {
        controls_.SetControlText(rows[0].hostLabel, "Host 1:");
        for (std::size_t row = 1; row < count; ++row) {
            controls_.SetControlText(rows[row].hostLabel, "Host " + std::to_string(row + 1) + ":");
            controls_.SetControlText(rows[row].versionText, utility_.Hosts[row].strVersion);
        }
    }
    controls_.SetControlText(control::kUpdateToLabel, "Update to:");
    controls_.SetControlText(control::kTargetVersion, utility_.firmwareImage.versionText);
}

void MainWindow::SetOverallBarPosition(int position) {
    controls_.SetBarPosition(control::kOverallBar, position);
}

void MainWindow::SetOverallBarColor(BarColor color) {
    controls_.SetBarColor(control::kOverallBar, color);
}

// A failed bar is drawn full as well as red, so that the failure shows even when it happened near
// 0.
void MainWindow::MarkOverallBarFailed() {
    ControlsUpdate update(controls_);
    SetOverallBarColor(kBarRed);
    SetOverallBarPosition(kBarHigh);
}

// An index without a bar is ignored, so callers need not check it.
void MainWindow::SetHostBarPosition(std::uint8_t hostIndex, int position) {
    if (hostIndex < control::kHostBars.size()) controls_.SetBarPosition(control::kHostBars[hostIndex], position);
}

// Finds the number right before a final " %" by scanning backwards over digits. In "Erase 45 %",
// end is 8 and begin moves back to 6, which gives 45. Text without that ending, without digits
// before it or with a value above 100 gives nullopt.
std::optional<int> StepPercentage(const std::string& step) {
    static constexpr std::string_view kSuffix = " %";
    if (step.size() <= kSuffix.size() || !step.ends_with(kSuffix)) return std::nullopt;
    const std::size_t end = step.size() - kSuffix.size();
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(step[begin - 1])) != 0) --begin;
    // At most three digits are let through, so std::stoi always gets a number it can hold.
    if (begin == end || end - begin > 3) return std::nullopt;
    const int percent = std::stoi(step.substr(begin, end - begin));
    if (percent > kBarHigh) return std::nullopt;
    return percent;
}

void MainWindow::SetHostStep(std::uint8_t hostIndex, const std::string& step) {
    if (hostIndex < control::kHostRows.size()) controls_.SetHostStep(hostIndex, step);
}

// Also replaces the host's step text with the outcome word for the colour, so a step set before
// this call is lost.
void MainWindow::SetHostBarColor(std::uint8_t hostIndex, BarColor color) {
    if (hostIndex >= control::kHostBars.size()) return;
    ControlsUpdate update(controls_);
    controls_.SetBarColor(control::kHostBars[hostIndex], color);
    controls_.SetHostStep(hostIndex, HostOutcomeWord(color));
}

void MainWindow::MarkHostBarFailed(std::uint8_t hostIndex) {
    ControlsUpdate update(controls_);
    SetHostBarColor(hostIndex, kBarRed);
    SetHostBarPosition(hostIndex, kBarHigh);
}

void MainWindow::MarkHostBarSkipped(std::uint8_t hostIndex) {
    if (hostIndex >= control::kHostRows.size()) return;
    ControlsUpdate update(controls_);
    MarkHostBarFailed(hostIndex);
    // Has to come after MarkHostBarFailed, which sets the step to "failed"; the bar stays red and
    // full, and only the word tells a skipped host from a failed one.
    controls_.SetHostStep(hostIndex, kSkippedWord);
}

// The position is read back from the control, not counted here, and only its low byte is used. It
// goes up by one and wraps after the top: 99 becomes 100, and 100 becomes 0.
void MainWindow::AdvanceOverallBar() {
    const int position = controls_.GetBarPosition(control::kOverallBar) & 0xFF;
    SetOverallBarPosition(position < kBarHigh ? position + 1 : 0);
}

void MainWindow::HideWindow() { controls_.HideMainWindow(); }
void MainWindow::ShowWindow() { controls_.ShowMainWindow(); }
void MainWindow::SetTitle(const std::string& title) { controls_.SetWindowTitle(title); }

void MainWindow::SetStatusText(const std::string& text) { controls_.SetControlText(control::kStatusText, text); }

}  // namespace vlm
