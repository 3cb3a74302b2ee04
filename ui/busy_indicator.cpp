#include "ui/busy_indicator.h"

#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <thread>

namespace {

// Work that ends within this time shows no window: a window that flashes up and goes is worse.
int g_show_after_ms = 300;

// Neither Escape nor the close box ends it: the work cannot be stopped half way.
class BusyWindow final : public QDialog {
public:
    BusyWindow(QWidget* parent, const QString& text) : QDialog(parent)
    {
        setObjectName(QStringLiteral("busy_indicator"));
        setWindowTitle(QStringLiteral("Please Wait"));
        setWindowModality(Qt::ApplicationModal);
        setWindowFlag(Qt::WindowCloseButtonHint, false);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(20, 20, 20, 20);
        auto* line = new QLabel(text, this);
        line->setObjectName(QStringLiteral("busy_text"));
        line->setTextFormat(Qt::PlainText);  // names files, never markup
        line->setWordWrap(true);
        column->addWidget(line);
        auto* bar = new QProgressBar(this);
        bar->setRange(0, 0);  // no known end: the bar moves to and fro
        bar->setTextVisible(false);
        column->addWidget(bar);
        setMinimumWidth(360);
    }

    void reject() override {}

protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

QPointer<QWidget> g_shown;

}  // namespace

void run_with_busy_indicator(QWidget* parent, const QString& text, const std::function<void()>& work)
{
    BusyWindow window(parent, text);
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(&window, [&] {
            done = true;
            loop.quit();
        }, Qt::QueuedConnection);
    });

    // First the short wait without a window: paints go on, clicks and keys wait.
    QTimer reveal;
    reveal.setSingleShot(true);
    QObject::connect(&reveal, &QTimer::timeout, &loop, &QEventLoop::quit);
    reveal.start(g_show_after_ms);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!done) {
        window.show();
        g_shown = &window;
        loop.exec();
        g_shown = nullptr;
        window.hide();
    }
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

QWidget* shown_busy_indicator()
{
    return g_shown;
}

void set_busy_indicator_delay(int milliseconds)
{
    g_show_after_ms = milliseconds;
}
