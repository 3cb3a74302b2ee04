#pragma once
// Long work (a Word conversion, a copy of a large file, an export) off the GUI thread: the work runs on
// a thread of its own while a modal window with a line of text and a moving bar keeps the program
// painted and takes the clicks meant for the windows below it. The caller waits as for a function call.
#include <QString>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

class QWidget;

// Runs `work` on a new thread and returns once it has ended; what it throws is rethrown here. `work`
// must not touch a widget. The busy window shows over `parent` with `text` unless the work ends
// within a moment; until it shows, user input waits (it is delivered, or refused by the busy window,
// afterwards).
void run_with_busy_indicator(QWidget* parent, const QString& text, const std::function<void()>& work);

// The same for work with a result, which it returns.
template <typename Work>
    requires(!std::is_void_v<std::invoke_result_t<Work&>>)
std::invoke_result_t<Work&> run_with_busy_indicator(QWidget* parent, const QString& text, Work&& work)
{
    std::optional<std::invoke_result_t<Work&>> result;
    run_with_busy_indicator(parent, text, std::function<void()>([&] { result.emplace(work()); }));
    return std::move(*result);
}

// Waits in the event loop for something that reports its end through the GUI thread: `start` begins
// it and gets the function to call (on the GUI thread) when it has ended. The busy window shows as
// above. Returns true when the end was reported, false when `time_limit_ms` (negative: none) passed
// first; `done` must not be called after that.
bool wait_with_busy_indicator(QWidget* parent, const QString& text,
                              const std::function<void(const std::function<void()>& done)>& start,
                              int time_limit_ms = -1);

// The busy window, while one is shown.
QWidget* shown_busy_indicator();
// How long work may run before its busy window shows (300 ms; tests set 0 to see every one).
void set_busy_indicator_delay(int milliseconds);
