// Pictures of the three account windows for a person to look at, in build/screenshots/. Under Xvfb (the
// ctest entry account_dialog_screenshots_xvfb) they come from the X screen itself; offscreen from the
// widget.
#include "account_ui/account_commands.h"
#include "account_ui/user_registration.h"
#include "account_ui/verification_status.h"
#include "tests/account_ui/account_ui_fixture.h"
#include "tests/support/screenshot.h"

#include <QCheckBox>
#include <QPushButton>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include <iostream>

namespace {

// The platform's name goes into the file name, so runs on different platforms keep separate
// pictures.
class AccountScreenshot : public AccountUiTest {
protected:
    void save(QWidget* window, const std::string& name, QSize size)
    {
        // The window must be exposed before it is drawn. The picture must then match the window's
        // fixed size.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        const QString platform = QGuiApplication::platformName();
        const QImage shot = screenshot_when_drawn(window);
        ASSERT_FALSE(shot.isNull());
        EXPECT_EQ(shot.size(), size) << name;
        const auto folder = std::filesystem::path(QUILLBOX_PROGRAM_DIR) / "screenshots";
        // Does nothing when the folder already exists.
        std::filesystem::create_directories(folder);
        const auto file = folder / ("account_" + name + "_" + platform.toStdString() + ".png");
        EXPECT_TRUE(shot.save(QString::fromStdString(file.string())));
        std::cout << "screenshot: " << file.string() << std::endl;
    }
};

TEST_F(AccountScreenshot, RegistrationStatusAndLoginWindows)
{
    host.window.show();
    // The dialog is built directly rather than through the command, so the test keeps control
    // while the dialog is shown.
    auto* registration = new UserRegistrationDialog(&host.window, host.store, host.verifier, host.options);
    registration->name_field->setText("Ada Lovelace");
    registration->email_field->setText("ada@example.org");
    registration->password_field->setText("Analytical1");
    registration->confirm_password_field->setText("Analytical1");
    registration->agree_box->setChecked(true);
    registration->register_button->click();  // the service refuses: the red status line shows
    save(registration, "registration", QSize(450, 500));
    // The status text confirms which state the picture captured.
    EXPECT_TRUE(registration->status_label->text().startsWith("Account created but failed"));
    registration->cancel_button->click();
    settle();

    service.answer(200, R"({"success": true, "token": "tok-1"})");
    ASSERT_TRUE(host.verifier.send_verification_email("ada@example.org", "Ada Lovelace").ok);
    service.answer_get(200, R"({"success": false})");
    // The dialog opens on a pending token while the service answers that the address is not
    // verified.
    auto* status = VerificationStatusDialog::open(&host.window, "ada@example.org", host.store, host.verifier, host.options);
    save(status, "verification_status", QSize(450, 400));
    // on_close ends the dialog, and settle lets it be deleted before the login window opens.
    status->on_close();
    settle();

    account_commands::show_login(host);
    auto* login = visible_window<LoginWindow>();
    ASSERT_NE(login, nullptr);
    login->email_field->setText("ada@example.org");
    login->password_field->setText("secret");
    save(login, "login", QSize(300, 150));
    // No box was raised while the three windows were shown.
    EXPECT_TRUE(boxes.boxes.isEmpty());
}

}  // namespace
