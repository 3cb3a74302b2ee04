#pragma once
// A picture of a shown top-level window as it is on the screen. Under a real X server the window's
// pixels arrive there after Qt has painted and flushed: wait, within a bound, until the screen shows
// what the widget draws, instead of sleeping and hoping. Offscreen there is no screen to wait for.
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>

inline QImage screenshot_when_drawn(QWidget* window, int limit_ms = 10000)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return window->grab().toImage();
    const auto screen_shot = [window] {
        return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    QImage shot;
    // At the bound the last picture is returned: the caller's checks on it then tell what is wrong.
    (void)QTest::qWaitFor([&] {
        shot = screen_shot();
        return shot == window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }, limit_ms);
    return shot;
}
