#pragma once
// SIGTERM as a request to close: the signal handler only writes a byte into a socket pair, and the
// event loop runs `on_signal` when it reads it, so the window closes the way its close box does.
#include <QObject>

#include <functional>

class QSocketNotifier;

class TerminationSignal final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TerminationSignal)

public:
    // One object at a time; the previous handling of SIGTERM comes back when it goes.
    explicit TerminationSignal(std::function<void()> on_signal, QObject* parent = nullptr);
    ~TerminationSignal() override;

private:
    void deliver();

    std::function<void()> m_on_signal;
    QSocketNotifier* m_notifier = nullptr;
};
