#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QRect>
#include <QString>
#include <functional>
#include <map>
#include <optional>

#include "ui/MainWindowControls.h"
#include "ui/UserInterface.h"

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;

namespace vlm {

class DialogUnits;

// The main window, dialog 102: the overall bar, the "Host Info" and
// "Version" group boxes with four host rows, "Update to:" with the target
// version, OK and Cancel. Every control sits where the dialog places it, in
// dialog units of the window's font.
//
// The window never decides anything: OK, Cancel, Escape and the close box go
// to the close request handler, the About command (context menu, F1) to the
// about handler. In silent mode nothing can show it.
//
// UI thread only; QtWindowControls hands other threads' calls over.
class QtMainWindow final : public QDialog {
public:
    QtMainWindow();
    ~QtMainWindow() override;

    // The control operations, by identifier; unknown identifiers are ignored.
    void SetControlText(ControlId id, const QString& text);
    void EnableControl(ControlId id, bool enable);
    void ShowControl(ControlId id, bool show);
    void SetBarRange(ControlId id, int low, int high);
    void SetBarStep(ControlId id, int step);
    // Clamped to the bar's range.
    void SetBarPosition(ControlId id, int position);
    int BarPosition(ControlId id) const;
    void SetBarColor(ControlId id, BarColor color);
    std::optional<BarColor> BarColorOf(ControlId id) const;
    // The words on host row 0..3's bar: the step running, or the outcome.
    void SetHostStep(std::size_t row, const QString& step);
    QString HostStep(std::size_t row) const;
    // The run's summary, one line per controller, below the buttons: the
    // window grows by it, so nothing of the dialog moves or is covered.
    // An empty text takes it away again.
    void ShowRunSummary(const QString& text);
    QString RunSummary() const;
    // Out of the topmost band, then hidden.
    void HideMainWindow();
    void ShowMainWindow();

    void SetSilent(bool silent);
    bool IsSilent() const { return silent_; }

    void SetCloseRequestHandler(std::function<void(CloseSource)> onClose);
    void SetAboutHandler(std::function<void()> onAbout);
    QAction& AboutAction() { return *aboutAction_; }

    // The control with the identifier, or nullptr.
    QWidget* Control(ControlId id) const;
    // Where the four host rows (addresses, versions, bars) are, in screen
    // coordinates: what a box shown over the window must leave visible.
    QRect HostRowsOnScreen() const;
    QPushButton& OkButton() const { return *okButton_; }
    QPushButton& CancelButton() const { return *cancelButton_; }

    // Every path that shows a widget ends here; silent mode stops it.
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;   // Escape
    void accept() override;   // anything that would end the dialog with OK

private:
    struct Bar {
        QProgressBar* widget = nullptr;
        BarColor color = kBarGreen;
        int step = 1;
        int position = 0;  // as the run set it
    };

    void BuildControls(const DialogUnits& units);
    void PlaceGroupFrames(QGroupBox& hostInfo, QGroupBox& version, const DialogUnits& units);
    QLabel* AddLabel(ControlId id, const char* text, const DialogUnits& units, int x, int y, int width, int height);
    void AddBar(ControlId id, const DialogUnits& units, int x, int y, int width, int height, bool hidden);
    void AddAboutCommand();
    void RequestClose(CloseSource source);
    void ShowFill(Bar& bar);
    Bar* FindBar(ControlId id);
    const Bar* FindBar(ControlId id) const;

    std::map<ControlId, QWidget*> controls_;
    std::map<ControlId, Bar> bars_;
    std::map<ControlId, QRect> labelPlaces_;  // each static text's place, before it grew to fit
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QAction* aboutAction_ = nullptr;
    QLabel* summary_ = nullptr;
    std::function<void(CloseSource)> onClose_;
    std::function<void()> onAbout_;
    bool silent_ = false;
};

// The style sheet that paints a progress bar's chunk in the colour, whatever
// the platform style (some styles ignore palette colours for progress bars).
QString BarStyleSheet(BarColor color);

// Where the style draws a group box's frame and its title, in the box's own
// coordinates. Styles differ: Windows draws the frame's top line through the
// middle of the title, Fusion below the whole title.
QRect GroupBoxFrameRect(const QGroupBox& box);
QRect GroupBoxTitleRect(const QGroupBox& box);

}  // namespace vlm
