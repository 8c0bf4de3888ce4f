// Boxes and dialogs pass the gate only while it is open; behind a closed gate
// each gets its closing answer and the front end never sees it.
#include "ui/QuestionGate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/ScriptedUserInterface.h"

namespace vlm {
namespace {

using test::ScriptedUserInterface;

struct GateCase {
    const char* name;
    std::function<void(ScriptedUserInterface&)> expect;  // the step the front end sees when open
    std::function<std::string(UserInterface&)> ask;      // the question and its answer, as text
    std::string openAnswer;
    std::string closingAnswer;
};

std::string Text(BoxAnswer answer) { return test::BoxAnswerName(answer); }
std::string Text(DialogResult result) { return test::DialogResultName(result); }

const BoxRequest kQuestion = WindowBox("Go on?", "Warning", BoxButtons::OkCancel, BoxIcon::Exclamation);
const BoxRequest kUsbQuestion = WindowBox("Remove the stick", "Information", BoxButtons::AbortRetryIgnore);
const BoxRequest kNotice = ApplicationBox("Done");

std::vector<GateCase> Cases() {
    return {
        {"question", [](auto& ui) { ui.ExpectBox(kQuestion, BoxAnswer::Ok); },
         [](UserInterface& ui) { return Text(ui.ShowBox(kQuestion)); }, "Ok", "Cancel"},
        {"abort retry ignore", [](auto& ui) { ui.ExpectBox(kUsbQuestion, BoxAnswer::Ignore); },
         [](UserInterface& ui) { return Text(ui.ShowBox(kUsbQuestion)); }, "Ignore", "Abort"},
        {"notice", [](auto& ui) { ui.ExpectBox(kNotice, BoxAnswer::Ok); },
         [](UserInterface& ui) { return Text(ui.ShowBox(kNotice)); }, "Ok", "Ok"},
        {"licence", [](auto& ui) { ui.ExpectAgreement(DialogResult::Ok); },
         [](UserInterface& ui) { return Text(ui.RunAgreementDialog("License_Agreement.rtf")); }, "Ok", "Cancel"},
        {"caution", [](auto& ui) { ui.ExpectCaution(DialogResult::Ok); },
         [](UserInterface& ui) { return Text(ui.RunCautionDialog()); }, "Ok", "Cancel"},
        {"restart", [](auto& ui) { ui.ExpectRestart({DialogResult::Ok, 1}); },
         [](UserInterface& ui) {
             const RestartDialogResult r = ui.RunRestartDialog(true);
             return Text(r.result) + " " + std::to_string(r.bRestartNow);
         },
         "Ok 1", "Cancel 0"},
    };
}

TEST(QuestionGate, OpenGatePassesEveryQuestionClosedGateAnswersItAsClosedUnseen) {
    for (const GateCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        ScriptedUserInterface front;
        bool open = true;
        QuestionGate gate(front, [&open] { return open; });
        c.expect(front);
        EXPECT_EQ(c.ask(gate), c.openAnswer);

        open = false;
        EXPECT_EQ(c.ask(gate), c.closingAnswer);  // the empty script fails the test on any question
        EXPECT_EQ(front.Calls().size(), 1u) << ::testing::PrintToString(front.Calls());
    }
}

TEST(QuestionGate, EverythingElsePassesWhateverTheGate) {
    ScriptedUserInterface front;
    QuestionGate gate(front, [] { return false; });
    front.ExpectBox(kNotice, BoxAnswer::Ok);
    gate.Ungated().ShowBox(kNotice);  // the one box shown whatever the gate says
    gate.SetSilentMode(true);
    gate.StartTimer(Milliseconds(150), [] {});
    gate.StopTimer();
    gate.RequestQuit(3);
    EXPECT_TRUE(front.IsSilent());
    EXPECT_EQ(front.QuitCode(), 3);
    EXPECT_EQ(front.CallsStartingWith("timer").size(), 2u);
    front.VerifyScriptDone();
}

}  // namespace
}  // namespace vlm
