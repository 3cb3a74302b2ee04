// Qt's side of the dialogs' clock: a call runs once, and never after a cancel or once its context is gone.
#include "account_ui/dialog_clock.h"

#include <QObject>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;

TEST(GuiClock, ACallRunsOnceUnlessCancelledOrItsContextIsGone)
{
    const std::shared_ptr<DialogClock> clock = gui_clock();
    int ran = 0;
    int cancelled = 0;
    int orphaned = 0;
    QObject context;
    clock->call_later(10ms, &context, [&] { ++ran; });
    QObject* handle = clock->call_later(10ms, &context, [&] { ++cancelled; });
    clock->cancel(handle);
    auto gone = std::make_unique<QObject>();
    clock->call_later(10ms, gone.get(), [&] { ++orphaned; });
    gone.reset();
    // A call that cancels itself while it runs.
    QObject* self = nullptr;
    self = clock->call_later(10ms, &context, [&] { clock->cancel(self); });

    EXPECT_TRUE(QTest::qWaitFor([&] { return ran > 0; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(orphaned, 0);
    EXPECT_TRUE(context.children().isEmpty()) << "spent timers are deleted";
}
