#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ui/WindowModel.h"
#include "ui/console/ConsoleRender.h"

namespace vlm {

// The main window drawn on a text stream. Every control call updates the
// window's state and draws the change at once (after the outermost
// BeginUpdate/EndUpdate pair, when one is open). Nothing is drawn while the
// window is hidden, in silent mode, or while a question is on the screen.
// Thread-safe; calls never wait for anything but the stream.
class ConsoleWindow final : public MainWindowControls {
public:
    ConsoleWindow(std::ostream& out, ConsoleStyle style);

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
    void BeginUpdate() override;
    void EndUpdate() override;

    void SetSilent(bool silent);

    // Where the terminal's width comes from (asked at every drawing, so a
    // resized terminal is followed); without one, lines are not fitted.
    void SetColumnSource(std::function<std::size_t()> columns);
    // Draws the window again now (after the terminal was resized), when its
    // block is the last thing on the screen.
    void Redraw();

    // Text outside the window (boxes, dialogs, prompts), written below it as
    // given: the caller makes outside text safe (SanitizeForTerminal).
    void Print(const std::string& text);
    // The same, broken between words at the terminal's width (as given when
    // the width is unknown).
    void PrintWrapped(const std::string& text);
    // While a question is open the window is not drawn; it is drawn again
    // below the question when the last one closes.
    void BeginQuestion();
    void EndQuestion();

    WindowSnapshot Snapshot() const;
    ConsoleStyle Style() const { return style_; }

private:
    template <typename Change>
    void Apply(Change change);
    void DrawLocked();
    void PrintStatusLine(const std::string& text);
    std::size_t ColumnsLocked() const;
    void DrawInPlaceLocked(const std::vector<ConsoleLine>& lines, std::size_t columns);
    void DrawChangedLinesLocked(const std::vector<ConsoleLine>& lines);

    mutable std::mutex mutex_;
    std::ostream& out_;
    const ConsoleStyle style_;
    WindowModel model_;
    int updateDepth_ = 0;
    int questionDepth_ = 0;
    std::function<std::size_t()> columns_;
    std::vector<std::size_t> drawnCells_;         // terminal: the cells of each line of the block to redraw
    std::size_t drawnColumns_ = 0;                // terminal: the width the block was drawn for
    std::map<std::string, std::string> written_;  // otherwise: each line as last written
};

}  // namespace vlm
