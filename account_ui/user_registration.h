#pragma once
// The registration dialog: a full name, an address, a password twice with a strength meter, the terms
// and the newsletter. Register checks the form, creates the account in the window's account store,
// has the verifier send the verification mail and, when that worked, closes itself and opens the
// verification status dialog on the same two objects. It shows itself on construction; its opener
// waits until the window is destroyed.
#include "account_ui/account_dialog.h"
#include "account_ui/account_host.h"

class EmailVerifier;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class UserDatabase;

struct PasswordStrength {
    QString text;    // empty for an empty password
    QString colour;  // a named colour
    bool operator==(const PasswordStrength&) const = default;
};
// Length in characters (code points): under 8 "Weak", 8 to 11 "Medium" or, with three of the four
// classes (upper-case, lower-case, digit, other), "Strong", 12 and more "Very Strong".
PasswordStrength password_strength(const QString& password);

struct [[nodiscard]] FormCheck {
    bool valid = false;
    QString message;
};

class UserRegistrationDialog final : public AccountDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UserRegistrationDialog)

public:
    UserRegistrationDialog(QWidget* parent, UserDatabase& user_db, EmailVerifier& email_verifier,
                           AccountUiOptions options = {});

    // Takes the input grab again while the window is open.
    void grab_set();
    void update_password_strength();
    // The first failing rule's message, or valid.
    FormCheck validate_form() const;
    // The Register button.
    void register_account();

    QWidget* parent_window = nullptr;
    UserDatabase& user_db;
    EmailVerifier& email_verifier;
    QLineEdit* name_field = nullptr;
    QLineEdit* email_field = nullptr;
    QLineEdit* password_field = nullptr;
    QLineEdit* confirm_password_field = nullptr;
    QLabel* strength_label = nullptr;
    QCheckBox* agree_box = nullptr;
    QCheckBox* newsletter_box = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* register_button = nullptr;
    QPushButton* cancel_button = nullptr;

private:
    void create_dialog();
    void create_widgets();
    // azure.qss of the working directory joins the application's style sheet; without it the Register
    // button gets its accent colours here.
    void apply_theme();
    void set_status(const QString& text);

    AccountUiOptions m_options;
};
