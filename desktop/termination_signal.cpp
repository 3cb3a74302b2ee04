/*
 * Turns SIGTERM into a call of the stored callback on the event loop: the handler writes one byte
 * into the first end of a non-blocking socket pair, and a read notifier on the second end runs
 * deliver, which drains the socket and calls the callback. The descriptors and the saved handler
 * are file-wide globals, so only one object works at a time.
 */
#include "desktop/termination_signal.h"

#include <QSocketNotifier>

#include <csignal>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signal_fds[2] = {-1, -1};
struct sigaction g_previous {};

void on_sigterm(int)
{
    const char byte = 1;
    // Async-signal-safe: a write; a full socket already holds a pending request.
    [[maybe_unused]] const ssize_t written = ::write(g_signal_fds[0], &byte, 1);
}

}  // namespace

TerminationSignal::TerminationSignal(std::function<void()> on_signal, QObject* parent)
    : QObject(parent), m_on_signal(std::move(on_signal))
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signal_fds) != 0)
        throw std::runtime_error("cannot create the signal socket pair");
    m_notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignal::deliver);
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &g_previous);
}

TerminationSignal::~TerminationSignal()
{
    ::sigaction(SIGTERM, &g_previous, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_signal_fds[0]);
    ::close(g_signal_fds[1]);
    g_signal_fds[0] = g_signal_fds[1] = -1;
}

void TerminationSignal::deliver()
{
    char bytes[16];
    // Reads until the socket is empty, so several signals before the loop wakes give one call.
    while (::read(g_signal_fds[1], bytes, sizeof bytes) > 0) {
    }
    if (m_on_signal)
        m_on_signal();
}
