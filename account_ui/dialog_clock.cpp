/*
 * Supplies a Qt-timer DialogClock, shared as one instance. Each call_later makes a single-shot
 * QTimer that is a child of the context, so destroying the context takes the pending call with it,
 * and that timer is the handle cancel receives.
 */
#include "account_ui/dialog_clock.h"

#include <QTimer>

namespace {

class GuiClock final : public DialogClock {
public:
    QObject* call_later(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) override
    {
        auto* timer = new QTimer(context);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, context, [timer, action = std::move(action)] {
            // Deleted only once the emission is over; the action may cancel its own timer.
            timer->deleteLater();
            action();
        });
        timer->start(delay);
        return timer;
    }

    void cancel(QObject* handle) override
    {
        // A handle that is not a QTimer casts to null and is ignored.
        if (auto* timer = qobject_cast<QTimer*>(handle)) {
            timer->stop();
            timer->deleteLater();
        }
    }
};

}  // namespace

std::shared_ptr<DialogClock> gui_clock()
{
    static const auto clock = std::make_shared<GuiClock>();
    return clock;
}
