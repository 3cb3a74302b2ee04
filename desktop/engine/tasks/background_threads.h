#pragma once
// The program's daemon threads (OCR pre-fill, scans, Backup Now, the mail import worker, the phone
// upload server): started detached, never keeping the program alive, but counted, so that at exit the
// program can give each of them a short time to finish before it ends without running the static
// destructors that a still running thread would race with.
#include <chrono>
#include <cstddef>
#include <functional>

// Runs `work` on a new detached thread; an exception that escapes it is printed, never rethrown.
void start_background_thread(std::function<void()> work);

// How many of those threads still run.
std::size_t running_background_threads();

// Waits until none runs, at most `each` for every thread that ran when the wait began; returns how
// many still run.
std::size_t wait_for_background_threads(std::chrono::milliseconds each);
