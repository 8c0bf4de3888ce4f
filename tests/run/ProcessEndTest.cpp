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

TEST(ProcessEnd, WriterMarkHeldElsewhereCountsAsFlashWork) {
    bool marked = true;
    ProcessEnd end([&] { return marked; });
    EXPECT_EQ(end.RequestEndFromOtherInstance(), Request::WaitsFirst);
    EXPECT_EQ(end.TakeDueRequest(), std::nullopt);
    marked = false;
    EXPECT_EQ(end.TakeDueRequest(), 0);
}

}  // namespace
}  // namespace vlm
