// The Account menu's commands on a host window: who is logged in, the Login window, and the waits for
// the two dialogs.
#include "account_ui/account_commands.h"
#include "account_ui/user_registration.h"
#include "account_ui/verification_status.h"
#include "tests/account_ui/account_ui_fixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace std::chrono_literals;

namespace {

class AccountCommandsTest : public AccountUiTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.store.create_user("ada@example.org", "Ada", "pass word").ok);
    }

    LoginWindow* open_login()
    {
        account_commands::show_login(host);
        return visible_window<LoginWindow>();
    }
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
    login->password_field->setText(" pass word");
    login->login_button->click();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Login Failed");
    EXPECT_EQ(boxes.boxes[0].text, "Invalid email or password");
    EXPECT_EQ(login->email_field->text(), "  ada@example.org\t") << "the window keeps its contents";
    EXPECT_FALSE(host.user);

    QPointer<LoginWindow> watched(login);
    login->password_field->setText("pass word");
    QTest::keyClick(login->password_field, Qt::Key_Return);
    EXPECT_FALSE(host.user) << "Return presses nothing";
    login->login_button->click();
    EXPECT_EQ(host.user, QString("ada@example.org"));
    EXPECT_EQ(host.statuses, QStringList({"Logged in as ada@example.org"}));
    EXPECT_EQ((*host.store.get_user_data("ada@example.org"))["login_count"], 1) << "an unverified account logs in";
    settle();
    EXPECT_TRUE(watched.isNull());

    account_commands::show_login(host);
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].title, "Already Logged In");
    EXPECT_EQ(boxes.boxes[1].text, "You are already logged in as ada@example.org.\n\nPlease log out first.");
    EXPECT_EQ(visible_window<LoginWindow>(), nullptr);
}

TEST_F(AccountCommandsTest, LoginRefusesEmptyFieldsAndUnknownAddressesAndCancelOnlyCloses)
{
    LoginWindow* login = open_login();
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
    EXPECT_EQ((*host.store.get_user_data("ada@example.org"))["login_count"], 0);
    QPointer<LoginWindow> watched(login);
    login->cancel_button->click();
    settle();
    EXPECT_TRUE(watched.isNull());
    EXPECT_FALSE(host.user);
    EXPECT_TRUE(host.statuses.isEmpty());
}

TEST_F(AccountCommandsTest, LogoutForgetsTheUserAndSaysWhoElseThatNobodyWasLoggedIn)
{
    account_commands::logout(host);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Logout");
    EXPECT_EQ(boxes.boxes[0].text, "No user is currently logged in");

    host.user = QStringLiteral("ada@example.org");
    const std::string file_before = account_tests::read_bytes(host.store.users_file);
    account_commands::logout(host);
    EXPECT_FALSE(host.user);
    EXPECT_EQ(host.statuses, QStringList({"Logged out ada@example.org"}));
    EXPECT_EQ(account_tests::read_bytes(host.store.users_file), file_before);

    // Logged out, Verification Status asks for the address again.
    account_commands::show_verification_status(host);
    ASSERT_EQ(boxes.prompts.size(), 1);
    EXPECT_EQ(boxes.prompts[0].title, "Enter Email");
    EXPECT_EQ(boxes.prompts[0].label, "Email:");
}

TEST_F(AccountCommandsTest, VerificationStatusAsksWhenLoggedOutAndDoesNothingOnCancelOrBlank)
{
    boxes.text_answers << std::nullopt << QString("   ");
    account_commands::show_verification_status(host);
    account_commands::show_verification_status(host);
    EXPECT_EQ(boxes.prompts.size(), 2);
    EXPECT_TRUE(boxes.boxes.isEmpty());
    EXPECT_EQ(visible_window<VerificationStatusDialog>(), nullptr);

    boxes.text_answers << QString("  nobody@example.org ");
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
    service.answer(200, R"({"success": true, "token": "tok-1"})");
    ASSERT_TRUE(host.verifier.send_verification_email("ada@example.org", "Ada").ok);
    service.answer_get(200, R"({"success": false})");
    boxes.text_answers << QString(" ada@example.org ");
    QString seen;
    when_idle([&] {
        auto* dialog = visible_window<VerificationStatusDialog>();
        ASSERT_NE(dialog, nullptr);
        seen = dialog->email;
        dialog->close_button->click();
    });
    account_commands::show_verification_status(host);
    EXPECT_EQ(seen, "ada@example.org");
    EXPECT_TRUE(host.statuses.isEmpty()) << "still pending";

    host.user = QStringLiteral("ada@example.org");
    service_confirms("ada@example.org");
    when_idle([&] { clock->advance(3000ms); });  // the dialog's own close after the verification
    account_commands::show_verification_status(host);
    EXPECT_EQ(boxes.prompts.size(), 1) << "the logged-in address is not asked for";
    EXPECT_EQ(host.statuses, QStringList({"Email verified: ada@example.org"}));
    EXPECT_EQ(host.user, QString("ada@example.org"));
}

TEST_F(AccountCommandsTest, RegisterWaitsForTheRegistrationWindowAndLogsNobodyIn)
{
    service.answer(200, R"({"success": true, "token": "tok-5"})");
    service.answer_get(200, R"({"success": false})");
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
    EXPECT_NE(host.store.get_user_data("bob@example.org"), std::nullopt);
    EXPECT_NE(visible_window<VerificationStatusDialog>(), nullptr) << "left open, not waited for";
    EXPECT_FALSE(host.user);
    EXPECT_TRUE(host.statuses.isEmpty());
}

}  // namespace
