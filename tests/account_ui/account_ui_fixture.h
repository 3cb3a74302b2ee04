#pragma once
// The account windows in a throw-away world: account files, the verifier's record and the mock mail box
// in a temp folder, the verification service replaced by a scripted loopback peer, timers on a clock
// the test moves, and every box answered by ScriptedUi.
#include "account_ui/account_host.h"
#include "accounts/rosterbook/rosterbook.h"
#include "accounts/tokenwell/tokenwell.h"
#include "tests/accounts/account_test_support.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

using nlohmann::ordered_json;

// Timers that run only when the test moves time on.
class ManualClock final : public DialogClock {
public:
    QObject* call_later(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) override
    {
        auto* handle = new QObject(context);
        m_calls.push_back({m_now + delay, QPointer<QObject>(handle), std::move(action)});
        return handle;
    }

    void cancel(QObject* handle) override
    {
        for (Call& call : m_calls)
            if (call.handle == handle)
                call.done = true;
        if (handle)
            handle->deleteLater();
    }

    // Runs every call that falls due within `by`, in order of its time.
    void advance(std::chrono::milliseconds by)
    {
        const std::chrono::milliseconds until = m_now + by;
        for (;;) {
            Call* next = nullptr;
            for (Call& call : m_calls)
                if (call.live() && call.due <= until && (!next || call.due < next->due))
                    next = &call;
            if (!next)
                break;
            m_now = next->due;
            next->done = true;
            std::function<void()> action = next->action;
            next->handle->deleteLater();
            action();
        }
        m_now = until;
    }

    // How far off each call still to run is, soonest first.
    std::vector<std::chrono::milliseconds> pending() const
    {
        std::vector<std::chrono::milliseconds> left;
        for (const Call& call : m_calls)
            if (call.live())
                left.push_back(call.due - m_now);
        std::sort(left.begin(), left.end());
        return left;
    }

private:
    struct Call {
        std::chrono::milliseconds due;
        QPointer<QObject> handle;
        std::function<void()> action;
        bool done = false;
        bool live() const { return !done && handle; }
    };
    std::chrono::milliseconds m_now{0};
    std::vector<Call> m_calls;
};

// Lets queued work and deferred deletions run.
inline void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The first visible top-level widget of type T, or nullptr.
template <typename T>
T* visible_window()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible())
            return found;
    return nullptr;
}

// Runs `step` from inside the event loop that a blocking call is about to enter.
inline void when_idle(std::function<void()> step)
{
    QTimer::singleShot(0, qApp, std::move(step));
}

// Runs `step` on the first visible T as soon as one shows, from inside whichever wait shows it (the
// fixture's watchdog ends a wait for a window that never comes).
template <typename T>
void when_shown(std::function<void(T*)> step)
{
    QTimer::singleShot(10, qApp, [step = std::move(step)]() mutable {
        if (T* window = visible_window<T>())
            step(window);
        else
            when_shown<T>(std::move(step));
    });
}

// A window that holds the account store, the verifier and who is logged in, as the main window does.
class FakeHost final : public AccountHost {
public:
    FakeHost(const std::filesystem::path& folder, const std::string& service_base,
             std::shared_ptr<DialogClock> clock, const LocalClock& account_clock)
        : store(UserDatabaseOptions{folder, account_clock}),
          verifier(false, EmailVerifierOptions{folder, account_clock,
                                               account_tests::environment({{"EMAIL_PASSWORD", "unused"}}), service_base})
    {
        options.program_folder = folder;
        options.mock_server.program_folder = folder;
        options.mock_server.port = 0;
        options.environment = account_tests::environment({});
        options.service_base = service_base;
        options.clock = std::move(clock);
        window.resize(600, 500);
    }

    void show_status(const QString& message) override { statuses << message; }
    QWidget* dialog_parent() override { return &window; }
    UserDatabase& account_store() override { return store; }
    EmailVerifier& account_verifier() override { return verifier; }
    std::optional<QString> logged_in_user() const override { return user; }
    void set_logged_in_user(std::optional<QString> email) override { user = std::move(email); }
    AccountUiOptions account_ui_options() const override { return options; }

    QWidget window;
    UserDatabase store;
    EmailVerifier verifier;
    std::optional<QString> user;
    QStringList statuses;
    AccountUiOptions options;
};

class AccountUiTest : public ::testing::Test {
protected:
    AccountUiTest()
    {
        // A step that failed inside a wait would leave its dialog open for ever: end the wait instead.
        m_watchdog.setSingleShot(true);
        QObject::connect(&m_watchdog, &QTimer::timeout, [] {
            ADD_FAILURE() << "a dialog was still open after 60 s";
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
                    dialog->reject();
        });
        m_watchdog.start(60000);
    }

    void TearDown() override
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget != &host.window)
                widget->deleteLater();
        settle();
        MockEmailServer::stop_kept_servers();
    }

    // An account with a pending token that the scripted service knows.
    void register_pending(const std::string& email, const std::string& token)
    {
        ASSERT_TRUE(host.store.create_user(email, "Ada Lovelace", "correct horse").ok);
        service.answer(200, R"({"success": true, "token": ")" + token + R"("})");
        ASSERT_TRUE(host.verifier.send_verification_email(email, "Ada Lovelace").ok);
    }

    void service_confirms(const std::string& email)
    {
        service.answer_get(200, R"({"success": true, "email": ")" + email + R"("})");
    }

    // The GET requests the service has seen.
    std::vector<std::string> token_queries() const
    {
        std::vector<std::string> targets;
        for (const auto& request : service.requests())
            if (request.method == "GET")
                targets.push_back(request.target);
        return targets;
    }

    TempFolder dir;
    ScopedWorkingDirectory cwd{dir.path()};
    ScriptedUi boxes;
    account_tests::ScriptedService service;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    account_tests::TestClock account_clock{account_tests::local_time(2024, 3, 1, 9, 0, 0)};
    FakeHost host{dir / "program", service.base_address(), clock, account_clock.clock()};

private:
    QTimer m_watchdog;
};
