/*
 * Builds the account registration form, rates the password as it is typed, and turns a Register
 * click into a new account plus a verification mail. The constructor builds the widgets and shows
 * the window at once. create_widgets wires the password field to the strength label and the two
 * buttons to register_account and destroy_window, then applies the theme. register_account stops
 * at the first failure (form, duplicate address, create_user, send) and shows its message in the
 * status label, leaving the window open. On success it closes itself and opens
 * VerificationStatusDialog with the same store, verifier and options.
 */
#include "account_ui/user_registration.h"

#include "account_ui/verification_status.h"
#include "accounts/rosterbook/rosterbook.h"
#include "accounts/tokenwell/tokenwell.h"
#include "ui/ui_services.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <iostream>

namespace {

// What the theme adds to the application's sheet sits between these lines, so a later opening
// replaces it instead of stacking another copy.
const QString THEME_BEGIN = QStringLiteral("\n/* azure.qss: begin */\n");
// The end marker is searched for only after the begin marker, so a stray end marker earlier in the
// application's sheet is ignored.
const QString THEME_END = QStringLiteral("\n/* azure.qss: end */\n");

// The theme sheet's own look of the Register button, when there is no theme sheet.
const QString ACCENT_FALLBACK = QStringLiteral(
    "QPushButton#AccentButton { background-color: #3498db; color: black; }\n"
    "QPushButton#AccentButton:hover { background-color: #2980b9; color: black; }\n"
    "QPushButton#AccentButton:pressed { background-color: #1f618d; color: black; }\n");

QFont heading_font()
{
    QFont font(QStringLiteral("Helvetica"), 16);
    font.setBold(true);
    return font;
}

}  // namespace

// Length is counted in code points through toUcs4, so a character outside the Basic Multilingual
// Plane, such as an emoji made of two UTF-16 units, counts once. The character classes matter only
// for 8 to 11 characters. For example, "abcdefgh" has one class and rates Medium, "Abcdef1!" has
// all four and rates Strong, and any 12 characters rate Very Strong.
PasswordStrength password_strength(const QString& password)
{
    const QList<uint> characters = password.toUcs4();
    const qsizetype length = characters.size();
    if (length == 0)
        return {QString(), QStringLiteral("black")};
    if (length < 8)
        return {QStringLiteral("Weak"), QStringLiteral("red")};
    if (length >= 12)
        return {QStringLiteral("Very Strong"), QStringLiteral("darkgreen")};
    bool upper = false;
    bool lower = false;
    bool digit = false;
    bool other = false;
    for (const uint c : characters) {
        const auto code = static_cast<char32_t>(c);
        upper = upper || QChar::isUpper(code);
        lower = lower || QChar::isLower(code);
        digit = digit || QChar::isDigit(code);
        // Spaces and punctuation count as "other". A letter with no case, such as a CJK ideograph,
        // is a letter, so it falls in none of the four classes.
        other = other || (!QChar::isLetter(code) && !QChar::isDigit(code));
    }
    // The sum of the four flags runs from 0 to 4.
    const int classes = int(upper) + int(lower) + int(digit) + int(other);
    if (classes >= 3)
        return {QStringLiteral("Strong"), QStringLiteral("green")};
    return {QStringLiteral("Medium"), QStringLiteral("orange")};
}

// The window shows itself here, so the caller does not call show.
UserRegistrationDialog::UserRegistrationDialog(QWidget* parent, UserDatabase& store, EmailVerifier& verifier,
                                               AccountUiOptions options)
    : AccountDialog(parent, QStringLiteral("Quillbox Registration"), QSize(450, 500)),
      parent_window(parent),
      user_db(store),
      email_verifier(verifier),
      m_options(std::move(options))
{
    create_dialog();
    show();
}

void UserRegistrationDialog::create_dialog()
{
    place_over_parent();
    set_program_icon(m_options.program_folder);
    create_widgets();
}

// A hidden window is left hidden; only an open one is raised and activated.
void UserRegistrationDialog::grab_set()
{
    // The window is application-modal from its first showing; taking the grab again brings it forward.
    if (isVisible()) {
        raise();
        activateWindow();
    }
}

void UserRegistrationDialog::create_widgets()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);

    auto* heading = new QLabel(QStringLiteral("Create Quillbox Account"), this);
    heading->setFont(heading_font());
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    column->addSpacing(20);

    auto* form = new QGridLayout;
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(10);
    name_field = make_text_field(this);
    email_field = make_text_field(this);
    password_field = make_text_field(this, true);
    confirm_password_field = make_text_field(this, true);
    strength_label = new QLabel(this);
    strength_label->setObjectName(QStringLiteral("password_strength"));
    // Each pair becomes a label in column 0 and its widget in column 1. The loop leaves row at 5,
    // the row the check boxes take next.
    const std::pair<const char*, QWidget*> rows[] = {{"Full Name:", name_field},
                                                      {"Email:", email_field},
                                                      {"Password:", password_field},
                                                      {"Confirm Password:", confirm_password_field},
                                                      {"Password Strength:", strength_label}};
    int row = 0;
    for (const auto& [label, field] : rows) {
        form->addWidget(new QLabel(QString::fromUtf8(label), this), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        form->addWidget(field, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        ++row;
    }
    auto* boxes = new QVBoxLayout;
    boxes->setContentsMargins(0, 10, 0, 20);
    boxes->setSpacing(5);
    agree_box = new QCheckBox(QStringLiteral("I agree to the Terms of Service and Privacy Policy"), this);
    newsletter_box = new QCheckBox(QStringLiteral("Subscribe to newsletter for product updates"), this);
    boxes->addWidget(agree_box);
    boxes->addWidget(newsletter_box);
    // The check-box block spans both columns in the row after the last field.
    form->addLayout(boxes, row, 0, 1, 2, Qt::AlignLeft);
    form->setColumnStretch(2, 1);  // the two columns keep their own widths, at the left
    column->addLayout(form);

    status_label = new QLabel(this);
    status_label->setObjectName(QStringLiteral("registration_status"));
    // Every status message shows in red, including the "Creating account" progress text.
    status_label->setStyleSheet(QStringLiteral("color: red;"));
    status_label->setWordWrap(true);
    status_label->setMaximumWidth(400);
    column->addSpacing(10);
    column->addWidget(status_label);
    column->addSpacing(10);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    register_button = make_button(QStringLiteral("Register"), this);
    register_button->setObjectName(QStringLiteral("AccentButton"));
    cancel_button = make_button(QStringLiteral("Cancel"), this);
    buttons->addWidget(register_button);
    buttons->addWidget(cancel_button);
    buttons->addStretch(1);
    column->addSpacing(10);
    column->addLayout(buttons);
    column->addStretch(1);

    // Typing updates the meter live. The call just below sets the empty password's blank, black
    // text before the first key press.
    connect(password_field, &QLineEdit::textChanged, this, &UserRegistrationDialog::update_password_strength);
    connect(register_button, &QPushButton::clicked, this, &UserRegistrationDialog::register_account);
    connect(cancel_button, &QPushButton::clicked, this, &UserRegistrationDialog::destroy_window);
    update_password_strength();
    // Theming runs last because it sets register_button's own sheet, which must already exist.
    apply_theme();
}

void UserRegistrationDialog::apply_theme()
{
    // The sheet is looked up in the current working directory, not in the program folder.
    QFile sheet(QDir::current().filePath(QStringLiteral("azure.qss")));
    QString own = qApp->styleSheet();
    // This removes the block left by an earlier opening. With the end marker missing, everything
    // from the begin marker to the end goes. For example, "A"+BEGIN+"T"+END+"B" becomes "AB".
    if (const qsizetype begin = own.indexOf(THEME_BEGIN); begin >= 0) {
        const qsizetype end = own.indexOf(THEME_END, begin);
        own.remove(begin, end < 0 ? own.size() - begin : end + THEME_END.size() - begin);
    }
    if (sheet.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // The theme's own AccentButton rule must apply, so the button's local sheet is cleared.
        qApp->setStyleSheet(own + THEME_BEGIN + QString::fromUtf8(sheet.readAll()) + THEME_END);
        register_button->setStyleSheet(QString());
    } else {
        // Setting the application sheet repolishes every widget, so it is rewritten only when a
        // block was actually removed.
        if (own != qApp->styleSheet())
            qApp->setStyleSheet(own);
        // The fallback selector matches the object name "AccentButton" set when the button is
        // created.
        register_button->setStyleSheet(ACCENT_FALLBACK);
    }
    update();
}

void UserRegistrationDialog::update_password_strength()
{
    const PasswordStrength strength = password_strength(password_field->text());
    strength_label->setText(strength.text);
    strength_label->setStyleSheet(QStringLiteral("color: %1;").arg(strength.colour));
}

FormCheck UserRegistrationDialog::validate_form() const
{
    static const QRegularExpression address(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}")));
    if (name_field->text().trimmed().isEmpty())
        return {false, QStringLiteral("Please enter your name")};
    if (!address.match(email_field->text().trimmed()).hasMatch())
        return {false, QStringLiteral("Please enter a valid email address")};
    // This counts code points like the meter does, so "Weak" and this rule draw the line at the
    // same length.
    if (password_field->text().toUcs4().size() < 8)
        return {false, QStringLiteral("Password must be at least 8 characters")};
    // The passwords are compared untrimmed, exactly as typed.
    if (password_field->text() != confirm_password_field->text())
        return {false, QStringLiteral("Passwords do not match")};
    if (!agree_box->isChecked())
        return {false, QStringLiteral("You must agree to the Terms of Service and Privacy Policy")};
    return {true, QString()};
}

void UserRegistrationDialog::set_status(const QString& text)
{
    status_label->setText(text);
    status_label->repaint();  // the send below blocks the event loop for up to 10 s
}

void UserRegistrationDialog::register_account()
{
    run_guarded("register", [this] {
        const FormCheck check = validate_form();
        if (!check.valid) {
            set_status(check.message);
            return;
        }
        // Name and address are stored trimmed; the password is not trimmed.
        const QString name = name_field->text().trimmed();
        const QString email = email_field->text().trimmed();
        const std::string password = utf8(password_field->text());
        const bool newsletter = newsletter_box->isChecked();

        // A duplicate address is caught here, before create_user runs, with its own message.
        if (user_db.users.contains(utf8(email))) {
            set_status(QStringLiteral("An account with this email already exists"));
            return;
        }
        const ResultPair created = user_db.create_user(utf8(email), utf8(name), password);
        if (!created.ok) {
            set_status(QStringLiteral("Error creating account: ") + qtext(created.message));
            return;
        }
        (void)user_db.update_user_data(utf8(email), "newsletter", newsletter);
        set_status(QStringLiteral("Creating account and sending verification email..."));

        const ResultPair sent = email_verifier.send_verification_email(utf8(email), utf8(name));
        // The account stays created. Pressing Register again then stops at the duplicate-address
        // check with "already exists".
        if (!sent.ok) {
            set_status(QStringLiteral("Account created but failed to send verification email: ") + qtext(sent.message));
            return;
        }
        ui().information(this, QStringLiteral("Registration Successful"),
                         QStringLiteral("Your account has been created and a verification email has been sent to "
                                        "%1.\n\nPlease check your inbox and click on the verification link to "
                                        "complete your registration.")
                             .arg(email));
        // The members stay usable until the event loop deletes the window.
        destroy_window();
        // Failing to open the status dialog is only printed to standard output; the account and
        // the sent mail stand.
        try {
            (void)VerificationStatusDialog::open(parent_window, email, user_db, email_verifier, m_options);
        } catch (const std::exception& e) {
            std::cout << "Error opening verification status dialog: " << e.what() << std::endl;
        }
    });
}
