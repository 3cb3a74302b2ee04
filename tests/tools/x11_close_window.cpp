// Asks an X11 window to close the way a window manager's close box does (WM_DELETE_WINDOW).
// Usage: x11_close_window WINDOW_ID (hexadecimal, as xwininfo prints it). Needs DISPLAY.
#include "tests/support/x11_input.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WINDOW_ID\n", argv[0]);
        return 2;
    }
    X11Input display;
    if (!display.connected()) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    return display.close_window(std::strtoul(argv[1], nullptr, 0)) ? 0 : 1;
}
