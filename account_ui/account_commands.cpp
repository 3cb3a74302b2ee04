/*
 * Carries out the Account menu's commands against an AccountHost, which supplies the parent
 * widget, the account store and verifier, the UI options and the logged-in address. Each command
 * body runs inside run_guarded. Registration, the email prompt and Verification Status block in a
 * nested event loop through wait_until_destroyed until their window deletes itself. Login only
 * shows its window and returns, and LoginWindow::login later sets the logged-in user and the
 * status line when the store accepts the credentials. The email prompt hands its result back
 * through an optional that lives in prompt_for_email's frame and is filled by the OK handler
 * before the window goes.
 */
#include "account_ui/account_commands.h"

#include "account_ui/account_host.h"
#include "account_ui/user_registration.h"
#include "account_ui/verification_status.h"
#include "accounts/rosterbook/rosterbook.h"
#include "accounts/tokenwell/tokenwell.h"
#include "ui/ui_services.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>


namespace account_commands {

void show_registration(AccountHost& host)
{
    run_guarded("show_registration", [&] {
        // Allocated with new and not deleted here; wait_until_destroyed returns only after the
        // dialog's destroyed signal fires, so this command ends when the dialog has been torn
        // down.
        auto* dialog = new UserRegistrationDialog(host.dialog_parent(), host.account_store(), host.account_verifier(),
                                                  host.account_ui_options());
        wait_until_destroyed(dialog);
    });
}

void show_login(AccountHost& host)
{
    run_guarded("show_login", [&] {
        // A second login is refused rather than replacing the current user, and the message names
        // who is logged in.
        if (const std::optional<QString> user = host.logged_in_user()) {
            ui().information(host.dialog_parent(), QStringLiteral("Already Logged In"),
                             QStringLiteral("You are already logged in as %1.\n\nPlease log out first.").arg(*user));
            return;
        }
        // Not waited on: show_login returns while the window stays open, and the window deletes
        // itself on a successful login, Cancel or the close box.
        auto* window = new LoginWindow(host);
        window->show();
    });
}

void logout(AccountHost& host)
{
    run_guarded("logout", [&] {
        if (const std::optional<QString> user = host.logged_in_user()) {
            // The address is already held in `user`, so the status line can still name it after
            // the host forgets it.
            host.set_logged_in_user(std::nullopt);
            host.show_status(QStringLiteral("Logged out %1").arg(*user));
        } else {
            ui().information(host.dialog_parent(), QStringLiteral("Logout"), QStringLiteral("No user is currently logged in"));
        }
    });
}

std::optional<QString> prompt_for_email(AccountHost& host)
{
    // Lives in this frame, and the frame outlives the window because the nested loop below does
    // not return until the window is destroyed; the OK handler writes to it by reference.
    std::optional<QString> answer;
    auto* window = new EmailPromptWindow(host.dialog_parent(), answer);
    window->show();
    wait_until_destroyed(window);
    return answer;
}

void show_verification_status(AccountHost& host)
{
    run_guarded("show_verification_status", [&] {
        // A logged-in user skips both the prompt and the registration check; only a typed address
        // must already be in the store.
        QString email;
        if (const std::optional<QString> user = host.logged_in_user()) {
            email = *user;
        } else {
            const std::optional<QString> typed = prompt_for_email(host);
            // Cancel, the close box, and OK on an empty or all-space field (trimmed to empty) all
            // end the command without a message.
            if (!typed || typed->isEmpty())
                return;
            email = *typed;
            if (!host.account_store().get_user_data(utf8(email))) {
                ui().error(host.dialog_parent(), QStringLiteral("Error"),
                           QStringLiteral("The provided email address is not registered. Please register first."));
                return;
            }
        }
        // A first check that fails leaves the dialog's window open and ends the command here.
        VerificationStatusDialog* dialog = VerificationStatusDialog::open(
            host.dialog_parent(), email, host.account_store(), host.account_verifier(), host.account_ui_options());
        wait_until_destroyed(dialog);
        // Read again after the dialog is gone, because the dialog works on the same store. The
        // status line appears only when the status is an object whose "verified" counts as true; a
        // missing "verified" defaults to false.
        const std::optional<nlohmann::ordered_json> status = host.account_store().get_verification_status(utf8(email));
        if (status && status->is_object() && EmailVerifier::counts_as_true(status->value("verified", nlohmann::ordered_json(false))))
            host.show_status(QStringLiteral("Email verified: %1").arg(email));
    });
}

}  // namespace account_commands

namespace {

// The grid of the Login and Enter Email windows: labels aligned west beside their fields, then the row
// of buttons across both columns.
QGridLayout* form_grid(QWidget* window)
{
    // The bottom margin is 0 because the button row adds its own 10-pixel bottom margin.
    auto* grid = new QGridLayout(window);
    grid->setContentsMargins(10, 10, 10, 0);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(20);
    return grid;
}

void add_form_row(QGridLayout* grid, int row, const QString& label, QWidget* field)
{
    grid->addWidget(new QLabel(label, grid->parentWidget()), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(field, row, 1);
}

void add_button_row(QGridLayout* grid, int at_row, std::initializer_list<QPushButton*> buttons)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 10);
    row->setSpacing(10);
    // Equal stretches on both sides centre the buttons in a row that spans both grid columns.
    row->addStretch(1);
    for (QPushButton* button : buttons)
        row->addWidget(button);
    row->addStretch(1);
    grid->addLayout(row, at_row, 0, 1, 2);
}

}  // namespace

EmailPromptWindow::EmailPromptWindow(QWidget* parent, std::optional<QString>& answer)
    : AccountDialog(parent, QStringLiteral("Enter Email"), QSize(300, 100))
{
    QGridLayout* grid = form_grid(this);
    email_field = make_text_field(this);
    add_form_row(grid, 0, QStringLiteral("Email:"), email_field);
    ok_button = make_button(QStringLiteral("OK"), this);
    cancel_button = make_button(QStringLiteral("Cancel"), this);
    add_button_row(grid, 1, {ok_button, cancel_button});
    // `answer` is captured by reference, which holds only while the caller's optional outlives the
    // window; prompt_for_email ensures this by waiting for the window's destruction.
    connect(ok_button, &QPushButton::clicked, this, [this, &answer] {
        answer = email_field->text().trimmed();
        // The answer is set before the window is scheduled for deletion, so the caller sees it
        // when its loop ends.
        destroy_window();
    });
    connect(cancel_button, &QPushButton::clicked, this, &EmailPromptWindow::destroy_window);
}

LoginWindow::LoginWindow(AccountHost& host)
    : AccountDialog(host.dialog_parent(), QStringLiteral("Login"), QSize(300, 150)), m_host(host)
{
    QGridLayout* grid = form_grid(this);
    email_field = make_text_field(this);
    password_field = make_text_field(this, true);
    add_form_row(grid, 0, QStringLiteral("Email:"), email_field);
    add_form_row(grid, 1, QStringLiteral("Password:"), password_field);
    login_button = make_button(QStringLiteral("Login"), this);
    cancel_button = make_button(QStringLiteral("Cancel"), this);
    add_button_row(grid, 2, {login_button, cancel_button});
    connect(login_button, &QPushButton::clicked, this, &LoginWindow::login);
    connect(cancel_button, &QPushButton::clicked, this, &LoginWindow::destroy_window);
}

void LoginWindow::login()
{
    run_guarded("login", [this] {
        const QString email = email_field->text().trimmed();
        // The password is taken as typed and the email is trimmed, so spaces in a password count.
        const QString password = password_field->text();
        if (email.isEmpty() || password.isEmpty()) {
            ui().error(this, QStringLiteral("Error"), QStringLiteral("Please enter both email and password"));
            return;
        }
        // A login in the store's sense: a pass records its time and count, verified or not.
        const ResultPair result = m_host.account_store().authenticate(utf8(email), utf8(password));
        if (!result.ok) {
            // The store's own message is shown, and the window stays open for another try.
            ui().error(this, QStringLiteral("Login Failed"), qtext(result.message));
            return;
        }
        // Only a passing authenticate reaches here; the host learns the user, then the window
        // deletes itself.
        m_host.set_logged_in_user(email);
        m_host.show_status(QStringLiteral("Logged in as %1").arg(email));
        destroy_window();
    });
}
