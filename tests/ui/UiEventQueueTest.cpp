/*
 * Tests the queue that carries work from other threads to the UI thread. Invoke runs a task at
 * once on the bound thread, while from another thread it queues the task and blocks until it has
 * run or the queue closes.
 */
#include "ui/UiEventQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vlm {
namespace {

TEST(UiEventQueueTest, InvokeRunsDirectlyOnTheUiThread) {
    UiEventQueue queue;
    queue.BindToCurrentThread();
    int runs = 0;
    EXPECT_TRUE(queue.Invoke([&] { ++runs; }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(queue.RunPending(), 0u);
}

TEST(UiEventQueueTest, InvokeFromAWorkerWaitsUntilTheUiThreadRanIt) {
    UiEventQueue queue;
    queue.BindToCurrentThread();
    std::thread::id ranOn;
    std::atomic<bool> returned{false};
    bool result = false;
    std::thread worker([&] {
        result = queue.Invoke([&] { ranOn = std::this_thread::get_id(); });
        returned = true;
    });
    queue.WaitForWork();
    // Cannot race: this thread alone runs tasks, and it has not called RunPending yet.
    EXPECT_FALSE(returned);  // the task is queued, not run yet
    EXPECT_EQ(queue.RunPending(), 1u);
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(UiEventQueueTest, ClosingReleasesWaitingWorkersAndRefusesNewTasks) {
    UiEventQueue queue;
    queue.BindToCurrentThread();
    bool ran = false;
    bool result = true;
    std::thread worker([&] { result = queue.Invoke([&] { ran = true; }); });
    // Makes sure the task is queued before closing, so Close has a blocked worker to release.
    queue.WaitForWork();
    queue.Close();
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(queue.Post([] {}));
    std::thread late([&] { result = queue.Invoke([&] { ran = true; }); });
    late.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
}

TEST(UiEventQueueTest, FirstQuitCodeCountsAndWakesTheLoop) {
    int wakes = 0;
    UiEventQueue queue([&] { ++wakes; });
    EXPECT_FALSE(queue.QuitRequested());
    queue.RequestQuit(1);
    // The second code is ignored, but the wake callback still runs, hence two wakes.
    queue.RequestQuit(0);
    queue.WaitForWork();  // returns at once: the quit is pending
    EXPECT_EQ(queue.ExitCode(), 1);
    EXPECT_EQ(wakes, 2);
}

TEST(UiEventQueueTest, ATaskThatThrowsDoesNotStopTheOthers) {
    UiEventQueue queue;
    int runs = 0;
    // Throws an int, so a handler for std::exception alone would miss it. The task still counts as
    // run.
    queue.Post([] { throw 42; });
    queue.Post([&] { ++runs; });
    EXPECT_EQ(queue.RunPending(), 2u);
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vlm
