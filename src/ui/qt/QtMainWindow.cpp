#include "ui/qt/QtMainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <string>

#include "ui/DialogTexts.h"
#include "ui/qt/AppIcon.h"
#include "ui/qt/DialogUnits.h"

namespace vlm {

namespace {

// Dialog 102.
constexpr int kWindowWidthUnits = 272;
constexpr int kWindowHeightUnits = 227;
constexpr int kTextHeightUnits = 11;
constexpr int kHostBarHeightUnits = 7;

struct ColumnPlace {
    int labelX;
    int valueX;
    int width;
};
constexpr ColumnPlace kBusColumn{41, 70, 22};
constexpr ColumnPlace kDeviceColumn{97, 128, 22};
constexpr ColumnPlace kFunctionColumn{163, 199, 29};

// Per row: the y of the address labels and of the version area.
struct RowPlace {
    int labelY;
    int versionY;
};
constexpr RowPlace kRowPlaces[4] = {{53, 113}, {65, 125}, {76, 138}, {88, 151}};

// The values sit one unit below their labels, except in row 1.
int ValueY(std::size_t row) { return kRowPlaces[row].labelY + (row == 0 ? 0 : 1); }

// What a one-line static text needs to show all of its text.
int TextWidth(const QLabel& label, const QString& text) { return label.fontMetrics().horizontalAdvance(text) + 1; }

QString RgbText(BarColor color) {
    return QStringLiteral("rgb(%1, %2, %3)").arg(color.red).arg(color.green).arg(color.blue);
}

}  // namespace

QString BarStyleSheet(BarColor color) {
    return QStringLiteral(
               "QProgressBar { border: 1px solid palette(mid); background-color: palette(base); }"
               "QProgressBar::chunk { background-color: %1; }")
        .arg(RgbText(color));
}

QtMainWindow::QtMainWindow() : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                                    Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    setWindowIcon(MakeAppIcon());
    const DialogUnits units(fontMetrics());
    setFixedSize(units.ToPixels(kWindowWidthUnits, kWindowHeightUnits));
    BuildControls(units);
    AddAboutCommand();
}

QtMainWindow::~QtMainWindow() = default;

QLabel* QtMainWindow::AddLabel(ControlId id, const char* text, const DialogUnits& units, int x, int y, int width,
                               int height) {
    auto* label = new QLabel(QString::fromUtf8(text), this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const QRect place = units.ToPixels(DialogRect{x, y, width, height});
    FitToText(*label, place, TextWidth(*label, label->text()));
    controls_[id] = label;
    labelPlaces_[id] = place;
    return label;
}

void QtMainWindow::AddBar(ControlId id, const DialogUnits& units, int x, int y, int width, int height, bool hidden) {
    auto* bar = new QProgressBar(this);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setStyleSheet(BarStyleSheet(kBarGreen));
    units.Place(*bar, {x, y, width, height});
    bar->setHidden(hidden);
    controls_[id] = bar;
    bars_[id] = Bar{bar, kBarGreen, 1};
}

void QtMainWindow::BuildControls(const DialogUnits& units) {
    // Group boxes first, so the texts inside them lie above their frames.
    auto* hostInfo = new QGroupBox(QStringLiteral("Host Info"), this);
    units.Place(*hostInfo, {23, 45, 227, 59});
    auto* version = new QGroupBox(QStringLiteral("Version"), this);
    units.Place(*version, {23, 106, 227, 89});

    AddBar(control::kOverallBar, units, 23, 20, 227, 11, false);

    for (std::size_t row = 0; row < control::kHostRows.size(); ++row) {
        const auto& ids = control::kHostRows[row];
        const std::string number = std::to_string(row + 1);
        const int labelY = kRowPlaces[row].labelY;
        const int valueY = ValueY(row);
        AddLabel(ids.busLabel, "Bus:", units, kBusColumn.labelX, labelY, kBusColumn.width, kTextHeightUnits);
        AddLabel(ids.deviceLabel, "Device:", units, kDeviceColumn.labelX, labelY, kDeviceColumn.width,
                 kTextHeightUnits);
        AddLabel(ids.functionLabel, "Function:", units, kFunctionColumn.labelX, labelY, kFunctionColumn.width,
                 kTextHeightUnits);
        AddLabel(ids.busValue, number.c_str(), units, kBusColumn.valueX, valueY, kBusColumn.width, kTextHeightUnits);
        AddLabel(ids.deviceValue, number.c_str(), units, kDeviceColumn.valueX, valueY, kDeviceColumn.width,
                 kTextHeightUnits);
        AddLabel(ids.functionValue, number.c_str(), units, kFunctionColumn.valueX, valueY, kFunctionColumn.width,
                 kTextHeightUnits);

        const int versionY = kRowPlaces[row].versionY;
        AddLabel(ids.hostLabel, ("Host " + number + ":").c_str(), units, 44, versionY, 40, kTextHeightUnits);
        AddLabel(ids.versionText, ("ver" + number).c_str(), units, 90, versionY, 67, kTextHeightUnits);
        AddBar(ids.hostBar, units, 165, versionY, 83, kHostBarHeightUnits, true);
    }

    AddLabel(control::kUpdateToLabel, "Update to:", units, 74, 175, 40, kTextHeightUnits);
    AddLabel(control::kTargetVersion, "new", units, 120, 175, 84, kTextHeightUnits);

    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    units.Place(*okButton_, {145, 206, 50, 14});
    okButton_->setDefault(true);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    units.Place(*cancelButton_, {199, 206, 50, 14});
    cancelButton_->setAutoDefault(false);
    controls_[control::kOkButton] = okButton_;
    controls_[control::kCancelButton] = cancelButton_;
    connect(okButton_, &QPushButton::clicked, this, [this] { RequestClose(CloseSource::OkButton); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { RequestClose(CloseSource::CancelButton); });
}

// A Linux window manager offers no way to add to a window's system menu, so
// the About command lives in the window's context menu and on F1.
void QtMainWindow::AddAboutCommand() {
    aboutAction_ = new QAction(QString::fromUtf8(kAboutMenuText), this);
    aboutAction_->setShortcut(QKeySequence(Qt::Key_F1));
    aboutAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(aboutAction_);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(aboutAction_, &QAction::triggered, this, [this] {
        if (onAbout_) onAbout_();
    });
}

QWidget* QtMainWindow::Control(ControlId id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

QtMainWindow::Bar* QtMainWindow::FindBar(ControlId id) {
    auto it = bars_.find(id);
    return it == bars_.end() ? nullptr : &it->second;
}

const QtMainWindow::Bar* QtMainWindow::FindBar(ControlId id) const {
    auto it = bars_.find(id);
    return it == bars_.end() ? nullptr : &it->second;
}

void QtMainWindow::SetControlText(ControlId id, const QString& text) {
    QWidget* widget = Control(id);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
        // The texts of the run (versions) may be wider in this font than the
        // place the dialog gives them.
        FitToText(*label, labelPlaces_.at(id), TextWidth(*label, text));
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        button->setText(text);
    }
}

void QtMainWindow::EnableControl(ControlId id, bool enable) {
    if (QWidget* widget = Control(id)) widget->setEnabled(enable);
}

void QtMainWindow::ShowControl(ControlId id, bool show) {
    if (QWidget* widget = Control(id)) widget->setVisible(show);
}

void QtMainWindow::SetBarRange(ControlId id, int low, int high) {
    if (Bar* bar = FindBar(id)) {
        const int value = bar->widget->value();
        bar->widget->setRange(low, std::max(low, high));
        // A progress control keeps its position inside the new range.
        bar->widget->setValue(std::clamp(value, bar->widget->minimum(), bar->widget->maximum()));
    }
}

void QtMainWindow::SetBarStep(ControlId id, int step) {
    if (Bar* bar = FindBar(id)) bar->step = step;
}

void QtMainWindow::SetBarPosition(ControlId id, int position) {
    // QProgressBar ignores values outside its range; a progress control clamps.
    if (Bar* bar = FindBar(id))
        bar->widget->setValue(std::clamp(position, bar->widget->minimum(), bar->widget->maximum()));
}

int QtMainWindow::BarPosition(ControlId id) const {
    const Bar* bar = FindBar(id);
    return bar != nullptr ? bar->widget->value() : 0;
}

void QtMainWindow::SetBarColor(ControlId id, BarColor color) {
    Bar* bar = FindBar(id);
    if (bar == nullptr || (bar->color == color && !bar->widget->styleSheet().isEmpty())) return;
    bar->color = color;
    bar->widget->setStyleSheet(BarStyleSheet(color));
}

std::optional<BarColor> QtMainWindow::BarColorOf(ControlId id) const {
    const Bar* bar = FindBar(id);
    if (bar == nullptr) return std::nullopt;
    return bar->color;
}

void QtMainWindow::HideMainWindow() {
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        // Changing window flags hides the window anyway; it is hidden next.
        setWindowFlag(Qt::WindowStaysOnTopHint, false);
    }
    hide();
}

void QtMainWindow::ShowMainWindow() { show(); }

void QtMainWindow::SetSilent(bool silent) {
    silent_ = silent;
    if (silent) {
        QDialog::setVisible(false);
        setAttribute(Qt::WA_DontShowOnScreen, true);
    } else if (!isVisible()) {
        setAttribute(Qt::WA_DontShowOnScreen, false);
    }
}

void QtMainWindow::setVisible(bool visible) {
    if (visible && silent_) return;
    QDialog::setVisible(visible);
}

void QtMainWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A path that bypassed setVisible; take it back at once (the window
    // cannot reach the screen in silent mode anyway).
    if (silent_) QMetaObject::invokeMethod(this, [this] { QDialog::setVisible(false); }, Qt::QueuedConnection);
}

void QtMainWindow::SetCloseRequestHandler(std::function<void(CloseSource)> onClose) { onClose_ = std::move(onClose); }

void QtMainWindow::SetAboutHandler(std::function<void()> onAbout) { onAbout_ = std::move(onAbout); }

void QtMainWindow::RequestClose(CloseSource source) {
    // The handler decides; the window never closes itself.
    if (onClose_) {
        auto onClose = onClose_;
        onClose(source);
    }
}

void QtMainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    RequestClose(CloseSource::CloseBox);
}

void QtMainWindow::reject() { RequestClose(CloseSource::CancelButton); }

void QtMainWindow::accept() { RequestClose(CloseSource::OkButton); }

}  // namespace vlm
