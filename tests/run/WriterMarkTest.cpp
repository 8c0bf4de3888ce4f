// What the process counts as writing: the mark that other instances see and
// the shutdown inhibitor held with it cover programming, from the erase to
// the protection; not the identification before it, nor a verify run. The
// mark lies inside the run's flash work, the one count a close request
// waits for.
#include <regex>

#include "devices/ProgramInstances.h"
#include "run/RunFixture.h"

namespace vlm::test {
namespace {

// Stands for the shutdown inhibitor, held from the first writer mark to the
// last; records in the window's call list how far the programming steps had
// come when it was taken and released, and whether the run's flash work was
// counted then.
class SpanRecorder final : public ShutdownInhibitor {
public:
    SpanRecorder(RecordingControls& controls, std::function<bool()> flashWorkCounted)
        : controls_(controls), flashWorkCounted_(std::move(flashWorkCounted)) {}
    bool Take(std::string& /*whyNot*/) override {
        held_ = true;
        controls_.Record("writing from " + StepsSoFar() + Counted());
        return true;
    }
    // The application lets go of its inhibitor at its end, held or not.
    void Release() override {
        if (held_) controls_.Record("writing until " + StepsSoFar() + Counted());
        held_ = false;
    }

private:
    std::string StepsSoFar() const {
        int erases = 0;
        int protects = 0;
        for (std::size_t row = 0; row < 2; ++row) {
            for (const std::string& step : controls_.HostSteps(row)) {
                erases += step == "erase" ? 1 : 0;
                protects += step == "protect" ? 1 : 0;
            }
        }
        return "erases " + std::to_string(erases) + " protects " + std::to_string(protects);
    }
    std::string Counted() const { return flashWorkCounted_() ? "" : ", no flash work counted"; }
    RecordingControls& controls_;
    std::function<bool()> flashWorkCounted_;
    bool held_ = false;
};

class WriterMarkTest : public RunFixture {
protected:
    WriterMarkTest() {
        adjustPlatform = [this](Platform& platform) { platform.inhibitor = &recorder_; };
    }
    // The mark's records, and the host rows' positions after identification
    // (12) and after programming (25), whichever row.
    std::vector<std::string> Span() const {
        static const std::regex kRow("pos 103[34] (12|25)");
        std::vector<std::string> span;
        for (const std::string& call : ui.Calls()) {
            std::smatch match;
            if (std::regex_match(call, match, kRow)) span.push_back("row at " + match[1].str());
            if (call.rfind("writing", 0) == 0) span.push_back(call);
        }
        return span;
    }

private:
    SpanRecorder recorder_{ui.Controls(), [this] {
                               const Application* app = runningApp.load();
                               return app != nullptr && app->End().FlashWorkGoingOn();
                           }};
};

TEST_F(WriterMarkTest, CoversEachControllerFromItsEraseToItsProtection) {
    ASSERT_EQ(RunTool("/S"), 0);
    EXPECT_EQ(Span(), (std::vector<std::string>{"row at 12", "writing from erases 0 protects 0",
                                                "writing until erases 1 protects 1", "row at 25", "row at 12",
                                                "writing from erases 1 protects 1",
                                                "writing until erases 2 protects 2", "row at 25"}));
}

TEST_F(WriterMarkTest, VerifyRunNeverCountsAsWriting) {
    ASSERT_EQ(RunTool("/S"), 0);
    const std::size_t afterUpdate = Span().size();
    EXPECT_EQ(RunTool("/S /V"), 0);
    const std::vector<std::string> span = Span();
    EXPECT_EQ(std::vector<std::string>(span.begin() + static_cast<std::ptrdiff_t>(afterUpdate), span.end()),
              (std::vector<std::string>{"row at 12", "row at 25", "row at 12", "row at 25"}));
}

}  // namespace
}  // namespace vlm::test
