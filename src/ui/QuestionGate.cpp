/*
 * Consults the gate once per call, before forwarding to the inner front end, so a dialog already
 * up is not ended here when the gate shuts.
 */
#include "ui/QuestionGate.h"

namespace vlm {

BoxAnswer QuestionGate::ShowBox(const BoxRequest& box) {
    return MayAsk() ? inner_.ShowBox(box) : ClosingAnswer(box.buttons);
}

DialogResult QuestionGate::RunAgreementDialog(const std::string& rtfPath) {
    return MayAsk() ? inner_.RunAgreementDialog(rtfPath) : DialogResult::Cancel;
}

DialogResult QuestionGate::RunCautionDialog() { return MayAsk() ? inner_.RunCautionDialog() : DialogResult::Cancel; }

RestartDialogResult QuestionGate::RunRestartDialog(bool bUpgradeSucceeded) {
    // Closed: no restart, whatever would have been selected.
    return MayAsk() ? inner_.RunRestartDialog(bUpgradeSucceeded) : RestartDialogResult{DialogResult::Cancel, 0};
}

// With no answer to return, a shut gate just skips it.
void QuestionGate::RunAboutDialog() {
    if (MayAsk()) inner_.RunAboutDialog();
}

}  // namespace vlm
