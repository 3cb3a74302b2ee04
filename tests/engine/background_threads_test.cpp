/*
 * Checks that waiting for background threads is bounded. With one thread blocked on a promise, the
 * wait returns a nonzero count of running threads within two seconds. Once the promise is set, it
 * returns zero and the thread's work is done. A second thread throws, and that exception must stay
 * inside its thread.
 */
#include "desktop/engine/tasks/background_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace std::chrono_literals;

TEST(BackgroundThreads, TheExitWaitIsBoundedAndEndsAsSoonAsTheyDo)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    const std::size_t before = running_background_threads();
    start_background_thread([released, &finished] {
        released.wait();
        finished = true;
    });
    start_background_thread([] { throw std::runtime_error("a failure stays in its thread"); });
    EXPECT_GE(running_background_threads(), before + 1);

    // Still held: the wait gives up after about 100 ms for each thread that runs, not for ever.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_GE(wait_for_background_threads(50ms), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    release.set_value();
    EXPECT_EQ(wait_for_background_threads(2000ms), 0u);
    EXPECT_TRUE(finished);
}
