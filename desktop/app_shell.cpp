/*
 * Finds the AppShell holding a widget by checking the widget and then each parent in turn.
 */
#include "desktop/app_shell.h"

#include <QWidget>

AppShell* find_app_shell(QWidget* widget)
{
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* shell = dynamic_cast<AppShell*>(w))
            return shell;
    }
    return nullptr;
}
