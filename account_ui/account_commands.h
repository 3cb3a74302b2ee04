#pragma once
// The Account menu's commands: Register, Login, Logout and Verification Status, on the host window's
// one account store and verifier. Login is refused while someone is logged in; Verification Status
// takes the logged-in address instead of asking. Each command catches its own failures, prints them on
// the error stream, and leaves the window as it was.
#include "account_ui/account_dialog.h"

#include <optional>

class AccountHost;
class QLineEdit;
class QPushButton;

namespace account_commands {

// Opens the registration dialog and returns once its window is gone.
void show_registration(AccountHost& host);
// Opens the Login window and returns at once.
void show_login(AccountHost& host);
void logout(AccountHost& host);
// Opens the verification status dialog for the logged-in address, or for one asked for, and returns
// once its window is gone.
void show_verification_status(AccountHost& host);
// The address typed into the "Enter Email" prompt, trimmed; none when cancelled.
std::optional<QString> prompt_for_email(AccountHost& host);

}  // namespace account_commands

// The "Enter Email" window of Verification Status: `answer` receives the typed address, trimmed, on OK
// and stays none on Cancel or the close box; the window then destroys itself.
class EmailPromptWindow final : public AccountDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EmailPromptWindow)

public:
    EmailPromptWindow(QWidget* parent, std::optional<QString>& answer);

    QLineEdit* email_field = nullptr;
    QPushButton* ok_button = nullptr;
    QPushButton* cancel_button = nullptr;
};

// The Login window: lives until a login succeeds, Cancel or the close box.
class LoginWindow final : public AccountDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoginWindow)

public:
    explicit LoginWindow(AccountHost& host);

    void login();

    QLineEdit* email_field = nullptr;
    QLineEdit* password_field = nullptr;
    QPushButton* login_button = nullptr;
    QPushButton* cancel_button = nullptr;

private:
    AccountHost& m_host;
};
