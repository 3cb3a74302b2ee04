#pragma once
// Input as a user's mouse and keyboard give it, through the X server's XTEST extension, and the close
// box's WM_DELETE_WINDOW message as a window manager sends it: for tests on a real X server (Xvfb).
// Xlib's headers stay in the .cpp; their macros clash with Qt's names.
#include <QPoint>

#include <memory>

class X11Input {
public:
    // Opens $DISPLAY: connected() tells whether that worked, ready() also that the server has XTEST.
    X11Input();
    ~X11Input();
    X11Input(const X11Input&) = delete;
    X11Input& operator=(const X11Input&) = delete;

    bool connected() const;
    bool ready() const;
    // Moves the pointer to `global` (screen pixels) and presses and releases the left button there.
    void click(QPoint global);
    // Presses and releases the key of an X key name ("Escape", "Return").
    void key(const char* key_name);
    // Asks the window to close the way its close box does; false when the message could not be sent.
    bool close_window(unsigned long window_id);

private:
    struct Connection;
    std::unique_ptr<Connection> m_connection;
};
