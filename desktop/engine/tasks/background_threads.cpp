/*
 * Keeps a process-wide count of detached worker threads. start_background_thread raises the count
 * before the thread exists, and each thread lowers it and wakes any waiter once its work ends,
 * whether the work returned or threw. running_background_threads reads the count under the mutex.
 * wait_for_background_threads blocks on the condition variable until the count reaches zero or a
 * deadline scaled by the count has passed.
 */
#include "desktop/engine/tasks/background_threads.h"

#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

// Never destroyed: threads that outlive main still report their end into it.
Registry& registry()
{
    static auto* instance = new Registry;
    return *instance;
}

}  // namespace

void start_background_thread(std::function<void()> work)
{
    Registry& r = registry();
    {
        const std::lock_guard lock(r.mutex);
        // Counted before the thread starts, so a wait that begins right after this call already
        // includes it.
        ++r.running;
    }
    try {
        std::thread([work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& e) {
                std::cerr << "Background thread failed: " << e.what() << std::endl;
            } catch (...) {
                std::cerr << "Background thread failed" << std::endl;
            }
            // The registry is fetched again inside the thread rather than captured, so the thread
            // holds no reference to this call's locals.
            Registry& done = registry();
            const std::lock_guard lock(done.mutex);
            --done.running;
            done.ended.notify_all();
        }).detach();
    } catch (...) {
        // When std::thread cannot be created, the count taken above is given back before the
        // exception goes on to the caller.
        const std::lock_guard lock(r.mutex);
        --r.running;
        throw;
    }
}

std::size_t running_background_threads()
{
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    return r.running;
}

std::size_t wait_for_background_threads(std::chrono::milliseconds each)
{
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // Example: three running threads and `each` of 100 ms give a deadline 300 ms away; with none
    // running the deadline is now and the predicate is already true.
    const auto deadline = std::chrono::steady_clock::now() + each * static_cast<long>(r.running);
    r.ended.wait_until(lock, deadline, [&] { return r.running == 0; });
    return r.running;
}
