// The saved mail password against a real Secret Service: run by run_keyring_tests.sh inside a private
// D-Bus session with an unlocked keyring of its own (Keyring.*), and with no session bus at all
// (KeyringUnavailable.*).
#include "desktop/email_import_dialog.h"
#include "desktop/email_settings.h"
#include "store/paths.h"
#include "tests/support/captured_output.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QLineEdit>
#include <gtest/gtest.h>
#include <optional>

namespace fs = std::filesystem;

namespace {
class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_appdata_base(m_dir / "appdata");
        set_program_folder(m_dir / "program");
    }

    std::unique_ptr<EmailImportDialog> dialog()
    {
        EmailImportOptions options;
        options.settings_file = settings_file();  // the system's credential store: no `passwords`
        return std::make_unique<EmailImportDialog>(nullptr, options);
    }

    fs::path settings_file() const { return m_dir / "email_settings.json"; }

    TempFolder m_dir;
    ScriptedUi boxes;
};

// Every file below `folder` that holds `secret`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& secret)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec))
        if (entry.is_regular_file(ec) && read_text_file(entry.path()).find(secret) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}
}  // namespace

using Keyring = CredentialStoreTest;
using KeyringUnavailable = CredentialStoreTest;

TEST_F(Keyring, SavedPasswordLivesInTheCredentialStoreAndNeverInTheFile)
{
    const std::string secret = "kr-Secret-1";
    auto d = dialog();
    d->server_entry->setText(QStringLiteral("imap.example.com"));
    d->password_entry->setText(QString::fromStdString(secret));
    d->save_password_check->setChecked(true);
    ASSERT_TRUE(d->save_settings()) << (boxes.boxes.isEmpty() ? "" : boxes.boxes[0].text.toStdString());
    EXPECT_EQ(system_password_store()->read(), QString::fromStdString(secret));
    EXPECT_NE(read_text_file(settings_file()).find("\"password\": \"\""), std::string::npos);
    EXPECT_TRUE(files_holding(m_dir.path(), secret).empty());
    EXPECT_EQ(dialog()->password_entry->text().toStdString(), secret);

    d->save_password_check->setChecked(false);
    ASSERT_TRUE(d->save_settings());
    EXPECT_FALSE(system_password_store()->read());
    EXPECT_EQ(dialog()->password_entry->text(), "");
    EXPECT_TRUE(boxes.boxes.isEmpty());
}

TEST_F(Keyring, PlainPasswordInTheFileMovesIntoTheStoreAtTheNextSave)
{
    system_password_store()->remove();
    write_text_file(settings_file(), "{\"password\": \"plain-pw\", \"save_password\": true, \"email\": \"me@example.com\"}");
    auto d = dialog();
    EXPECT_EQ(d->password_entry->text(), "plain-pw");
    ASSERT_TRUE(d->save_settings());
    EXPECT_EQ(system_password_store()->read(), QStringLiteral("plain-pw"));
    EXPECT_TRUE(files_holding(m_dir.path(), "plain-pw").empty());
    EXPECT_NE(read_text_file(settings_file()).find("\"email\": \"me@example.com\""), std::string::npos);
    system_password_store()->remove();
}

TEST_F(KeyringUnavailable, EverythingButThePasswordIsSavedAndTheReasonNamesNoProgram)
{
    // No session bus at its address, and no address at all (the bus library then tries to start one,
    // and its failure names the program it tried). The test script runs these in a process of their own.
    struct Case {
        const char* what;
        std::optional<std::string> bus;
    };
    const Case cases[] = {
        {"no bus at the address", "unix:path=" + (m_dir / "no-bus").string()},
        {"no bus address", std::nullopt},
    };
    const std::string secret = "kr-Secret-2";
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    for (const Case& c : cases) {
        std::optional<ScopedEnvironment> bus;
        if (c.bus)
            bus.emplace("DBUS_SESSION_BUS_ADDRESS", *c.bus);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        boxes.boxes.clear();
        write_text_file(settings_file(), "{\"server\": \"imap.example.com\", \"email\": \"me@example.com\"}");
        auto d = dialog();
        d->server_entry->setText(QStringLiteral("imap.other.example.com"));
        d->folder_entry->setText(QStringLiteral("Bills"));
        d->password_entry->setText(QString::fromStdString(secret));
        d->save_password_check->setChecked(true);
        EXPECT_TRUE(d->save_settings()) << c.what;
        ASSERT_EQ(boxes.boxes.size(), 1) << c.what;
        EXPECT_EQ(boxes.boxes[0].title, "Warning");
        EXPECT_EQ(boxes.boxes[0].text,
                  "The settings were saved, but the password could not be saved: no keyring is available in this session")
            << c.what;
        const std::string saved = read_text_file(settings_file());
        EXPECT_NE(saved.find("\"server\": \"imap.other.example.com\""), std::string::npos) << saved;
        EXPECT_NE(saved.find("\"folder\": \"Bills\""), std::string::npos) << saved;
        EXPECT_NE(saved.find("\"email\": \"me@example.com\""), std::string::npos) << saved;
        EXPECT_TRUE(files_holding(home, secret).empty()) << c.what;
        EXPECT_TRUE(files_holding(m_dir.path(), secret).empty()) << c.what;
    }
}

// The user's road without a keyring: one warning when the password is to be saved, none at the saves of
// Import and close that follow, nor in the next dialog, whose file no longer claims a saved password.
TEST_F(KeyringUnavailable, TheWarningComesOnceAndTheFileClaimsNoSavedPassword)
{
    const ScopedEnvironment no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_dir / "no-bus").string());
    const auto password_warnings = [this] {
        int count = 0;
        for (const ShownBox& box : boxes.boxes)
            count += box.text.startsWith("The settings were saved, but the password could not be saved: ");
        return count;
    };
    // The server refuses at once: the run ends in its connection error.
    const auto import = [](EmailImportDialog& d) {
        QTest::mouseClick(d.import_button, Qt::LeftButton);
        QElapsedTimer clock;
        clock.start();
        while (!d.import_button->isEnabled() && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    {
        auto d = dialog();
        d->show();
        d->server_entry->setText(QStringLiteral("127.0.0.1"));
        d->email_entry->setText(QStringLiteral("me@example.com"));
        d->password_entry->setText(QStringLiteral("kr-Secret-3"));
        QTest::mouseClick(d->save_password_check, Qt::LeftButton);
        ASSERT_TRUE(d->save_password_check->isChecked());
        import(*d);
        EXPECT_EQ(password_warnings(), 1);
        EXPECT_FALSE(d->save_password_check->isChecked());  // it shows what became of the password
        import(*d);
        d->close();
    }
    {
        auto d = dialog();
        d->show();
        EXPECT_FALSE(d->save_password_check->isChecked());
        d->password_entry->setText(QStringLiteral("kr-Secret-3"));
        import(*d);
        d->close();
    }
    EXPECT_EQ(password_warnings(), 1);
    EXPECT_EQ(load_email_settings(settings_file())["save_password"], false);
    EXPECT_TRUE(files_holding(m_dir.path(), "kr-Secret-3").empty());
}
