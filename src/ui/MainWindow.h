#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "ui/MainWindowControls.h"

namespace vlm {

class CUtility;

// The period of the window's timer, which moves the overall bar while a run
// goes on.
inline constexpr Milliseconds kOverallBarTimerPeriod{150};

// What the main window shows, written once over the control operations so
// every front end behaves alike. Holds no state of its own: the host table and
// the image version are read from the run context at each call.
//
// Callable from any thread; each control call is synchronous. The operations
// take no lock: the run calls ShowHostRows once before any worker exists, and
// each worker touches only its own row's bar.
class MainWindow {
public:
    MainWindow(MainWindowControls& controls, const CUtility& utility);

    // Overall bar, then each host bar in row order: (host bars only) hidden;
    // range 0 to 100; step 1; position 0; green.
    void ResetProgressBars();
    // ResetProgressBars, then every label, value and version text emptied, so
    // only the bars, group boxes and buttons are left.
    void ClearHostRows();
    // One row per host (1 to 4): labels, bus, device and function as "%02d",
    // the row's bar shown at 0; then ShowVersions.
    void ShowHostRows(std::uint8_t ucHostCount);
    // "Host:" for one controller, "Host 1:".."Host 4:" for several, each row's
    // version text, "Update to:" and the image's version.
    void ShowVersions(std::uint8_t ucHostCount);

    // Direct control traffic of the run and the workers. A host index outside
    // 0 to 3 is ignored.
    void SetOverallBarPosition(int position);
    void SetOverallBarColor(BarColor color);
    // Red, then position 100.
    void MarkOverallBarFailed();
    void SetHostBarPosition(std::uint8_t hostIndex, int position);
    // The colour, and the row's words with it: blue says "OK", red "failed",
    // so the outcome never rests on colour alone.
    void SetHostBarColor(std::uint8_t hostIndex, BarColor color);
    // The programming step running for the host (empty: none), shown in the
    // host's row by every front end. While a step names its percentage
    // ("write 47 %") the row's bar is drawn filled to it, so the fill and
    // the words agree (the bar's position stays as the run set it).
    void SetHostStep(std::uint8_t hostIndex, const std::string& step);
    void MarkHostBarFailed(std::uint8_t hostIndex);
    // Red and full like a failure, but the row says "skipped": nothing was
    // tried on the controller.
    void MarkHostBarSkipped(std::uint8_t hostIndex);

    // One timer tick: the overall bar (its position's low 8 bits) moves one
    // step, from 100 back to 0.
    void AdvanceOverallBar();

    void HideWindow();
    void ShowWindow();
    void SetTitle(const std::string& title);
    // The window's status line (front ends without one ignore it).
    void SetStatusText(const std::string& text);

    MainWindowControls& Controls() { return controls_; }

private:
    void ResetBar(ControlId bar, bool hide);
    void ShowRowValues(std::size_t row, std::size_t hostIndex);

    MainWindowControls& controls_;
    const CUtility& utility_;
};

// What a row says of a controller that was left alone.
inline constexpr const char* kSkippedWord = "skipped";

// The word a host bar's colour stands for: "OK" (blue), "failed" (red), ""
// for any other colour.
std::string HostOutcomeWord(BarColor color);

// The percentage a step names at its end ("write 47 %" gives 47); nothing
// when it names none.
std::optional<int> StepPercentage(const std::string& step);

// "%02d" of a bus, device or function number.
std::string FormatAddressPart(std::uint8_t value);

}  // namespace vlm
