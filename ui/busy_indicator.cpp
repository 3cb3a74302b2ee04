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

bool wait_with_busy_indicator(QWidget* parent, const QString& text,
                              const std::function<void(const std::function<void()>& done)>& start,
                              int time_limit_ms)
{
    BusyWindow window(parent, text);
    QEventLoop loop;
    bool done = false;
    bool timed_out = false;
    start([&] {
        done = true;
        loop.quit();
    });
    if (done)
        return true;
    QTimer limit;
    limit.setSingleShot(true);
    if (time_limit_ms >= 0) {
        QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
            timed_out = true;
            loop.quit();
        });
        limit.start(time_limit_ms);
    }

    // First the short wait without a window: paints go on, clicks and keys wait.
    QTimer reveal;
    reveal.setSingleShot(true);
    QObject::connect(&reveal, &QTimer::timeout, &loop, &QEventLoop::quit);
    reveal.start(g_show_after_ms);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!done && !timed_out) {
        window.show();
        g_shown = &window;
        loop.exec();
        g_shown = nullptr;
        window.hide();
    }
    return done;
}

void run_with_busy_indicator(QWidget* parent, const QString& text, const std::function<void()>& work)
{
    QObject gui_thread;  // where the worker's end is reported
    std::exception_ptr failure;
    std::thread worker;
    wait_with_busy_indicator(parent, text, [&](const std::function<void()>& done) {
        worker = std::thread([&, done] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            QMetaObject::invokeMethod(&gui_thread, done, Qt::QueuedConnection);
        });
    });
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
