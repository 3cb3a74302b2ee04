// The registration dialog: strength meter, form check, the account it creates and what follows.
#include "account_ui/user_registration.h"
#include "account_ui/verification_status.h"
#include "tests/account_ui/account_ui_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

// open_dialog gives each dialog the host window as parent, together with the host's store,
// verifier and options.
class RegistrationTest : public AccountUiTest {
protected:
    UserRegistrationDialog* open_dialog()
    {
        return new UserRegistrationDialog(&host.window, host.store, host.verifier, host.options);
    }

    // agree defaults to true and newsletter to false. The brace-initialised cases that omit them
    // rely on these defaults.
    struct Form {
        QString name;
        QString email;
        QString password;
        QString confirm;
        bool agree = true;
        bool newsletter = false;
    };
    // fill sets every field, so one dialog can be reused across cases without state left over from
    // the last one.
    static void fill(UserRegistrationDialog* dialog, const Form& form)
    {
        dialog->name_field->setText(form.name);
        dialog->email_field->setText(form.email);
        dialog->password_field->setText(form.password);
        dialog->confirm_password_field->setText(form.confirm);
        dialog->agree_box->setChecked(form.agree);
        dialog->newsletter_box->setChecked(form.newsletter);
    }
    // The spaces are there on purpose. Name and email are stored trimmed, while the password keeps
    // its spaces exactly.
    static Form valid_form()
    {
        return {QStringLiteral("  Ada Lovelace "), QStringLiteral(" ada@example.org "), QStringLiteral(" pass word "),
                QStringLiteral(" pass word "), true, true};
    }
};

// Length counts characters, not UTF-16 units, and the character classes follow Unicode. Seven
// characters are Weak even with every class, as in "Ab1!xyz". Eight lowercase letters are Medium,
// an uppercase letter and a digit make them Strong, and twelve lowercase letters are Very Strong.
// "abc def " is only Medium. Letters such as Ä count as uppercase and ä as lowercase, and
// Arabic-Indic digits count as digits.
TEST(PasswordStrength, LevelsGoByCharactersAndUnicodeClasses)
{
    const struct {
        const char* password;
        const char* text;
        const char* colour;
    } cases[] = {
        {"", "", "black"},
        {"abcdefg", "Weak", "red"},
        {"Ab1!xyz", "Weak", "red"},
        {"abcdefgh", "Medium", "orange"},
        {"abc def ", "Medium", "orange"},
        {"Abcdefg1", "Strong", "green"},
        {"abcdef1!", "Strong", "green"},
        {"abcdefghijk", "Medium", "orange"},
        {"abcdefghijkl", "Very Strong", "darkgreen"},
        // Seven characters, eleven UTF-16 units.
        {"\U0001F600\U0001F600\U0001F600\U0001F600aA1", "Weak", "red"},
        // Letters beyond ASCII are letters of their case.
        {"\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC12", "Strong", "green"},
        {"\u00C4\u00D6\u00DC\u00C4\u00D6\u00DC\u00C4\u00D6", "Medium", "orange"},
        {"\u0661\u0662\u0663\u0664abcD", "Strong", "green"},
    };
    for (const auto& c : cases) {
        const PasswordStrength strength = password_strength(QString::fromUtf8(c.password));
        EXPECT_EQ(strength.text, QString::fromUtf8(c.text)) << c.password;
        EXPECT_EQ(strength.colour, QString::fromUtf8(c.colour)) << c.password;
    }
}

// The meter updates on each keystroke. "Abcdefg" is Weak, and typing "1" makes it "Abcdefg1",
// which is Strong.
TEST_F(RegistrationTest, TheMeterFollowsEveryChangeOfThePasswordField)
{
    UserRegistrationDialog* dialog = open_dialog();
    EXPECT_EQ(dialog->windowTitle(), "Quillbox Registration");
    EXPECT_EQ(dialog->size(), QSize(450, 500));
    EXPECT_TRUE(dialog->strength_label->text().isEmpty());
    QTest::keyClicks(dialog->password_field, "Abcdefg");
    EXPECT_EQ(dialog->strength_label->text(), "Weak");
    QTest::keyClicks(dialog->password_field, "1");
    EXPECT_EQ(dialog->strength_label->text(), "Strong");
    EXPECT_EQ(dialog->strength_label->styleSheet(), "color: green;");
    dialog->password_field->clear();
    // Clearing the field clears the meter text.
    EXPECT_TRUE(dialog->strength_label->text().isEmpty());
    // Each character is shown as "*", not as the style's bullet.
    dialog->password_field->setText("secret");
    dialog->confirm_password_field->setText("ab");
    EXPECT_EQ(dialog->password_field->displayText(), "******");
    EXPECT_EQ(dialog->confirm_password_field->displayText(), "**");
}

TEST_F(RegistrationTest, TheFirstFailingRuleIsShownAndNothingIsStored)
{
    // Seven characters but fourteen UTF-16 units, so the length rule must count characters.
    const QString seven_faces = QString::fromUtf8("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600");
    const struct {
        Form form;
        const char* message;  // empty: the form passes
    } cases[] = {
        {{"  ", "bad", "short", "other", false}, "Please enter your name"},
        {{"Ada", "bad", "short", "other", false}, "Please enter a valid email address"},
        {{"Ada", "a@b.c", "password", "password"}, "Please enter a valid email address"},
        {{"Ada", "a@bco", "password", "password"}, "Please enter a valid email address"},
        {{"Ada", "\u00E4@b.co", "password", "password"}, "Please enter a valid email address"},
        {{"Ada", "a b@b.co", "password", "password"}, "Please enter a valid email address"},
        {{"Ada", " a@b.co ", "1234567", "1234567", false}, "Password must be at least 8 characters"},
        {{"Ada", "a@b.co", seven_faces, seven_faces}, "Password must be at least 8 characters"},
        {{"Ada", "a@b.co", "password1", "password1 ", false}, "Passwords do not match"},
        {{"Ada", "a@b.co", "password1", "password1", false}, "You must agree to the Terms of Service and Privacy Policy"},
        {{"Ada", "x.y_z%+-@sub-1.example.co", "12345678", "12345678"}, ""},
    };
    // A single dialog serves every case.
    UserRegistrationDialog* dialog = open_dialog();
    for (const auto& c : cases) {
        fill(dialog, c.form);
        const FormCheck check = dialog->validate_form();
        EXPECT_EQ(check.valid, QString(c.message).isEmpty()) << c.message;
        EXPECT_EQ(check.message, QString::fromUtf8(c.message));
        if (check.valid)
            continue;
        // Clicking Register shows the same message and stores nothing.
        dialog->register_button->click();
        EXPECT_EQ(dialog->status_label->text(), QString::fromUtf8(c.message));
    }
    EXPECT_TRUE(host.store.users.empty());
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(RegistrationTest, SuccessCreatesTheAccountSendsTheMailAndHandsOverToTheStatusDialog)
{
    // The send answer carries the token. The first status check answers not yet verified, so the
    // status dialog stays open.
    service.answer(200, R"({"success": true, "token": "tok-9"})");
    service.answer_get(200, R"({"success": false})");
    UserRegistrationDialog* dialog = open_dialog();
    QPointer<UserRegistrationDialog> watched(dialog);
    fill(dialog, valid_form());
    dialog->register_button->click();

    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Registration Successful");
    EXPECT_EQ(boxes.boxes[0].text,
              "Your account has been created and a verification email has been sent to ada@example.org.\n\n"
              "Please check your inbox and click on the verification link to complete your registration.");
    const auto record = host.store.get_user_data("ada@example.org");
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["name"], "Ada Lovelace");
    EXPECT_EQ((*record)["newsletter"], true);
    // The stored password field holds something check_password accepts for " pass word ", with its
    // spaces.
    EXPECT_TRUE(host.store.check_password(host.store.users["ada@example.org"]["password"], " pass word "));
    const auto sent = service.requests().at(0);
    // Only email and trimmed name are sent. The newsletter choice stays in the local record.
    EXPECT_EQ(ordered_json::parse(sent.body), ordered_json({{"email", "ada@example.org"}, {"name", "Ada Lovelace"}}));

    // The status dialog opened over the same parent on the same store and verifier, and checked at once.
    auto* status = visible_window<VerificationStatusDialog>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->parentWidget(), &host.window);
    EXPECT_EQ(status->email, "ada@example.org");
    EXPECT_EQ(&status->user_db, &host.store);
    EXPECT_EQ(&status->email_verifier, &host.verifier);
    // The status dialog checks at once, using the token from the send answer with format=json.
    EXPECT_EQ(token_queries(), (std::vector<std::string>{"/api/verify?token=tok-9&format=json"}));
    EXPECT_TRUE(watched->isHidden());
    // The registration dialog is hidden at once and destroyed only once pending events have run.
    settle();
    EXPECT_TRUE(watched.isNull()) << "the registration window is destroyed";
}

// A send that fails leaves the account stored and the registration dialog open, with the server's
// status in the message, and opens no status dialog.
TEST_F(RegistrationTest, AFailedSendKeepsTheAccountAndTheDialog)
{
    service.answer(500, "{}");
    UserRegistrationDialog* dialog = open_dialog();
    Form form = valid_form();
    form.newsletter = false;
    fill(dialog, form);
    dialog->register_button->click();
    EXPECT_EQ(dialog->status_label->text(),
              "Account created but failed to send verification email: Server returned status code 500");
    EXPECT_TRUE(boxes.boxes.isEmpty());
    ASSERT_TRUE(host.store.get_user_data("ada@example.org"));
    EXPECT_EQ((*host.store.get_user_data("ada@example.org"))["newsletter"], false);
    settle();
    EXPECT_EQ(visible_window<UserRegistrationDialog>(), dialog);
    EXPECT_EQ(visible_window<VerificationStatusDialog>(), nullptr);

    // A second click finds the stored address and stops before sending again, so the request count
    // stays at one.
    dialog->register_button->click();
    EXPECT_EQ(dialog->status_label->text(), "An account with this email already exists");
    EXPECT_EQ(service.requests().size(), 1u);

    // Another letter case is another address.
    dialog->email_field->setText("Ada@example.org");
    dialog->register_button->click();
    EXPECT_EQ(host.store.users.size(), 2u);
}

// Qt's dialog keys do nothing here: Return presses no Register, Escape closes nothing. Cancel and the
// close box destroy the window and store nothing.
TEST_F(RegistrationTest, OnlyCancelAndTheCloseBoxEndTheDialogAndNeitherStoresAnything)
{
    UserRegistrationDialog* dialog = open_dialog();
    fill(dialog, valid_form());
    QTest::keyClick(dialog->email_field, Qt::Key_Return);
    QTest::keyClick(dialog->confirm_password_field, Qt::Key_Enter);
    QTest::keyClick(dialog, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->status_label->text().isEmpty());
    // Register is not an autoDefault button, which is why Return and Enter in the fields pressed
    // nothing.
    EXPECT_FALSE(dialog->register_button->autoDefault());

    QPointer<UserRegistrationDialog> first(dialog);
    // Closing the window deletes the dialog once pending events have run.
    dialog->close();
    settle();
    EXPECT_TRUE(first.isNull());

    QPointer<UserRegistrationDialog> second(open_dialog());
    fill(second, valid_form());
    second->cancel_button->click();
    settle();
    EXPECT_TRUE(second.isNull());
    EXPECT_TRUE(host.store.users.empty());
    // Nothing writes the store's file either.
    EXPECT_FALSE(std::filesystem::exists(dir / "program" / "data" / "rosterbook.json"));
    EXPECT_TRUE(service.requests().empty());
}

// The theme test changes the application-wide style sheet, so SetUp saves it and TearDown puts it
// back after the base fixture's teardown.
class RegistrationThemeTest : public RegistrationTest {
protected:
    void SetUp() override { m_sheet = qApp->styleSheet(); }
    void TearDown() override
    {
        RegistrationTest::TearDown();
        qApp->setStyleSheet(m_sheet);
    }
    QString m_sheet;
};

// Without azure.qss the application sheet is left alone, and the Register button gets its own
// accent sheet with base, hover and pressed colours. With azure.qss in the folder, its text is
// appended to the application sheet once, even over two openings, and the buttons' own sheets stay
// empty.
TEST_F(RegistrationThemeTest, AzureSheetJoinsTheApplicationsSheetElseTheButtonGetsItsAccentColours)
{
    qApp->setStyleSheet(QStringLiteral("QLabel { color: #123456; }"));
    UserRegistrationDialog* plain = open_dialog();
    EXPECT_EQ(qApp->styleSheet(), "QLabel { color: #123456; }");
    EXPECT_TRUE(plain->register_button->styleSheet().contains("background-color: #3498db"));
    EXPECT_TRUE(plain->register_button->styleSheet().contains(":hover { background-color: #2980b9"));
    EXPECT_TRUE(plain->register_button->styleSheet().contains(":pressed { background-color: #1f618d"));
    EXPECT_EQ(plain->register_button->objectName(), "AccentButton");

    // azure.qss styles the button through its AccentButton object name, checked above.
    write_text_file(dir / "azure.qss", "QPushButton#AccentButton { background-color: #0078d4; }");
    UserRegistrationDialog* themed = open_dialog();
    UserRegistrationDialog* again = open_dialog();
    const QString sheet = qApp->styleSheet();
    EXPECT_TRUE(sheet.startsWith("QLabel { color: #123456; }")) << "the theme's own sheet stays";
    EXPECT_EQ(sheet.count("#0078d4"), 1) << "each opening replaces what the last one added";
    EXPECT_TRUE(themed->register_button->styleSheet().isEmpty());
    EXPECT_TRUE(again->register_button->styleSheet().isEmpty());

    std::filesystem::remove(dir / "azure.qss");
    (void)open_dialog();
    // With the file gone, the next opening removes what earlier openings added and leaves only the
    // original sheet.
    EXPECT_EQ(qApp->styleSheet(), "QLabel { color: #123456; }");
}

}  // namespace
