/*
 * Wraps one Xlib connection kept in a private struct, so Xlib's headers stay out of the header;
 * the constructor opens the default display and records whether XTEST is present. Each action
 * sends its events and then XSync, so the server has handled them before the call returns.
 */
#include "tests/support/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

struct X11Input::Connection {
    Display* display = nullptr;
    bool has_xtest = false;
};

X11Input::X11Input() : m_connection(std::make_unique<Connection>())
{
    m_connection->display = XOpenDisplay(nullptr);
    if (!m_connection->display)
        return;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Only the yes/no answer is kept; the version and bases are not used.
    m_connection->has_xtest = XTestQueryExtension(m_connection->display, &event_base, &error_base, &major, &minor);
}

X11Input::~X11Input()
{
    if (m_connection->display)
        XCloseDisplay(m_connection->display);
}

bool X11Input::connected() const
{
    return m_connection->display != nullptr;
}

bool X11Input::ready() const
{
    return connected() && m_connection->has_xtest;
}

void X11Input::click(QPoint global)
{
    Display* display = m_connection->display;
    // Screen -1 means the pointer's current screen; button 1, the left one, is then pressed and
    // released.
    XTestFakeMotionEvent(display, -1, global.x(), global.y(), CurrentTime);
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

void X11Input::key(const char* key_name)
{
    Display* display = m_connection->display;
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key_name));
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

bool X11Input::close_window(unsigned long window_id)
{
    Display* display = m_connection->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // The WM_PROTOCOLS client message carries the WM_DELETE_WINDOW atom in l[0] and a timestamp in
    // l[1], the form that ICCCM window managers send.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, window_id, False, NoEventMask, &event);
    XSync(display, False);
    return sent != 0;
}
