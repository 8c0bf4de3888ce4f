// The rules of the process's end: requests wait while a flash is worked on,
// nothing begins once an end is accepted, and the first end's code wins.

#include <gtest/gtest.h>

#include "common/ProcessEnd.h"

namespace vlm {
namespace {

using Request = ProcessEnd::Request;

TEST(ProcessEnd, CloseWithoutFlashWorkEndsAtOnceWithOneAndNoWorkBeginsAfterwards) {
    ProcessEnd end;
    EXPECT_EQ(end.RequestClose(), Request::EndNow);
    EXPECT_EQ(end.ExitCode(), 1);
    EXPECT_FALSE(end.BeginFlashWork());
    EXPECT_EQ(end.RequestClose(), Request::AlreadyEnding);
}

TEST(ProcessEnd, CloseDuringFlashWorkWaitsUntilTheWorkIsOver) {
    ProcessEnd end;
    {
        FlashWork work(end);
        ASSERT_TRUE(work.Begun());
        EXPECT_EQ(end.RequestClose(), Request::WaitsFirst);
        EXPECT_EQ(end.RequestClose(), Request::WaitsAgain);  // said once
        EXPECT_EQ(end.TakeDueRequest(), std::nullopt);
        EXPECT_FALSE(end.EndAccepted());
    }
    EXPECT_EQ(end.TakeDueRequest(), 1);
    EXPECT_TRUE(end.EndAccepted());
    EXPECT_FALSE(end.BeginFlashWork());
}

TEST(ProcessEnd, ExitCodeOfEachWayOut) {
    struct Case {
        const char* name;
        std::optional<int> runCode;
        bool otherInstance;
        int expected;
    };
    const Case cases[] = {
        {"close during the run", std::nullopt, false, 1},
        {"close at the restart prompt after success", 0, false, 0},
        {"close at the restart prompt after a failure", 1, false, 1},
        {"another instance during the run", std::nullopt, true, 0},
        {"another instance after a failed run", 1, true, 0},
    };
    for (const Case& c : cases) {
        ProcessEnd end;
        if (c.runCode) end.SetRunExitCode(*c.runCode);
        const Request r = c.otherInstance ? end.RequestEndFromOtherInstance() : end.RequestClose();
        EXPECT_EQ(r, Request::EndNow) << c.name;
        EXPECT_EQ(end.ExitCode(), c.expected) << c.name;
    }
}

// "Controllers not yet started are left as they were": between two
// controllers no flash work is going on, and the next one must not begin
// before the tick or the master worker has carried the request out.
TEST(ProcessEnd, NoFlashWorkBeginsWhileARequestWaits) {
    for (const bool otherInstance : {false, true}) {
        SCOPED_TRACE(otherInstance ? "another instance" : "close");
        ProcessEnd end;
        {
            FlashWork first(end);
            ASSERT_TRUE(first.Begun());
            EXPECT_EQ(otherInstance ? end.RequestEndFromOtherInstance() : end.RequestClose(), Request::WaitsFirst);
            EXPECT_FALSE(FlashWork(end).Begun()) << "while the first is still worked on";
        }
        EXPECT_FALSE(FlashWork(end).Begun()) << "after the first, before the request is carried out";
        EXPECT_EQ(end.TakeDueRequest(), otherInstance ? 0 : 1);
    }
}

// A close made during the run ends with 1 whether the timer tick carries it
// out while the run goes on, or the master worker once the run has returned
// with its own code.
TEST(ProcessEnd, CloseDuringTheRunEndsWithOneWhicheverThreadCarriesItOut) {
    struct Case {
        const char* name;
        std::optional<int> runCodeFirst;  // the run returned before the request was taken
    };
    const Case cases[] = {
        {"timer tick while the run goes on", std::nullopt},
        {"master worker after a successful run", 0},
        {"master worker after a failed run", 1},
    };
    for (const Case& c : cases) {
        ProcessEnd end;
        {
            FlashWork work(end);
            ASSERT_EQ(end.RequestClose(), Request::WaitsFirst) << c.name;
        }
        if (c.runCodeFirst) end.SetRunExitCode(*c.runCodeFirst);
        EXPECT_EQ(end.TakeDueRequest(), 1) << c.name;
        EXPECT_EQ(end.ExitCode(), 1) << c.name;
    }
}

TEST(ProcessEnd, NoQuestionWhileARequestWaitsOrOnceAnEndIsAccepted) {
    ProcessEnd end;
    EXPECT_TRUE(end.QuestionsAllowed());
    {
        FlashWork work(end);
        EXPECT_TRUE(end.QuestionsAllowed()) << "flash work alone stops no question";
        end.RequestClose();
        EXPECT_FALSE(end.QuestionsAllowed()) << "a request waits";
    }
    EXPECT_FALSE(end.QuestionsAllowed()) << "still waiting for the tick";
    end.TakeDueRequest();
    EXPECT_FALSE(end.QuestionsAllowed()) << "accepted";

    ProcessEnd ended;
    ended.AcceptEnd(0);
    EXPECT_FALSE(ended.QuestionsAllowed());
}

TEST(ProcessEnd, FirstAcceptedEndKeepsItsCode) {
    ProcessEnd end;
    EXPECT_TRUE(end.AcceptEnd(0));
    EXPECT_FALSE(end.AcceptEnd(1));
    EXPECT_EQ(end.RequestClose(), Request::AlreadyEnding);
    EXPECT_EQ(end.ExitCode(), 0);
}

TEST(ProcessEnd, TimeLimitStopsNewWorkButNotWorkGoingOn) {
    ProcessEnd end;
    FlashWork going(end);
    end.StopNewFlashWork();
    EXPECT_FALSE(FlashWork(end).Begun());
    EXPECT_TRUE(end.FlashWorkGoingOn());
    EXPECT_EQ(end.RequestClose(), Request::WaitsFirst);
}

}  // namespace
}  // namespace vlm
