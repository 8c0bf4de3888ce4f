#include "ui/posix/CloseSignalPipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace vlm {
namespace {

using ::testing::ElementsAre;

void (*CurrentHandler(int signalNumber))(int) {
    struct sigaction current {};
    sigaction(signalNumber, nullptr, &current);
    return current.sa_handler;
}

// The signals are raised only in this test process, with the handlers of the
// pipe installed; the previous handlers are back afterwards.
TEST(CloseSignalPipeTest, InterruptAndTerminateBecomeBytesAndHandlersComeBack) {
    auto* const previousInt = CurrentHandler(SIGINT);
    auto* const previousTerm = CurrentHandler(SIGTERM);
    {
        CloseSignalPipe pipe;
        ASSERT_TRUE(pipe.IsActive());
        EXPECT_GE(pipe.ReadFd(), 0);
        EXPECT_TRUE(pipe.TakeSignals().empty());
        std::raise(SIGINT);
        std::raise(SIGTERM);
        EXPECT_THAT(pipe.TakeSignals(), ElementsAre(SIGINT, SIGTERM));
        EXPECT_TRUE(pipe.TakeSignals().empty());

        CloseSignalPipe second;
        EXPECT_FALSE(second.IsActive());
        EXPECT_EQ(second.ReadFd(), -1);
    }
    EXPECT_EQ(CurrentHandler(SIGINT), previousInt);
    EXPECT_EQ(CurrentHandler(SIGTERM), previousTerm);
}

// A hang-up (closed terminal, dropped SSH session) and Ctrl+Backslash are close
// requests too, never an end in the middle of programming.
TEST(CloseSignalPipeTest, HangUpAndQuitBecomeBytesAndHandlersComeBack) {
    auto* const previousHup = CurrentHandler(SIGHUP);
    auto* const previousQuit = CurrentHandler(SIGQUIT);
    {
        CloseSignalPipe pipe;
        ASSERT_TRUE(pipe.IsActive());
        std::raise(SIGHUP);
        std::raise(SIGQUIT);
        EXPECT_THAT(pipe.TakeSignals(), ElementsAre(SIGHUP, SIGQUIT));
    }
    EXPECT_EQ(CurrentHandler(SIGHUP), previousHup);
    EXPECT_EQ(CurrentHandler(SIGQUIT), previousQuit);
}

}  // namespace
}  // namespace vlm
