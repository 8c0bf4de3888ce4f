#include "run/RunFixture.h"

#include <sstream>

#include "common/ProcessEnd.h"

namespace vlm::test {
namespace {

// A close request while a flash is being written must not end the process:
// it is remembered, said once, and carried out by the timer once the writing
// is over.
class CloseRequestTest : public RunFixture {
protected:
    CloseRequestTest() {
        std::ofstream(ScenarioPath()) << scenario.dump();
        platform = MakeEmulatedPlatform(ScenarioPath().string(), clock, std::make_unique<InMemoryEventSink>());
        app = std::make_unique<Application>(*platform, ui, Folder() + "/VLM318FWUpdate");
    }

    std::unique_ptr<Platform> platform;
    std::unique_ptr<Application> app;
};

TEST_F(CloseRequestTest, CloseWhileWritingWaitsUntilTheWritingIsOver) {
    // Owned by the window, which keeps it clear of the host rows.
    ui.ExpectBox(WindowBox(kUpdateInProgressText, kApplicationTitle), BoxAnswer::Ok);
    {
        FlashWork writing(app->End());
        app->OnClose(CloseSource::CloseBox);
        app->OnClose(CloseSource::Interrupt);  // a second request does not bypass the wait
        app->OnTimer();
        EXPECT_FALSE(ui.QuitCode().has_value());
        EXPECT_FALSE(app->Context().bCancelRequested);
    }
    app->OnTimer();
    EXPECT_EQ(ui.QuitCode(), 1);
    EXPECT_TRUE(app->Context().bCancelRequested);
}

TEST_F(CloseRequestTest, SilentRunWaitsWithoutABox) {
    // As /S leaves it after parsing; the scripted front end fails on any box.
    const_cast<RunOptions&>(app->Options()).bSilent = 1;
    std::ostringstream errors;
    app->SetUnattendedStream(errors);
    {
        FlashWork writing(app->End());
        app->OnClose(CloseSource::Terminate);
        app->OnTimer();
        EXPECT_FALSE(ui.QuitCode().has_value());
    }
    app->OnTimer();
    EXPECT_EQ(ui.QuitCode(), 1);
    // The box's text, as the one line a silent run gives.
    EXPECT_EQ(errors.str(), std::string("VLM318FWUpdate: ") + kUpdateInProgressText + "\n");
}

TEST_F(CloseRequestTest, SilentRunSaysThatACloseEndsIt) {
    const_cast<RunOptions&>(app->Options()).bSilent = 1;
    std::ostringstream errors;
    app->SetUnattendedStream(errors);
    app->OnClose(CloseSource::Terminate);
    EXPECT_EQ(ui.QuitCode(), 1);
    EXPECT_EQ(errors.str(), "VLM318FWUpdate: a close request (Terminate) ends the tool\n");
}

TEST_F(CloseRequestTest, EndRequestFromAnotherInstanceEndsWithZeroOnceNothingIsWritten) {
    {
        FlashWork writing(app->End());
        app->OnEndRequest();
        EXPECT_FALSE(ui.QuitCode().has_value());
    }
    app->OnTimer();
    EXPECT_EQ(ui.QuitCode(), 0);
}

TEST_F(CloseRequestTest, CloseWithoutWritingEndsAtOnceWithOne) {
    app->OnClose(CloseSource::CancelButton);
    EXPECT_EQ(ui.QuitCode(), 1);
    EXPECT_EQ(clock->Pauses(), std::vector<std::uint32_t>{500});
}

}  // namespace
}  // namespace vlm::test
