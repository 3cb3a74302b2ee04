#pragma once
// The timers of the account dialogs behind one seam, so tests move time by hand instead of waiting 30 s.
// A call belongs to its context object: once the context is gone the call never runs.
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class DialogClock {
public:
    virtual ~DialogClock() = default;
    // Runs `action` once, `delay` from now, on the GUI thread. The handle is a child of `context`.
    virtual QObject* call_later(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) = 0;
    // The call will not run; a handle that has run or was cancelled is ignored. May be called from the
    // call's own action.
    virtual void cancel(QObject* handle) = 0;
};

// Qt's timers.
std::shared_ptr<DialogClock> gui_clock();
