#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>

#include "ui/DialogTexts.h"
#include "ui/UserInterface.h"
#include "ui/rtf/RtfDocument.h"

class QLabel;
class QPushButton;
class QRadioButton;
class QTextEdit;

namespace vlm {

class DialogUnits;

// The small dialogs of the tool. Each sits at its dialog-unit size in the
// application's font, ends with 1 (QDialog::Accepted) for its default button
// and 2 for Cancel, Escape or the close box, and is run modally on the UI
// thread by QtUserInterface.

// Shared frame: title bar with close box, fixed size from dialog units.
class FixedDialog : public QDialog {
public:
    FixedDialog(QWidget* parent, const char* caption, int widthUnits, int heightUnits);
    ~FixedDialog() override;

    // 1 for the default button, 2 otherwise.
    DialogResult Result() const;

protected:
    const DialogUnits& Units() const { return *units_; }
    QLabel* AddText(const char* text, int x, int y, int width, int height, Qt::Alignment alignment = Qt::AlignLeft);
    QPushButton* AddButton(const char* text, int x, int y, bool isDefault);

private:
    std::unique_ptr<DialogUnits> units_;
};

// Dialog 129: "Please read the following license agreement" above the
// agreement's rich text, read-only; Accept and Cancel.
class AgreementDialog final : public FixedDialog {
public:
    explicit AgreementDialog(QWidget* parent);
    void SetAgreement(const RtfDocument& document);
    QTextEdit& TextView() { return *text_; }

private:
    QTextEdit* text_ = nullptr;
};

// Dialog 131: the downgrade caution, its three lines in 9.8-point Tahoma (or
// the closest installed face), the first in dark red; read-only and disabled.
// Update and Cancel.
class CautionDialog final : public FixedDialog {
public:
    explicit CautionDialog(QWidget* parent);
    QTextEdit& TextView() { return *text_; }

private:
    void FillCautionText();
    QTextEdit* text_ = nullptr;
};

// Dialog 130: restart now or later, kept above other windows. Yes starts
// selected; Finish ends with 1, Escape and the close box with 2 (the hidden
// Cancel button's result). RestartNow tells the choice when it ended.
class RestartDialog final : public FixedDialog {
public:
    RestartDialog(QWidget* parent, bool bUpgradeSucceeded);
    std::uint8_t RestartNow() const { return choice_.RestartNow(); }
    RestartDialogResult Outcome() const { return RestartDialogResult{Result(), RestartNow()}; }

    QRadioButton& YesButton() { return *yes_; }
    QRadioButton& NoButton() { return *no_; }
    QLabel& Headline() { return *headline_; }

private:
    RestartChoice choice_;
    QRadioButton* yes_ = nullptr;
    QRadioButton* no_ = nullptr;
    QLabel* headline_ = nullptr;
};

// Dialog 100: the icon, the program's name and version, one more line, OK.
class AboutDialog final : public FixedDialog {
public:
    explicit AboutDialog(QWidget* parent);
};

}  // namespace vlm
