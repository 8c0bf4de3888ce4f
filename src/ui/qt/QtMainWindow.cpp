#include "ui/qt/QtMainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QGroupBox>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <optional>
#include <string>

#include "ui/DialogTexts.h"
#include "ui/MainWindow.h"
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

// A host bar that also carries the row's words (the step running, then "OK"
// or "failed") inside it, so the dialog's layout stays as it is: the text in
// a font that fits the bar's height, white over the filled part and in the
// text colour over the rest, readable over every bar colour.
class HostProgressBar final : public QProgressBar {
public:
    explicit HostProgressBar(QWidget* parent) : QProgressBar(parent) {}

    void SetCaption(const QString& caption) {
        if (caption == caption_) return;
        caption_ = caption;
        setAccessibleDescription(caption);
        update();
    }
    const QString& Caption() const { return caption_; }

protected:
    void paintEvent(QPaintEvent* event) override {
        QProgressBar::paintEvent(event);
        if (caption_.isEmpty()) return;
        const QRect inside = rect().adjusted(1, 1, -1, -1);  // within the style sheet's border
        QPainter painter(this);
        painter.setFont(FontFitting(inside.height()));
        const int span = std::max(1, maximum() - minimum());
        const int filledRight = inside.left() + inside.width() * (value() - minimum()) / span;
        const QRect filled(inside.topLeft(), QPoint(filledRight - 1, inside.bottom()));
        const QRect empty(QPoint(filledRight, inside.top()), inside.bottomRight());
        for (const auto& [area, colour] : {std::pair{filled, QColor(Qt::white)},
                                            std::pair{empty, palette().color(QPalette::WindowText)}}) {
            if (area.width() <= 0) continue;
            painter.setClipRect(area);
            painter.setPen(colour);
            painter.drawText(inside, Qt::AlignCenter, caption_);
        }
    }

private:
    // The window's font, made small enough that a line fits the height.
    QFont FontFitting(int height) const {
        QFont fitted = font();
        int pixels = std::max(1, QFontMetrics(fitted).height());
        fitted.setPixelSize(pixels);
        while (pixels > 6 && QFontMetrics(fitted).height() > height) fitted.setPixelSize(--pixels);
        return fitted;
    }

    QString caption_;
};

}  // namespace

namespace {

QStyleOptionGroupBox GroupBoxOption(const QGroupBox& box) {
    QStyleOptionGroupBox option;
    option.initFrom(&box);
    option.text = box.title();
    option.lineWidth = 1;
    option.midLineWidth = 0;
    option.textAlignment = box.alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    option.features = box.isFlat() ? QStyleOptionFrame::Flat : QStyleOptionFrame::None;
    return option;
}

}  // namespace

// Styles do not all report where they draw the frame (Fusion draws it a
// title's height below the rectangle it reports), so the lines are found
// where the box really paints them: the first painted pixel from each side,
// along the middle of the box, away from the title.
QRect GroupBoxFrameRect(const QGroupBox& box) {
    QImage image(box.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const_cast<QGroupBox&>(box).render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    const int w = image.width();
    const int h = image.height();
    const auto painted = [&image](int x, int y) { return qAlpha(image.pixel(x, y)) != 0; };
    const int column = w * 3 / 4;
    const int row = h / 2;
    int top = 0, bottom = h - 1, left = 0, right = w - 1;
    while (top < h - 1 && !painted(column, top)) ++top;
    while (bottom > top && !painted(column, bottom)) --bottom;
    while (left < w - 1 && !painted(left, row)) ++left;
    while (right > left && !painted(right, row)) --right;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

QRect GroupBoxTitleRect(const QGroupBox& box) {
    const QStyleOptionGroupBox option = GroupBoxOption(box);
    return box.style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, &box);
}

QString BarStyleSheet(BarColor color) {
    return QStringLiteral(
               "QProgressBar { border: 1px solid palette(mid); background-color: palette(base); }"
               "QProgressBar::chunk { background-color: %1; }")
        .arg(RgbText(color));
}

// The resource's styles: caption, system menu and modal frame; no minimise
// or maximise box.
QtMainWindow::QtMainWindow()
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    setWindowIcon(MakeAppIcon());
    const DialogUnits units(fontMetrics());
    setFixedSize(units.ToPixels(kWindowWidthUnits, kWindowHeightUnits));
    BuildControls(units);
    AddAboutCommand();
}

QtMainWindow::~QtMainWindow() = default;

void QtMainWindow::ShowRunSummary(const QString& text) {
    const DialogUnits units(fontMetrics());
    const QSize dialogSize = units.ToPixels(kWindowWidthUnits, kWindowHeightUnits);
    if (text.isEmpty()) {
        if (summary_ != nullptr) summary_->hide();
        setFixedSize(dialogSize);
        return;
    }
    if (summary_ == nullptr) {
        summary_ = new QLabel(this);
        summary_->setTextFormat(Qt::PlainText);
        summary_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        summary_->setWordWrap(true);
        summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    summary_->setText(text);
    // Under the buttons (their bottom is at 220 units), as wide as the bars.
    const QRect place = units.ToPixels(DialogRect{23, kWindowHeightUnits - 3, 227, 0});
    summary_->setGeometry(place.x(), place.y(), place.width(), summary_->heightForWidth(place.width()));
    summary_->show();
    setFixedSize(dialogSize.width(), summary_->geometry().bottom() + 1 + units.ToPixelsY(7));
}

QString QtMainWindow::RunSummary() const {
    return summary_ != nullptr && !summary_->isHidden() ? summary_->text() : QString();
}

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
    QProgressBar* bar = id == control::kOverallBar ? new QProgressBar(this) : new HostProgressBar(this);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setStyleSheet(BarStyleSheet(kBarGreen));
    units.Place(*bar, {x, y, width, height});
    bar->setHidden(hidden);
    controls_[id] = bar;
    bars_[id] = Bar{bar, kBarGreen, 1, 0};
}

void QtMainWindow::BuildControls(const DialogUnits& units) {
    // Group boxes first, so the texts inside them lie above their frames.
    auto* hostInfo = new QGroupBox(QStringLiteral("Host Info"), this);
    auto* version = new QGroupBox(QStringLiteral("Version"), this);
    PlaceGroupFrames(*hostInfo, *version, units);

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
    // Empty unless the run has something to say besides the rows.
    AddLabel(control::kStatusText, "", units, 23, 209, 118, kTextHeightUnits);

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

// The dialog places a group box by its title's top; its frame's top line
// runs through the middle of the title. Styles that draw the frame below the
// whole title would put that line across the first row, so the frames are
// placed by their lines instead: the top line half a character below the
// box's top, never closer to the first row than two pixels, the bottom line
// where the dialog puts it unless the next box's title needs the room.
void QtMainWindow::PlaceGroupFrames(QGroupBox& hostInfo, QGroupBox& version, const DialogUnits& units) {
    constexpr int kGap = 2;  // pixels between a frame line and a text
    const int left = units.ToPixelsX(23);
    const int width = units.ToPixelsX(227);
    const auto measure = [&](QGroupBox& box, int heightUnits) {
        box.setGeometry(left, 0, width, units.ToPixelsY(heightUnits));
        // From the title's top to the frame's top line.
        return GroupBoxFrameRect(box).top() - GroupBoxTitleRect(box).top();
    };
    const int hostTitleToLine = measure(hostInfo, 59);
    const int versionTitleToLine = measure(version, 89);
    const int titleOffset = GroupBoxTitleRect(version).top();  // title top below the box's top
    const auto idealLine = [&](int boxY, int firstRowY) {
        return std::min(units.ToPixelsY(boxY) + units.CharHeight() / 2, units.ToPixelsY(firstRowY) - kGap);
    };

    const int hostLine = idealLine(45, kRowPlaces[0].labelY);
    const int hostTop = hostLine - hostTitleToLine - titleOffset;
    const int lastHostRowBottom = units.ToPixelsY(ValueY(3) + kTextHeightUnits);
    int hostBottom = units.ToPixelsY(45 + 59);
    int versionLine = idealLine(106, kRowPlaces[0].versionY);
    // The Version title must start below the Host Info frame: take the room
    // from the gap under the last host row first, then lower the title.
    if (versionLine - versionTitleToLine < hostBottom + kGap) {
        hostBottom = std::max(lastHostRowBottom + kGap, versionLine - versionTitleToLine - kGap);
        if (versionLine - versionTitleToLine < hostBottom + kGap)
            versionLine = std::min(units.ToPixelsY(kRowPlaces[0].versionY) - kGap,
                                   hostBottom + kGap + versionTitleToLine);
    }
    const int versionTop = versionLine - versionTitleToLine - titleOffset;
    hostInfo.setGeometry(left, hostTop, width, hostBottom - hostTop + 1);
    version.setGeometry(left, versionTop, width, units.ToPixelsY(106 + 89) - versionTop);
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

QRect QtMainWindow::HostRowsOnScreen() const {
    QRect rows;
    for (const auto& row : control::kHostRows) {
        for (ControlId id : {row.busLabel, row.functionValue, row.hostLabel, row.versionText, row.hostBar})
            if (QWidget* widget = Control(id)) rows = rows.united(widget->geometry());
    }
    return QRect(mapToGlobal(rows.topLeft()), rows.size());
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
    auto* label = qobject_cast<QLabel*>(widget);
    if (label != nullptr && id == control::kStatusText) {
        // The status line keeps its place beside the buttons; what does not
        // fit is elided and the whole text is the tool tip.
        const QRect& place = labelPlaces_.at(id);
        label->setToolTip(text);
        label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, place.width()));
        label->setGeometry(place);
    } else if (label != nullptr) {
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
        bar->widget->setRange(low, std::max(low, high));
        // A progress control keeps its position inside the new range.
        bar->position = std::clamp(bar->position, bar->widget->minimum(), bar->widget->maximum());
        ShowFill(*bar);
    }
}

void QtMainWindow::SetBarStep(ControlId id, int step) {
    if (Bar* bar = FindBar(id)) bar->step = step;
}

void QtMainWindow::SetBarPosition(ControlId id, int position) {
    // QProgressBar ignores values outside its range; a progress control clamps.
    Bar* bar = FindBar(id);
    if (bar == nullptr) return;
    bar->position = std::clamp(position, bar->widget->minimum(), bar->widget->maximum());
    ShowFill(*bar);
}

int QtMainWindow::BarPosition(ControlId id) const {
    const Bar* bar = FindBar(id);
    return bar != nullptr ? bar->position : 0;
}

// A host bar whose words name a percentage ("write 47 %") is filled to it,
// so the fill and the words agree; otherwise to the position the run set.
void QtMainWindow::ShowFill(Bar& bar) {
    const auto* host = dynamic_cast<const HostProgressBar*>(bar.widget);
    const std::optional<int> percent = host != nullptr ? StepPercentage(host->Caption().toStdString()) : std::nullopt;
    const int low = bar.widget->minimum();
    bar.widget->setValue(percent ? low + (bar.widget->maximum() - low) * *percent / 100 : bar.position);
}

void QtMainWindow::SetBarColor(ControlId id, BarColor color) {
    Bar* bar = FindBar(id);
    if (bar == nullptr || (bar->color == color && !bar->widget->styleSheet().isEmpty())) return;
    bar->color = color;
    bar->widget->setStyleSheet(BarStyleSheet(color));
}

void QtMainWindow::SetHostStep(std::size_t row, const QString& step) {
    if (row >= control::kHostRows.size()) return;
    const ControlId id = control::kHostRows[row].hostBar;
    if (auto* bar = dynamic_cast<HostProgressBar*>(Control(id))) bar->SetCaption(step);
    if (Bar* bar = FindBar(id)) ShowFill(*bar);
}

QString QtMainWindow::HostStep(std::size_t row) const {
    if (row >= control::kHostRows.size()) return {};
    const auto* bar = dynamic_cast<const HostProgressBar*>(Control(control::kHostRows[row].hostBar));
    return bar != nullptr ? bar->Caption() : QString();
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
