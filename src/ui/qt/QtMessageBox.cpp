/*
 * Turns a toolkit-neutral box request into a configured QMessageBox and turns the button that
 * ended it back into a BoxAnswer. MakeMessageBox only builds the box; the caller owns it, runs it,
 * and then passes it to AnswerOf with the same buttons value the request had.
 */
#include "ui/qt/QtMessageBox.h"

#include <QAbstractButton>
#include <QPushButton>

namespace vlm {

namespace {

QMessageBox::Icon ToQtIcon(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::Error: return QMessageBox::Critical;
        case BoxIcon::Information: return QMessageBox::Information;
        case BoxIcon::Exclamation: return QMessageBox::Warning;
        case BoxIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

struct ButtonSet {
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton;
    QMessageBox::StandardButton escapeButton;
};

// Abort is both default and escape button of its set, so neither Enter on a fresh box nor Escape
// can pick Retry or Ignore.
ButtonSet ToQtButtons(BoxButtons buttons) {
    switch (buttons) {
        case BoxButtons::OkCancel: return {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, QMessageBox::Cancel};
        case BoxButtons::AbortRetryIgnore:
            return {QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Abort,
                    QMessageBox::Abort};
        case BoxButtons::Ok: break;
    }
    return {QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok};
}

}  // namespace

QString ToDisplayText(const std::string& text) {
    QString result = QString::fromStdString(text);
    // Pairs go first: "a\r\nb" becomes "a\nb", whereas replacing lone returns first would give
    // "a\n\nb".
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

std::unique_ptr<QMessageBox> MakeMessageBox(const BoxRequest& request, QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setWindowTitle(QString::fromStdString(request.caption));
    // Without this, Qt's automatic detection could render text that resembles markup as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setText(ToDisplayText(request.text));
    box->setIcon(ToQtIcon(request.icon));
    const ButtonSet set = ToQtButtons(request.buttons);
    box->setStandardButtons(set.buttons);
    // Default and escape buttons are looked up among those already in the box, so
    // setStandardButtons must come before.
    box->setDefaultButton(set.defaultButton);
    box->setEscapeButton(set.escapeButton);
    return box;
}

BoxAnswer AnswerOf(const QMessageBox& box, BoxButtons buttons) {
    switch (box.standardButton(box.clickedButton())) {
        case QMessageBox::Ok: return BoxAnswer::Ok;
        case QMessageBox::Cancel: return BoxAnswer::Cancel;
        case QMessageBox::Abort: return BoxAnswer::Abort;
        case QMessageBox::Retry: return BoxAnswer::Retry;
        case QMessageBox::Ignore: return BoxAnswer::Ignore;
        default: break;
    }
    // Reached when no button was clicked, since standardButton then yields NoButton.
    return ClosingAnswer(buttons);
}

}  // namespace vlm
