// The Account menu's commands on a host window: who is logged in, the Login window, and the waits for
// the two dialogs.
#include "account_ui/account_commands.h"
#include "account_ui/user_registration.h"
#include "account_ui/verification_status.h"
#include "tests/account_ui/account_ui_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// Each test starts with one registered, unverified account whose password contains a space, so any
// trimming of the password would show.
class AccountCommandsTest : public AccountUiTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.store.create_user("ada@example.org", "Ada", "pass word").ok);
    }

    // show_login returns while its window stays open, so the window is found among the visible
    // top-level widgets. The result is null if none appeared.
    LoginWindow* open_login()
    {
        account_commands::show_login(host);
        return visible_window<LoginWindow>();
    }

    // Answers the next "Enter Email" window from inside the wait that shows it: the text typed and OK,
    // or Cancel for none. Each window answered is counted.
    void answer_email_prompt(std::optional<QString> typed)
    {
        // when_shown polls every 10 ms, so this runs inside the blocking call the test makes next.
        // It must therefore be set up before that call.
        when_shown<EmailPromptWindow>([this, typed](EmailPromptWindow* prompt) {
            ++email_prompts;
            if (!typed) {
                prompt->cancel_button->click();
                return;
            }
            QTest::keyClicks(prompt->email_field, *typed);
            prompt->ok_button->click();
        });
    }

    // Lets tests prove whether the command asked for an address.
    int email_prompts = 0;
};

TEST_F(AccountCommandsTest, LoginTrimsTheAddressButNotThePasswordAndCountsTheLogin)
{
    LoginWindow* login = open_login();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->windowTitle(), "Login");
    EXPECT_EQ(login->size(), QSize(300, 150));
    EXPECT_EQ(login->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(login->parentWidget(), &host.window);

    // The password is not trimmed: its blanks are part of it.
    login->email_field->setText("  ada@example.org\t");
    // The leading blank makes the password wrong, so this failure proves the password is compared
    // untrimmed.
    login->password_field->setText(" pass word");
    login->login_button->click();
    // boxes records each message box the command raised instead of showing it.
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Login Failed");
    EXPECT_EQ(boxes.boxes[0].text, "Invalid email or password");
    EXPECT_EQ(login->email_field->text(), "  ada@example.org\t") << "the window keeps its contents";
    EXPECT_FALSE(host.user);

    // The QPointer becomes null once the window is deleted, which is how the test sees the window
    // close itself after a successful login.
    QPointer<LoginWindow> watched(login);
    login->password_field->setText("pass word");
    // Return in the password field must not submit. Only the button click logs in.
    QTest::keyClick(login->password_field, Qt::Key_Return);
    EXPECT_FALSE(host.user) << "Return presses nothing";
    login->login_button->click();
    EXPECT_EQ(host.user, QString("ada@example.org"));
    EXPECT_EQ(host.statuses, QStringList({"Logged in as ada@example.org"}));
    // login_count goes from 0 to 1 even though the account was never verified.
    EXPECT_EQ((*host.store.get_user_data("ada@example.org"))["login_count"], 1) << "an unverified account logs in";
    // The window is deleted later, so deferred deletions must run before the pointer is checked.
    settle();
    EXPECT_TRUE(watched.isNull());

    // A second show_login while a user is logged in raises a box and opens no window.
    account_commands::show_login(host);
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].title, "Already Logged In");
    EXPECT_EQ(boxes.boxes[1].text, "You are already logged in as ada@example.org.\n\nPlease log out first.");
    EXPECT_EQ(visible_window<LoginWindow>(), nullptr);
}

TEST_F(AccountCommandsTest, LoginRefusesEmptyFieldsAndUnknownAddressesAndCancelOnlyCloses)
{
    LoginWindow* login = open_login();
    // Every case runs on the same window to show that it stays open after each refusal. An address
    // of blanks counts as empty once trimmed.
    const struct {
        const char* email;
        const char* password;
        const char* title;
        const char* text;
    } cases[] = {
        {"   ", "pass word", "Error", "Please enter both email and password"},
        {"ada@example.org", "", "Error", "Please enter both email and password"},
        {"nobody@example.org", "pass word", "Login Failed", "Invalid email or password"},
        {"ada@example.org", "wrong", "Login Failed", "Invalid email or password"},
    };
    for (const auto& c : cases) {
        // Cleared for each case so that each case expects exactly one box.
        boxes.boxes.clear();
        login->email_field->setText(c.email);
        login->password_field->setText(c.password);
        login->login_button->click();
        ASSERT_EQ(boxes.boxes.size(), 1) << c.email;
        EXPECT_EQ(boxes.boxes[0].kind, "error");
        EXPECT_EQ(boxes.boxes[0].title, c.title);
        EXPECT_EQ(boxes.boxes[0].text, c.text);
        EXPECT_TRUE(login->isVisible());
    }
    // No refused attempt counts as a login.
    EXPECT_EQ((*host.store.get_user_data("ada@example.org"))["login_count"], 0);
    QPointer<LoginWindow> watched(login);
    // Cancel closes the window without any box, status or login.
    login->cancel_button->click();
    settle();
    EXPECT_TRUE(watched.isNull());
    EXPECT_FALSE(host.user);
    EXPECT_TRUE(host.statuses.isEmpty());
}

TEST_F(AccountCommandsTest, LogoutForgetsTheUserAndSaysWhoElseThatNobodyWasLoggedIn)
{
    // With nobody logged in, logout only raises a box.
    account_commands::logout(host);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Logout");
    EXPECT_EQ(boxes.boxes[0].text, "No user is currently logged in");

    host.user = QStringLiteral("ada@example.org");
    // The users file is compared byte for byte, which shows that logout changes the host but not
    // the store.
    const std::string file_before = account_tests::read_bytes(host.store.users_file);
    account_commands::logout(host);
    EXPECT_FALSE(host.user);
    EXPECT_EQ(host.statuses, QStringList({"Logged out ada@example.org"}));
    EXPECT_EQ(account_tests::read_bytes(host.store.users_file), file_before);

    // Logged out, Verification Status asks for the address again.
    answer_email_prompt(std::nullopt);
    // The host holds no user now, so the command asks for an address, and the cancelled prompt
    // ends it.
    account_commands::show_verification_status(host);
    EXPECT_EQ(email_prompts, 1);
}

// The "Enter Email" window is one of the account windows: fixed 300 by 100, "Email:" beside its field,
// held over the window, and no key bound (Return presses nothing, Escape closes nothing).
TEST_F(AccountCommandsTest, EnterEmailWindowIsAFixedAccountWindowWithNoKeyBound)
{
    // Seeded with a value so the test can see the close box overwrite it with no answer.
    std::optional<QString> answer = QStringLiteral("untouched");
    QString title;
    QSize size, smallest, largest;
    bool modal = false, beside = false, open_after_keys = false;
    // prompt_for_email blocks, so the checks run from a zero-delay timer inside its event loop.
    // They store their results in locals that are checked after it returns, and a failed ASSERT
    // here only ends the lambda.
    when_idle([&] {
        auto* prompt = visible_window<EmailPromptWindow>();
        ASSERT_NE(prompt, nullptr);
        title = prompt->windowTitle();
        size = prompt->size();
        smallest = prompt->minimumSize();
        largest = prompt->maximumSize();
        modal = prompt->windowModality() == Qt::ApplicationModal && prompt->parentWidget() == &host.window;
        QLabel* label = nullptr;
        for (QLabel* l : prompt->findChildren<QLabel*>())
            if (l->text() == "Email:")
                label = l;
        ASSERT_NE(label, nullptr);
        const QRect field = prompt->email_field->geometry();
        // Beside means the label ends left of the field and the label's vertical centre lies
        // within the field's height.
        beside = label->geometry().right() < field.left() && label->geometry().center().y() > field.top() &&
                 label->geometry().center().y() < field.bottom();
        // Text with blanks is typed first, then Return and Escape, and the window must still be
        // open after the keys.
        QTest::keyClicks(prompt->email_field, " ada@example.org ");
        QTest::keyClick(prompt->email_field, Qt::Key_Return);
        QTest::keyClick(prompt, Qt::Key_Escape);
        open_after_keys = prompt->isVisible();
        // close() ends the window the same way as the close box, giving no answer.
        prompt->close();  // the close box: no answer
    });
    answer = account_commands::prompt_for_email(host);
    EXPECT_EQ(title, "Enter Email");
    EXPECT_EQ(size, QSize(300, 100));
    EXPECT_EQ(smallest, size);
    EXPECT_EQ(largest, size);
    EXPECT_TRUE(modal);
    EXPECT_TRUE(beside) << "\"Email:\" stands beside its field";
    EXPECT_TRUE(open_after_keys) << "Return and Escape do nothing";
    EXPECT_FALSE(answer) << "the close box answers none";

    // The answer is trimmed, so the blanks and the tab around the address are dropped.
    answer_email_prompt(QStringLiteral("  ada@example.org\t"));
    EXPECT_EQ(account_commands::prompt_for_email(host), QString("ada@example.org"));
    // An answer of blanks trims to an empty string, which is still an answer, unlike Cancel.
    answer_email_prompt(QStringLiteral("   "));
    EXPECT_EQ(account_commands::prompt_for_email(host), QString(""));
    // There are two answers because the first prompt was handled directly rather than through
    // answer_email_prompt.
    EXPECT_EQ(email_prompts, 2);
    settle();
    EXPECT_EQ(visible_window<EmailPromptWindow>(), nullptr);
    // prompts records the stock text prompt, so it staying empty shows that the custom window was
    // used.
    EXPECT_TRUE(boxes.prompts.isEmpty()) << "not the stock text prompt";
}

TEST_F(AccountCommandsTest, VerificationStatusAsksWhenLoggedOutAndDoesNothingOnCancelOrBlank)
{
    // Cancel and an answer of blanks both end the command quietly, with no box and no dialog.
    answer_email_prompt(std::nullopt);
    account_commands::show_verification_status(host);
    answer_email_prompt(QString("   "));
    account_commands::show_verification_status(host);
    EXPECT_EQ(email_prompts, 2);
    EXPECT_TRUE(boxes.boxes.isEmpty());
    EXPECT_EQ(visible_window<VerificationStatusDialog>(), nullptr);

    // The address is trimmed but unregistered, so an error box shows and no request reaches the
    // service.
    answer_email_prompt(QString("  nobody@example.org "));
    account_commands::show_verification_status(host);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Error");
    EXPECT_EQ(boxes.boxes[0].text, "The provided email address is not registered. Please register first.");
    EXPECT_EQ(visible_window<VerificationStatusDialog>(), nullptr);
    EXPECT_TRUE(service.requests().empty());
}

// The command waits for the dialog's window, then reads the window's own store: a verification the
// dialog recorded shows in the status bar, a pending one leaves it alone.
TEST_F(AccountCommandsTest, VerificationStatusWaitsForTheDialogThenReportsAVerification)
{
    // The scripted POST creates a pending token, and the GET answer reports the address as not yet
    // verified.
    service.answer(200, R"({"success": true, "token": "tok-1"})");
    ASSERT_TRUE(host.verifier.send_verification_email("ada@example.org", "Ada").ok);
    service.answer_get(200, R"({"success": false})");
    answer_email_prompt(QString(" ada@example.org "));
    QString seen;
    // Clicking the close button inside the wait lets show_verification_status return.
    when_shown<VerificationStatusDialog>([&](VerificationStatusDialog* dialog) {
        seen = dialog->email;
        dialog->close_button->click();
    });
    account_commands::show_verification_status(host);
    // The dialog received the trimmed address.
    EXPECT_EQ(seen, "ada@example.org");
    EXPECT_TRUE(host.statuses.isEmpty()) << "still pending";

    // Once a user is logged in, the command uses the host's address and asks for nothing.
    host.user = QStringLiteral("ada@example.org");
    // The next GET reports the address as verified.
    service_confirms("ada@example.org");
    // Moving the manual clock 3000 ms from inside the wait runs the dialog's timed close, which
    // ends the wait.
    when_idle([&] { clock->advance(3000ms); });  // the dialog's own close after the verification
    account_commands::show_verification_status(host);
    EXPECT_EQ(email_prompts, 1) << "the logged-in address is not asked for";
    EXPECT_EQ(host.statuses, QStringList({"Email verified: ada@example.org"}));
    EXPECT_EQ(host.user, QString("ada@example.org"));
}

TEST_F(AccountCommandsTest, RegisterWaitsForTheRegistrationWindowAndLogsNobodyIn)
{
    // The service accepts the send and reports the address as unverified.
    service.answer(200, R"({"success": true, "token": "tok-5"})");
    service.answer_get(200, R"({"success": false})");
    // The form is filled and submitted from inside the wait that show_registration enters.
    when_idle([] {
        auto* dialog = visible_window<UserRegistrationDialog>();
        ASSERT_NE(dialog, nullptr);
        dialog->name_field->setText("Bob");
        dialog->email_field->setText("bob@example.org");
        dialog->password_field->setText("password1");
        dialog->confirm_password_field->setText("password1");
        dialog->agree_box->setChecked(true);
        dialog->register_button->click();
    });
    account_commands::show_registration(host);
    EXPECT_EQ(visible_window<UserRegistrationDialog>(), nullptr);
    // The account exists, yet nobody is logged in and no status is shown.
    EXPECT_NE(host.store.get_user_data("bob@example.org"), std::nullopt);
    EXPECT_NE(visible_window<VerificationStatusDialog>(), nullptr) << "left open, not waited for";
    EXPECT_FALSE(host.user);
    EXPECT_TRUE(host.statuses.isEmpty());
}

}  // namespace
