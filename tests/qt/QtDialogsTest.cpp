/*
 * Opens the modal dialogs and message boxes of QtUserInterface for real and checks their look and
 * their answers. A modal call returns only once it has been answered, so a test first queues on
 * ModalDriver what the user will do, then makes the call, which hands the open dialog to the
 * queued action. Actions are used up in order, one for each dialog. What has to be compared after
 * the call is copied out of the widgets into locals while the dialog is still open.
 */
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "support/TempDir.h"
#include "ui/DialogTexts.h"
#include "ui/qt/QtUserInterface.h"

namespace vlm {
namespace {

using test::ClickButton;
using test::ModalDriver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test a fresh interface and a fresh action queue, and fails any test during which Qt
// printed a warning.
class QtDialogsTest : public ::testing::Test {
protected:
    // Runs after the test body but before the members are destroyed, so it covers what the dialogs
    // logged, not the teardown of the interface.
    ~QtDialogsTest() override { EXPECT_THAT(test::TakeQtWarnings(), IsEmpty()); }
    QtUserInterface ui;
    ModalDriver driver;
};

// --- restart prompt -------------------------------------------------------

struct RestartCase {
    const char* name;
    // What the user does in the open dialog; it must end by closing it.
    std::function<void(QWidget&)> user;
    // The button result and the radio choice: 1 for restarting now, 0 for later.
    RestartDialogResult expected;
};

void Click(QWidget& dialog, const char* text) { ClickButton(dialog, QString::fromUtf8(text)); }

// The radio choice is reported even when the prompt is cancelled: "No" followed by the close box
// gives Cancel with 0, while Escape on the untouched prompt gives Cancel with 1.
TEST_F(QtDialogsTest, RestartPromptOutcomes) {
    const RestartCase cases[] = {
        {"Finish untouched", [](QWidget& d) { Click(d, kRestartFinishButton); }, {DialogResult::Ok, 1}},
        {"No, Finish",
         [](QWidget& d) {
             Click(d, kRestartNoText);
             Click(d, kRestartFinishButton);
         },
         {DialogResult::Ok, 0}},
        {"No, Yes, Finish",
         [](QWidget& d) {
             Click(d, kRestartNoText);
             Click(d, kRestartYesText);
             Click(d, kRestartFinishButton);
         },
         {DialogResult::Ok, 1}},
        {"Escape", [](QWidget& d) { QTest::keyClick(&d, Qt::Key_Escape); }, {DialogResult::Cancel, 1}},
        {"close box", [](QWidget& d) { d.close(); }, {DialogResult::Cancel, 1}},
        {"No, close box",
         [](QWidget& d) {
             Click(d, kRestartNoText);
             d.close();
         },
         {DialogResult::Cancel, 0}},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be queued before the call below, which blocks until the dialog is answered.
        driver.Then(c.user);
        EXPECT_EQ(ui.RunRestartDialog(true), c.expected);
    }
    // An action left over would mean that some prompt never opened.
    EXPECT_EQ(driver.Remaining(), 0u);
}

TEST_F(QtDialogsTest, RestartPromptLooksAsDeclared) {
    for (bool succeeded : {true, false}) {
        SCOPED_TRACE(succeeded);
        driver.Then([&](QWidget& dialog) {
            EXPECT_EQ(dialog.windowTitle(), "Restart Computer");
            EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            // Only the heading depends on how the upgrade ended; the window title is the same in
            // both cases.
            EXPECT_EQ(test::LabelTexts(dialog)[0],
                      succeeded ? "Firmware Upgrade Successful!!" : "Restart Computer");
            auto radios = dialog.findChildren<QRadioButton*>();
            // ASSERT, because the lines below index both entries.
            ASSERT_EQ(radios.size(), 2);
            EXPECT_EQ(radios[0]->text(), "Yes. I want to restart my computer now.");
            EXPECT_TRUE(radios[0]->isChecked());
            EXPECT_EQ(radios[1]->text(), "NO. I want to restart my computer later.");
            EXPECT_FALSE(radios[1]->isChecked());
            QAbstractButton* cancel = test::FindButton(dialog, "Cancel");
            ASSERT_NE(cancel, nullptr);
            // The button exists but is hidden, so cancelling is left to Escape and the close box.
            EXPECT_FALSE(cancel->isVisible());
            Click(dialog, "Finish");
        });
        ui.RunRestartDialog(succeeded);
    }
}

// --- caution --------------------------------------------------------------

TEST_F(QtDialogsTest, CautionTextIsFormattedReadOnlyAndDisabled) {
    driver.Then([&](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Warning");
        EXPECT_THAT(test::LabelTexts(dialog),
                    ElementsAre("USB 3.0 Host Controller Firmware Update", "CAUTION!"));
        auto* edit = dialog.findChild<QTextEdit*>();
        ASSERT_NE(edit, nullptr);
        EXPECT_TRUE(edit->isReadOnly());
        EXPECT_FALSE(edit->isEnabled());
        const QTextDocument& document = *edit->document();
        // Compared letter by letter. The newline at the end leaves a fourth, empty block in the
        // document, which is where the loop below stops.
        EXPECT_EQ(document.toPlainText(),
                  "This Update firmware version is Older than Current one.\n"
                  "if you are sure to updte it, please click \"Update\" to continue.\n"
                  "if Not, please click \"Cancel\" to exit\n");
        int line = 0;
        for (QTextBlock block = document.begin(); block.isValid() && !block.text().isEmpty();
             block = block.next(), ++line) {
            SCOPED_TRACE(line);
            // The first line is dark red, the two after it black.
            const QColor expected = line == 0 ? QColor(200, 0, 0) : QColor(0, 0, 0);
            // A block holds one fragment for each run of equal formatting, so going through all of
            // them also catches a format that covers only part of a line.
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                EXPECT_EQ(format.foreground().color(), expected);
                EXPECT_DOUBLE_EQ(format.fontPointSize(), 9.8);
                // The families come as a QVariant holding a list; value(0) yields an empty string
                // if the list is empty, so the check fails instead of reading out of range.
                EXPECT_EQ(format.fontFamilies().toStringList().value(0), "Tahoma");
                EXPECT_EQ(format.fontWeight(), QFont::Normal);
                EXPECT_FALSE(format.fontItalic());
                EXPECT_FALSE(format.fontUnderline());
            }
        }
        // Proves that the loop really visited three lines; with an empty document its checks would
        // never have run.
        EXPECT_EQ(line, 3);
        Click(dialog, "Update");
    });
    EXPECT_EQ(ui.RunCautionDialog(), DialogResult::Ok);
}

TEST_F(QtDialogsTest, CautionAnswers) {
    // Three actions for the three calls below, used in this order.
    driver.Then([](QWidget& d) { Click(d, "Cancel"); })
        .Then([](QWidget& d) { QTest::keyClick(&d, Qt::Key_Escape); })
        .Then([](QWidget& d) { QTest::keyClick(&d, Qt::Key_Return); });
    EXPECT_EQ(ui.RunCautionDialog(), DialogResult::Cancel);
    EXPECT_EQ(ui.RunCautionDialog(), DialogResult::Cancel);
    EXPECT_EQ(ui.RunCautionDialog(), DialogResult::Ok);  // Update is the default button
}

// --- licence agreement ----------------------------------------------------

TEST_F(QtDialogsTest, AgreementShowsTheRichTextWithItsFormatting) {
    test::TempDir folder;
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before the dialog reads it. In RTF \fs counts half points, so \fs28 is 14 pt, and
    // \cf1 picks the colour after the empty first entry: 0, 70, 140.
    std::ofstream(folder / "License_Agreement.rtf")
        << R"({\rtf1\ansi{\fonttbl{\f0 Courier New;}}{\colortbl;\red0\green70\blue140;})"
        << R"(\fs28\b\cf1 Terms\b0\cf0\par\fs20 Read \i this\i0  first.\par})";
    QString plain;
    QTextCharFormat heading;
    QTextCharFormat emphasis;
    driver.Then([&](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "License Agreement");
        EXPECT_THAT(test::LabelTexts(dialog), ElementsAre("Please read the following license agreement"));
        auto* edit = dialog.findChild<QTextEdit*>();
        ASSERT_NE(edit, nullptr);
        EXPECT_TRUE(edit->isReadOnly());
        plain = edit->toPlainText();
        // The first run of the first paragraph, which is the word "Terms".
        heading = edit->document()->firstBlock().begin().fragment().charFormat();
        // The cursor comes back with the match selected and stands at its end; charFormat then
        // describes the character before it, the last letter of "this".
        QTextCursor cursor = edit->document()->find(QStringLiteral("this"));
        emphasis = cursor.charFormat();
        Click(dialog, "Accept");
    });
    EXPECT_EQ(ui.RunAgreementDialog((folder / "License_Agreement.rtf").string()), DialogResult::Ok);
    // The space ending a control word is not text, so "\i0  first" contributes a single space. The
    // last \par adds no empty line.
    EXPECT_EQ(plain, "Terms\nRead this first.");
    EXPECT_EQ(heading.fontWeight(), QFont::Bold);
    EXPECT_DOUBLE_EQ(heading.fontPointSize(), 14.0);
    EXPECT_EQ(heading.foreground().color(), QColor(0, 70, 140));
    EXPECT_TRUE(emphasis.fontItalic());
    // \b0 ended the bold before this word, so the heading's weight must not carry over.
    EXPECT_EQ(emphasis.fontWeight(), QFont::Normal);

    driver.Then([](QWidget& d) { Click(d, "Cancel"); }).Then([](QWidget& d) { d.close(); });
    EXPECT_EQ(ui.RunAgreementDialog((folder / "License_Agreement.rtf").string()), DialogResult::Cancel);
    EXPECT_EQ(ui.RunAgreementDialog((folder / "License_Agreement.rtf").string()), DialogResult::Cancel);
}

// Two modal windows open one after the other within a single call: first the error box, then the
// agreement without text, which can still be accepted.
TEST_F(QtDialogsTest, MissingAgreementFileIsNamedAndTheDialogOpensEmpty) {
    test::TempDir folder;
    const std::string path = (folder / "License_Agreement.rtf").string();
    QString boxText;
    QString boxCaption;
    // A start value that cannot come from the dialog, so the final comparison with an empty text
    // also proves that the second action ran.
    QString dialogText = "not seen";
    driver
        .Then([&](QWidget& box) {
            boxCaption = box.windowTitle();
            // Gives null if the first window is something other than a message box, for instance
            // the agreement dialog itself.
            auto* messageBox = qobject_cast<QMessageBox*>(&box);
            ASSERT_NE(messageBox, nullptr);
            boxText = messageBox->text();
            EXPECT_EQ(messageBox->icon(), QMessageBox::Critical);
            Click(box, "OK");
        })
        .Then([&](QWidget& dialog) {
            dialogText = dialog.findChild<QTextEdit*>()->toPlainText();
            Click(dialog, "Accept");
        });
    EXPECT_EQ(ui.RunAgreementDialog(path), DialogResult::Ok);
    // The box must name the full path, so the user can see which file was looked for.
    EXPECT_TRUE(boxText.contains(QString::fromStdString(path))) << boxText.toStdString();
    EXPECT_EQ(boxCaption, "VLM318FWUpdate");
    EXPECT_EQ(dialogText, "");
}

// --- message boxes --------------------------------------------------------

struct BoxCase {
    BoxButtons buttons;
    // The first entry is also the button expected to be the default.
    std::vector<QMessageBox::StandardButton> shown;
};

TEST_F(QtDialogsTest, MessageBoxesHaveExactlyTheirButtonsAndAnswerWithThem) {
    const BoxCase cases[] = {
        {BoxButtons::Ok, {QMessageBox::Ok}},
        {BoxButtons::OkCancel, {QMessageBox::Ok, QMessageBox::Cancel}},
        {BoxButtons::AbortRetryIgnore, {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore}},
    };
    const std::map<QMessageBox::StandardButton, BoxAnswer> answers = {
        {QMessageBox::Ok, BoxAnswer::Ok},       {QMessageBox::Cancel, BoxAnswer::Cancel},
        {QMessageBox::Abort, BoxAnswer::Abort}, {QMessageBox::Retry, BoxAnswer::Retry},
        {QMessageBox::Ignore, BoxAnswer::Ignore},
    };
    for (const BoxCase& c : cases) {
        // A box answers once, so it is opened anew for each of its buttons.
        for (QMessageBox::StandardButton pressed : c.shown) {
            SCOPED_TRACE(static_cast<int>(pressed));
            QMessageBox::StandardButtons buttons;
            driver.Then([&](QWidget& widget) {
                // Relies on ShowBox opening a QMessageBox; the cast itself is not checked.
                auto& box = static_cast<QMessageBox&>(widget);
                buttons = box.standardButtons();
                // standardButtons() leaves out custom buttons, while buttons() counts them too, so
                // the size shows that nothing extra was added.
                EXPECT_EQ(box.buttons().size(), static_cast<qsizetype>(c.shown.size()));
                EXPECT_EQ(static_cast<QAbstractButton*>(box.defaultButton()), box.button(c.shown.front()));
                QTest::mouseClick(box.button(pressed), Qt::LeftButton);
            });
            EXPECT_EQ(ui.ShowBox(WindowBox("Question?", "Caption", c.buttons)), answers.at(pressed));
            QMessageBox::StandardButtons expected;
            // Joins the flags, so OkCancel expects Ok | Cancel.
            for (auto button : c.shown) expected |= button;
            EXPECT_EQ(buttons, expected);
        }
    }
}

TEST_F(QtDialogsTest, EscapeGivesTheClosingAnswer) {
    for (BoxButtons buttons : {BoxButtons::Ok, BoxButtons::OkCancel, BoxButtons::AbortRetryIgnore}) {
        driver.Then([](QWidget& box) { QTest::keyClick(&box, Qt::Key_Escape); });
        // The expected answer comes from the shared ClosingAnswer rule, so the Qt boxes have to
        // agree with it for each set of buttons.
        EXPECT_EQ(ui.ShowBox(WindowBox("Text", "Caption", buttons)), ClosingAnswer(buttons));
    }
}

TEST_F(QtDialogsTest, MessageBoxShowsCaptionIconAndLinesAsGiven) {
    struct Case {
        BoxIcon icon;
        QMessageBox::Icon expected;
    };
    for (const Case& c : {Case{BoxIcon::None, QMessageBox::NoIcon}, Case{BoxIcon::Error, QMessageBox::Critical},
                          Case{BoxIcon::Information, QMessageBox::Information},
                          Case{BoxIcon::Exclamation, QMessageBox::Warning}}) {
        QString caption;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        driver.Then([&](QWidget& widget) {
            auto& box = static_cast<QMessageBox&>(widget);
            caption = box.windowTitle();
            text = box.text();
            icon = box.icon();
            // Without plain text Qt may take the <b> in the message for markup and drop the tags
            // from view.
            EXPECT_EQ(box.textFormat(), Qt::PlainText);
            Click(box, "OK");
        });
        // The line break \r\n must arrive as a single \n, while the tags stay as typed.
        ui.ShowBox(WindowBox("First line\r\n<b>Second</b> line", "Error", BoxButtons::Ok, c.icon));
        EXPECT_EQ(caption, "Error");
        EXPECT_EQ(text, "First line\n<b>Second</b> line");
        EXPECT_EQ(icon, c.expected);
    }
    // A box made by ApplicationBox gets the program's name as its caption.
    driver.Then([&](QWidget& box) {
        EXPECT_EQ(box.windowTitle(), "VLM318FWUpdate");
        Click(box, "OK");
    });
    EXPECT_EQ(ui.ShowBox(ApplicationBox("Done.")), BoxAnswer::Ok);
}

// A close request during programming answers with a box; the progress it
// waits for must stay in sight.
TEST_F(QtDialogsTest, BoxOverTheWindowIsOwnedByItAndLeavesTheHostRowsInSight) {
    ui.WindowControls().ShowMainWindow();
    ASSERT_TRUE(ui.Window().isVisible());
    QRect boxPlace;
    QWidget* owner = nullptr;
    driver.Then([&](QWidget& box) {
        // Position and parent are read here, while the box is open.
        boxPlace = box.frameGeometry();
        owner = box.parentWidget();
        Click(box, "OK");
    });
    ui.ShowBox(WindowBox("The firmware is being written; the tool ends when it is done.", kApplicationTitle));
    EXPECT_EQ(owner, &ui.Window());
    // An empty rectangle intersects nothing, so without this the last check would pass even if the
    // action had never run.
    ASSERT_FALSE(boxPlace.isEmpty());
    EXPECT_FALSE(boxPlace.intersects(ui.Window().HostRowsOnScreen()));
}

// --- about ----------------------------------------------------------------

TEST_F(QtDialogsTest, AboutShowsIconNameAndVersion) {
    driver.Then([](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "About VLM318FWUpdate");
        bool hasIcon = false;
        // One label with a picture is enough; the others carry text and have a null pixmap.
        for (QLabel* label : dialog.findChildren<QLabel*>()) hasIcon = hasIcon || !label->pixmap().isNull();
        EXPECT_TRUE(hasIcon);
        QTest::keyClick(&dialog, Qt::Key_Return);
    });
    ui.RunAboutDialog();
    // The call's result is not looked at, so the count shows that a dialog really opened and was
    // answered.
    EXPECT_EQ(driver.Handled(), 1u);
}

}  // namespace
}  // namespace vlm
