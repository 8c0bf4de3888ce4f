/*
 * Builds the fixed-size dialogs from coordinates in dialog units, converted with each dialog's own
 * font. The shared base class supplies placing, labels and buttons, and the derived constructors
 * fill in their content and connect the buttons to accept or reject. Result then translates Qt's
 * code into the tool's own answer. Child widgets are created with the dialog as parent, which
 * deletes them with it.
 */
#include "ui/qt/QtDialogs.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include "ui/qt/AppIcon.h"
#include "ui/qt/DialogUnits.h"
#include "ui/qt/RtfTextDocument.h"

namespace vlm {

namespace {

constexpr int kButtonWidthUnits = 50;
constexpr int kButtonHeightUnits = 14;

// The length is passed along because a string_view need not end in a zero byte.
QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// The base QDialog is built before units_, so fontMetrics() already has a widget to ask. The size
// is fixed in pixels here and does not follow a later font change.
FixedDialog::FixedDialog(QWidget* parent, const char* caption, int widthUnits, int heightUnits)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      units_(std::make_unique<DialogUnits>(fontMetrics())) {
    setWindowTitle(QString::fromUtf8(caption));
    setFixedSize(units_->ToPixels(widthUnits, heightUnits));
}

// Destroying the unique_ptr needs the complete DialogUnits type, which is included here.
FixedDialog::~FixedDialog() = default;

DialogResult FixedDialog::Result() const {
    // Closing the window or pressing Escape rejects the dialog, so these count as Cancel, as does
    // asking before it has finished.
    return result() == QDialog::Accepted ? DialogResult::Ok : DialogResult::Cancel;
}

QLabel* FixedDialog::AddText(const char* text, int x, int y, int width, int height, Qt::Alignment alignment) {
    auto* label = new QLabel(QString::fromUtf8(text), this);
    // Plain text stops Qt from reading a string that looks like markup as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(alignment | Qt::AlignTop);
    // The place may grow to the text width plus one spare pixel; only horizontally centred labels
    // grow to both sides.
    FitToText(*label, units_->ToPixels(DialogRect{x, y, width, height}),
              label->fontMetrics().horizontalAdvance(label->text()) + 1, alignment.testFlag(Qt::AlignHCenter));
    return label;
}

QPushButton* FixedDialog::AddButton(const char* text, int x, int y, bool isDefault) {
    auto* button = new QPushButton(QString::fromUtf8(text), this);
    units_->Place(*button, {x, y, kButtonWidthUnits, kButtonHeightUnits});
    button->setDefault(isDefault);
    // Buttons in a QDialog are auto-default unless told otherwise, and a focused Cancel would then
    // take over the Enter key from the default button.
    button->setAutoDefault(isDefault);
    return button;
}

AgreementDialog::AgreementDialog(QWidget* parent) : FixedDialog(parent, kAgreementCaption, 402, 282) {
    AddText(kAgreementIntro, 11, 14, 215, 13);
    text_ = new QTextEdit(this);
    text_->setReadOnly(true);
    text_->setAcceptRichText(true);
    Units().Place(*text_, {7, 30, 379, 212});
    QPushButton* accept = AddButton(kAgreementAcceptButton, 275, 261, true);
    QPushButton* cancel = AddButton(kCancelButtonText, 331, 261, false);
    connect(accept, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The text box is empty until this is called, so it belongs before the dialog is shown. The cursor
// goes back to the start so that reading begins at the top.
void AgreementDialog::SetAgreement(const RtfDocument& document) {
    FillTextDocument(document, *text_->document());
    text_->moveCursor(QTextCursor::Start);
}

CautionDialog::CautionDialog(QWidget* parent) : FixedDialog(parent, kCautionCaption, 316, 183) {
    AddText(kCautionHeading, 57, 23, 201, 17, Qt::AlignHCenter);
    AddText(kCautionLabel, 49, 42, 48, 19);
    text_ = new QTextEdit(this);
    Units().Place(*text_, {41, 55, 242, 93});
    FillCautionText();
    text_->setReadOnly(true);
    // Disabling the box, on top of read-only, also keeps it from taking focus or letting text be
    // selected.
    text_->setEnabled(false);
    QPushButton* update = AddButton(kCautionUpdateButton, 205, 162, true);
    QPushButton* cancel = AddButton(kCancelButtonText, 259, 162, false);
    connect(update, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CautionDialog::FillCautionText() {
    QTextCharFormat format;
    format.setFontWeight(QFont::Normal);
    format.setFontItalic(false);
    format.setFontUnderline(false);
    // A twip is a twentieth of a point, so a height of 200 would give 10 points.
    format.setFontPointSize(kCautionFontHeightTwips / 20.0);
    // Tahoma first; where it is not installed, the nearest humanist sans faces.
    format.setFontFamilies(QStringList{QString::fromUtf8(kCautionFontFace), QStringLiteral("Verdana"),
                                       QStringLiteral("DejaVu Sans")});
    format.setFontStyleHint(QFont::SansSerif);
    format.setForeground(QColor(0, 0, 0));

    QString text = FromUtf8(kCautionText);
    // A single newline starts a new text block on insertion, which is what makes the first line
    // equal to firstBlock() below.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QTextDocument& document = *text_->document();
    document.clear();
    QTextCursor cursor(&document);
    cursor.insertText(text, format);

    const BarColor firstLineColor = BarColor::FromColorRef(kCautionFirstLineColorRef);
    format.setForeground(QColor(firstLineColor.red, firstLineColor.green, firstLineColor.blue));
    QTextCursor firstLine(document.firstBlock());
    // Keeping the anchor at the block's start selects the whole first line. The reused format
    // differs just in its colour, so font and size stay the same as in the rest.
    firstLine.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    firstLine.setCharFormat(format);
}

RestartDialog::RestartDialog(QWidget* parent, bool bUpgradeSucceeded)
    : FixedDialog(parent, kRestartCaption, 290, 180) {
    // Changing window flags hides a visible widget, so this is done before the dialog is shown.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    headline_ = AddText(RestartHeadline(bUpgradeSucceeded), 7, 20, 276, 22, Qt::AlignHCenter);
    yes_ = new QRadioButton(QString::fromUtf8(kRestartYesText), this);
    // The size hint includes the round indicator and its spacing, which the text width alone would
    // leave out.
    FitToText(*yes_, Units().ToPixels(DialogRect{78, 52, 145, 10}), yes_->sizeHint().width());
    no_ = new QRadioButton(QString::fromUtf8(kRestartNoText), this);
    FitToText(*no_, Units().ToPixels(DialogRect{78, 72, 146, 10}), no_->sizeHint().width());
    // The starting selection comes from choice_, so buttons and stored answer agree before the
    // first click. setChecked does not emit clicked, so these two calls do not reach the handlers
    // connected next.
    yes_->setChecked(choice_.YesSelected());
    no_->setChecked(choice_.NoSelected());
    connect(yes_, &QRadioButton::clicked, this, [this] { choice_.OnClickedYes(yes_->isChecked()); });
    connect(no_, &QRadioButton::clicked, this, [this] { choice_.OnClickedNo(no_->isChecked()); });

    QPushButton* finish = AddButton(kRestartFinishButton, 233, 159, true);
    QPushButton* cancel = AddButton(kCancelButtonText, 183, 159, false);
    // The hidden button cannot be clicked, yet the dialog can still be rejected through Escape or
    // the window's close button.
    cancel->hide();
    connect(finish, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

AboutDialog::AboutDialog(QWidget* parent) : FixedDialog(parent, kAboutCaption, 170, 62) {
    constexpr int kIconPixels = 32;
    auto* icon = new QLabel(this);
    icon->setPixmap(DrawAppIcon(kIconPixels));
    // Just the position is converted; the zero width and height are ignored, and the icon keeps
    // its 32 pixels whatever the font, so the pixmap is not cropped.
    const QRect place = Units().ToPixels(DialogRect{14, 14, 0, 0});
    icon->setGeometry(place.x(), place.y(), kIconPixels, kIconPixels);
    AddText(kAboutVersionLine, 42, 14, 119, 8);
    AddText(kAboutSecondLine, 42, 26, 119, 8);
    QPushButton* ok = AddButton("OK", 113, 41, true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace vlm
