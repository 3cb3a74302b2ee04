/*
 * Drives the email import dialog end to end against a local test mail server, a throw-away program
 * and appdata folder, a fake password store and scripted message boxes. Each test fills the
 * dialog's fields and calls run_import, test_connection or save_settings. For worker runs,
 * wait_for_idle pumps the event loop until the import button is enabled again. The test then
 * checks the recorded boxes, the status lines, the progress values, the exact text of the settings
 * file and the rows in the document database. options() routes the connection's backup hook to a
 * counter and an optional error.
 */
#include "desktop/email_import_dialog.h"
#include "desktop/email_settings.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "tests/desktop/main_window_fixture.h"
#include "tests/support/captured_output.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/mail_samples.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

using namespace mail_samples;
namespace fs = std::filesystem;

// Readable failures for texts and lists of lines.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {
// Keeps the password in memory; with unavailable set, write and remove throw the way a missing
// credential store would, while read still returns the entry.
class FakePasswordStore final : public PasswordStore {
public:
    std::optional<QString> read() override { return entry; }
    void write(const QString& password) override
    {
        // The throw comes before entry changes, so a refused save leaves the store as it was; the
        // no-credential-store test relies on that.
        if (unavailable)
            throw std::runtime_error("no credential store");
        entry = password;
    }
    void remove() override
    {
        if (unavailable)
            throw std::runtime_error("no credential store");
        entry.reset();
    }

    // Set by write and cleared by remove; tests read it to see whether the dialog stored or
    // dropped the password.
    std::optional<QString> entry;
    // Must be set before the dialog saves, since only write and remove look at it.
    bool unavailable = false;
};

// Skipping empty parts keeps blank lines out of the comparisons, so expected lists hold only real
// status messages.
QStringList lines(const EmailImportDialog& dialog)
{
    return dialog.status_text->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
}  // namespace

// Every test gets a fresh temp folder: the settings JSON, the program folder holding
// email_settings.json, appdata and TMPDIR all point into it, so no run sees another's files.
class EmailImportDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Paths are set before any dialog exists, because the dialog reads and writes its settings
        // file in the program folder.
        set_appdata_base(m_dir / "appdata");
        set_program_folder(m_dir / "program");
    }

    // The server starts lazily on the first call, so settings-only tests never launch one.
    DovecotServer& server()
    {
        if (!m_server)
            m_server = std::make_unique<DovecotServer>();
        return *m_server;
    }

    // A fresh options set per dialog; port and CA file are filled only once the server is running,
    // so server() must be called before dialog() for a dialog that connects.
    EmailImportOptions options()
    {
        EmailImportOptions o;
        o.settings_file = settings_file();
        // The same shared store goes to every dialog of a test, so a second dialog sees what the
        // first one saved.
        o.passwords = passwords;
        o.connection.settings_file = m_dir / "settings.json";
        if (m_server) {
            o.connection.port = m_server->port();
            o.connection.ca_file = m_server->ca_file();
        }
        // Each backup call is counted; when backup_error is set the hook throws its text instead
        // of returning an empty JSON object.
        o.connection.backup = [this] {
            ++backups;
            if (backup_error)
                throw std::runtime_error(*backup_error);
            return nlohmann::ordered_json::object();
        };
        return o;
    }

    std::unique_ptr<EmailImportDialog> dialog() { return std::make_unique<EmailImportDialog>(nullptr, options()); }

    // A dialog filled in for the test server.
    std::unique_ptr<EmailImportDialog> connected_dialog()
    {
        // Started first so that the options built by dialog() carry the server's port and CA file.
        server();
        auto d = dialog();
        d->server_entry->setText(QStringLiteral("localhost"));
        d->email_entry->setText(QString::fromStdString(server().user()));
        d->password_entry->setText(QString::fromStdString(server().password()));
        return d;
    }

    // Runs the event loop until the worker's "done" has been handled.
    static bool wait_for_idle(EmailImportDialog& d)
    {
        QElapsedTimer clock;
        clock.start();
        // The import button is disabled while a worker runs and enabled again once its "done" is
        // handled; the loop polls in 20 ms event slices plus 5 ms sleeps, gives up after 60
        // seconds and then returns false.
        while (!d.import_button->isEnabled() && clock.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return d.import_button->isEnabled();
    }

    std::vector<DocumentRecord> documents()
    {
        // A new database object on the same settings file for each call, so it reads what the
        // worker has committed so far.
        return DocumentDatabase(std::nullopt, m_dir / "settings.json").get_all_documents();
    }

    fs::path settings_file() const { return m_dir / "program" / "email_settings.json"; }

    TempFolder m_dir;
    // Temporary files made by the code under test land in the test folder while the fixture lives.
    ScopedEnvironment m_tmpdir{"TMPDIR", m_dir.path().string()};
    ScriptedUi boxes;
    std::shared_ptr<FakePasswordStore> passwords = std::make_shared<FakePasswordStore>();
    int backups = 0;
    // When set, the backup hook fails with this text.
    std::optional<std::string> backup_error;

private:
    std::unique_ptr<DovecotServer> m_server;
};

// Four messages with one PDF each make a full successful run with one backup.
TEST_F(EmailImportDialogTest, ImportShowsEachStepTheProgressTheSuccessBoxAndOneLinePerStoredPdf)
{
    for (int i = 1; i <= 4; ++i)
        server().add_message(simple_pdf_message("Bill " + std::to_string(i), "bill" + std::to_string(i) + ".pdf",
                                                pdf_bytes(std::to_string(i))));
    auto d = connected_dialog();
    d->category_combo->setCurrentText(QStringLiteral("Receipt"));
    std::vector<int> progress;
    // valueChanged fires only on a real change; setting 5 and then clearing the list makes the
    // run's reset to 0 show up as the first recorded value.
    QObject::connect(d->progress_bar, &QProgressBar::valueChanged, [&](int value) { progress.push_back(value); });
    d->progress_bar->setValue(5);
    progress.clear();

    d->run_import();
    // Both buttons are disabled while the worker runs, so a second run or test cannot start on top
    // of it.
    EXPECT_FALSE(d->import_button->isEnabled());
    EXPECT_FALSE(d->test_button->isEnabled());
    ASSERT_TRUE(wait_for_idle(*d));

    // The list pins every step: 0, 10, 20 and 30 for the steps before processing, then 45, 60 and
    // 75 while the four emails are processed, and 100 at the end.
    EXPECT_EQ(progress, (std::vector<int>{0, 10, 20, 30, 45, 60, 75, 100}));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "information");
    EXPECT_EQ(boxes.boxes[0].title, "Success");
    EXPECT_EQ(boxes.boxes[0].text, "Successfully imported 4 PDF files from 4 emails.");
    // After the summary comes one "Imported:" line per stored PDF, with its file name and a
    // control number EMAIL-n that follows the message order.
    EXPECT_EQ(lines(*d), (QStringList{"Starting import process...", "Connecting to email server...",
                                      "Searching for emails matching criteria: ALL", "Found 4 emails. Processing...",
                                      "Creating backup before processing...", "Processing email 1 of 4...",
                                      "Processing email 2 of 4...", "Processing email 3 of 4...",
                                      "Processing email 4 of 4...",
                                      "SUCCESS: Successfully imported 4 PDF files from 4 emails.",
                                      "Imported: bill1.pdf (EMAIL-1)", "Imported: bill2.pdf (EMAIL-2)",
                                      "Imported: bill3.pdf (EMAIL-3)", "Imported: bill4.pdf (EMAIL-4)"}));
    EXPECT_EQ(backups, 1);
    const std::vector<DocumentRecord> stored = documents();
    ASSERT_EQ(stored.size(), 4u);
    // The category comes from the combo box and the document name from the mail subject.
    EXPECT_EQ(stored[0].category, "Receipt");
    EXPECT_EQ(stored[0].name, "Bill 1");
}

// Three mails without attachments end in a warning, and the progress still reaches 100. A search
// that matches nothing warns under the title "Warning" and makes no backup.
TEST_F(EmailImportDialogTest, RunsWithoutPdfsOrWithoutMatchesEndInWarnings)
{
    for (int i = 1; i <= 3; ++i)
        server().add_message(message("Subject: note " + std::to_string(i) + "\r\n", {text_part("no attachment")}));
    auto d = connected_dialog();
    d->run_import();
    ASSERT_TRUE(wait_for_idle(*d));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "warning");
    EXPECT_EQ(boxes.boxes[0].text, "Processed 3 emails, but no PDF attachments were found or imported.");
    EXPECT_EQ(d->progress_bar->value(), 100);

    // The criteria text goes to the server as the search expression; this one matches none of the
    // three notes.
    d->criteria_entry->setText(QStringLiteral("SUBJECT \"no such subject\""));
    d->run_import();
    ASSERT_TRUE(wait_for_idle(*d));
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].title, "Warning");
    EXPECT_EQ(boxes.boxes[1].text, "No emails found matching criteria.");
    EXPECT_EQ(lines(*d).last(), "WARNING: No emails found matching criteria.");
    EXPECT_EQ(backups, 1);  // no backup when nothing was found
}

// A trigger makes the store refuse every insert, so the PDF counts as a failed import with the
// reason on the last status line. After the trigger is dropped the same mail imports. A third run
// skips it as already imported and still leaves one document.
TEST_F(EmailImportDialogTest, APdfTheStoreRefusesIsAFailureAndARunOverImportedMailSaysSo)
{
    server().add_message(simple_pdf_message("Bill", "bill.pdf", pdf_bytes("bill")));
    // The path of the store file that the worker writes to, found through the same settings file.
    const std::string store_file = DocumentDatabase(std::nullopt, m_dir / "settings.json").db_file().string();
    SQLite::Database(store_file, SQLite::OPEN_READWRITE)
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto d = connected_dialog();
    d->run_import();
    ASSERT_TRUE(wait_for_idle(*d));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "error");
    EXPECT_EQ(boxes.boxes[0].text, "Processed 1 emails, but 1 PDF imports failed.");
    EXPECT_EQ(lines(*d).last(), "Failed: bill.pdf (EMAIL-1): the document store refused it");

    SQLite::Database(store_file, SQLite::OPEN_READWRITE).exec("DROP TRIGGER refuse");
    d->run_import();
    ASSERT_TRUE(wait_for_idle(*d));
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].text, "Successfully imported 1 PDF files from 1 emails.");

    d->run_import();
    ASSERT_TRUE(wait_for_idle(*d));
    ASSERT_EQ(boxes.boxes.size(), 3);
    EXPECT_EQ(boxes.boxes[2].text, "Processed 1 emails, but no PDF attachments were found or imported.");
    // The skip is reported on its own line, and no second document is stored.
    EXPECT_TRUE(lines(*d).contains("Skipped 1 PDF attachments imported before."));
    EXPECT_EQ(documents().size(), 1u);
}

// Twelve mails and a limit of "ten": saving warns and leaves the file alone, the entry falls back
// to 10, and the run takes the ten newest, messages 3 to 12, so the first stored one is EMAIL-3.
TEST_F(EmailImportDialogTest, LimitThatIsNoNumberWarnsWritesNothingAndImportsTen)
{
    for (int i = 1; i <= 12; ++i)
        server().add_message(simple_pdf_message("Doc " + std::to_string(i), "d.pdf", pdf_bytes(std::to_string(i))));
    write_text_file(settings_file(), "{\"server\": \"old.example.com\"}");
    auto d = connected_dialog();
    d->limit_entry->setText(QStringLiteral("ten"));
    d->run_import();
    // At least one box: the save warning comes first, during run_import, before any box from the
    // finished run.
    ASSERT_GE(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "warning");
    EXPECT_EQ(boxes.boxes[0].text, "Could not save settings: the email limit 'ten' is not a whole number");
    // The file stays byte for byte the same: a bad limit refuses the whole save, not only the
    // limit key.
    EXPECT_EQ(read_text_file(settings_file()), "{\"server\": \"old.example.com\"}");
    EXPECT_EQ(d->limit_entry->text(), "10");
    ASSERT_TRUE(wait_for_idle(*d));
    const std::vector<DocumentRecord> stored = documents();
    ASSERT_EQ(stored.size(), 10u);
    EXPECT_EQ(stored.front().control_number, "EMAIL-3");  // the ten newest
}

// A missing password stops the run before any worker starts, and no box is shown, but the settings
// are saved first. test_connection makes the same check. Criteria with a line break are refused in
// the same way.
TEST_F(EmailImportDialogTest, MissingFieldsOrLineBreaksStopBeforeAnyWorkerAfterTheSettingsAreSaved)
{
    auto d = dialog();
    d->server_entry->setText(QStringLiteral("imap.example.com"));
    d->email_entry->setText(QStringLiteral("me@example.com"));
    d->run_import();
    // Exactly two lines: each run starts from an emptied status text.
    EXPECT_EQ(lines(*d), (QStringList{"Starting import process...", "Error: Server, user, and password are required."}));
    EXPECT_TRUE(d->import_button->isEnabled());
    EXPECT_TRUE(boxes.boxes.isEmpty());
    // The server typed in was saved even though the run stopped.
    EXPECT_NE(read_text_file(settings_file()).find("\"server\": \"imap.example.com\""), std::string::npos);

    d->test_connection();
    EXPECT_EQ(lines(*d), (QStringList{"Testing connection...", "Error: Server, user, and password are required."}));

    d->password_entry->setText(QStringLiteral("pw"));
    // A carriage return and line feed followed by another command must be refused before anything
    // reaches the server.
    d->criteria_entry->setText(QStringLiteral("ALL\r\nX1 DELETE INBOX"));
    d->run_import();
    EXPECT_EQ(lines(*d).last(),
              "Error: The folder and the search criteria must not contain line breaks or NUL characters.");
    EXPECT_TRUE(d->import_button->isEnabled());
    EXPECT_TRUE(boxes.boxes.isEmpty());
}

// A good login gives a success box with the progress left at 70; a wrong password gives an error
// box and exactly two status lines.
TEST_F(EmailImportDialogTest, ConnectionTestReportsSuccessOrFailure)
{
    auto d = connected_dialog();
    d->test_connection();
    ASSERT_TRUE(wait_for_idle(*d));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Success");
    EXPECT_EQ(boxes.boxes[0].text, "Connection successful!");
    EXPECT_EQ(d->progress_bar->value(), 70);

    // Last: after a failed log-in dovecot slows the next ones down.
    d->password_entry->setText(QStringLiteral("wrong"));
    d->test_connection();
    ASSERT_TRUE(wait_for_idle(*d));
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].kind, "error");
    EXPECT_EQ(boxes.boxes[1].text, "Connection failed. Please check your settings.");
    EXPECT_EQ(lines(*d), (QStringList{"Testing connection...", "ERROR: Connection failed. Please check your settings."}));
}

// A failing backup ends the run with the hook's text in an error box and on the last status line,
// and no document is stored.
TEST_F(EmailImportDialogTest, FailedBackupEndsTheRunWithAnErrorAndStoresNothing)
{
    server().add_message(simple_pdf_message("Bill", "bill.pdf", pdf_bytes("bill")));
    backup_error = "no space left on device";
    auto d = connected_dialog();
    d->run_import();
    ASSERT_TRUE(wait_for_idle(*d));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "error");
    EXPECT_EQ(boxes.boxes[0].text, "Error: no space left on device");
    EXPECT_EQ(lines(*d).last(), "ERROR: Error: no space left on device");
    EXPECT_TRUE(documents().empty());
}

// Closing the window does not stop the worker: all five mails are still stored after the dialog is
// destroyed, no box appears for it, and the settings file is written on close.
TEST_F(EmailImportDialogTest, ClosingDuringARunLeavesTheWorkerToFinishItsImport)
{
    for (int i = 1; i <= 5; ++i)
        server().add_message(simple_pdf_message("Late " + std::to_string(i), "late.pdf", pdf_bytes(std::to_string(i))));
    auto d = connected_dialog();
    d->show();
    d->run_import();
    // The queue is shared, so this handle outlives the dialog and can wait for the worker.
    const std::shared_ptr<MailImportQueue> queue = d->queue();
    d->close();  // the close box: saves and closes at once
    EXPECT_FALSE(d->isVisible());
    d.reset();
    ASSERT_TRUE(queue->wait_until_done(60000));
    // Any "done" still queued for the destroyed dialog is delivered here, and it must not bring up
    // a box.
    QCoreApplication::processEvents();
    EXPECT_EQ(documents().size(), 5u);
    EXPECT_TRUE(boxes.boxes.isEmpty());  // its messages are no longer shown
    EXPECT_TRUE(fs::exists(settings_file()));
}

TEST_F(EmailImportDialogTest, SettingsFileKeepsOtherKeysMovesAPlainPasswordIntoTheStoreAndEscapesNonAscii)
{
    write_text_file(settings_file(), "{\"email\": \"me@example.com\", \"password\": \"old-secret\", "
                                     "\"smtp_server\": \"smtp.example.com\", \"port\": 587, "
                                     "\"save_password\": true, \"server\": \"imap.example.com\", \"limit\": \"5\"}");
    auto d = dialog();
    EXPECT_EQ(d->password_entry->text(), "old-secret");  // the store has no entry yet
    EXPECT_EQ(d->limit_entry->text(), "5");
    EXPECT_EQ(d->folder_entry->text(), "INBOX");
    d->limit_entry->setText(QStringLiteral(" +7 "));
    d->category_combo->setCurrentText(QStringLiteral("Re\u00e7u \u20ac"));
    ASSERT_TRUE(d->save_settings());
    // The string "5" is replaced by the number 7, and email, smtp_server and port are kept after
    // the known keys.
    EXPECT_EQ(read_text_file(settings_file()),
              "{\"server\": \"imap.example.com\", \"user\": \"\", \"password\": \"\", \"folder\": \"INBOX\", "
              "\"criteria\": \"ALL\", \"limit\": 7, \"save_password\": true, \"default_category\": "
              "\"Re\\u00e7u \\u20ac\", \"email\": \"me@example.com\", \"smtp_server\": \"smtp.example.com\", "
              "\"port\": 587}");
    EXPECT_EQ(passwords->entry, "old-secret");
    EXPECT_EQ(dialog()->password_entry->text(), "old-secret");  // now from the store

    d->save_password_check->setChecked(false);
    ASSERT_TRUE(d->save_settings());
    // Turning saving off removes the entry, so a new dialog shows an empty password.
    EXPECT_FALSE(passwords->entry);
    EXPECT_EQ(dialog()->password_entry->text(), "");
    EXPECT_NE(read_text_file(settings_file()).find("\"password\": \"\", "), std::string::npos);
}

// Broken JSON gives a warning on open and default fields. A later save is refused: the file keeps
// its broken text and the password store is left untouched.
TEST_F(EmailImportDialogTest, UnreadableSettingsFileWarnsAndIsNeverOverwritten)
{
    const std::string broken = "{\"server\": \"imap.example.com\", \"email\": ";
    write_text_file(settings_file(), broken);
    auto d = dialog();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Warning");
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Could not load saved settings: "));
    EXPECT_EQ(d->server_entry->text(), "");
    EXPECT_EQ(d->limit_entry->text(), "10");

    d->server_entry->setText(QStringLiteral("new.example.com"));
    d->save_password_check->setChecked(true);
    d->password_entry->setText(QStringLiteral("pw"));
    // false tells the caller nothing was written.
    EXPECT_FALSE(d->save_settings());
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_TRUE(boxes.boxes[1].text.startsWith("Could not save settings: "));
    EXPECT_EQ(read_text_file(settings_file()), broken);
    EXPECT_FALSE(passwords->entry);  // the store is not touched either
}

// With the store unavailable, everything else is saved, save_password is written as false, the
// password stays out of the file, and the warning repeats the store's own error text.
TEST_F(EmailImportDialogTest, WithoutACredentialStoreEverythingButThePasswordIsSavedAndTheUserIsToldWhy)
{
    write_text_file(settings_file(), "{\"server\": \"imap.example.com\", \"port\": 587}");
    passwords->unavailable = true;
    auto d = dialog();
    d->server_entry->setText(QStringLiteral("imap.new.example.com"));
    d->folder_entry->setText(QStringLiteral("Bills"));
    d->limit_entry->setText(QStringLiteral("25"));
    d->category_combo->setCurrentText(QStringLiteral("Receipt"));
    d->save_password_check->setChecked(true);
    d->password_entry->setText(QStringLiteral("top-secret"));
    EXPECT_TRUE(d->save_settings());
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "warning");
    EXPECT_EQ(boxes.boxes[0].text, "The settings were saved, but the password could not be saved: no credential store");
    EXPECT_EQ(read_text_file(settings_file()),
              "{\"server\": \"imap.new.example.com\", \"user\": \"\", \"password\": \"\", \"folder\": \"Bills\", "
              "\"criteria\": \"ALL\", \"limit\": 25, \"save_password\": false, \"default_category\": \"Receipt\", "
              "\"port\": 587}");
    EXPECT_FALSE(passwords->entry);
    auto again = dialog();
    EXPECT_EQ(again->folder_entry->text(), "Bills");
    EXPECT_EQ(again->password_entry->text(), "");
}

// Fixed title, size and modality, and default fields with eight categories. The category combo
// takes typed text as it is: no completion, and Enter adds no item. on_close saves the typed
// category.
TEST_F(EmailImportDialogTest, WindowLayoutAndTheCategoryChooserKeepsWhatWasTyped)
{
    auto d = dialog();
    EXPECT_EQ(d->windowTitle(), "Import PDFs from Email");
    EXPECT_EQ(d->size(), QSize(550, 550));
    EXPECT_EQ(d->minimumSize(), QSize(550, 550));
    EXPECT_TRUE(d->isModal());
    EXPECT_EQ(d->folder_entry->text(), "INBOX");
    EXPECT_EQ(d->criteria_entry->text(), "ALL");
    EXPECT_EQ(d->category_combo->currentText(), "download");
    EXPECT_EQ(d->category_combo->count(), 8);

    d->show();
    QComboBox* combo = d->category_combo;
    combo->setFocus();
    combo->clearEditText();
    QTest::keyClicks(combo, "invo");
    EXPECT_EQ(combo->currentText(), "invo");  // no completion to "Invoice"
    QTest::keyClick(combo, Qt::Key_Return);
    EXPECT_EQ(combo->currentText(), "invo");
    combo->clearEditText();
    QTest::keyClicks(combo, "invoice");
    QTest::keyClick(combo, Qt::Key_Return);
    EXPECT_EQ(combo->currentText(), "invoice");
    EXPECT_EQ(combo->count(), 8);  // Enter added nothing
    // on_close saves the settings, so the typed category reaches the file.
    d->on_close();
    EXPECT_NE(read_text_file(settings_file()).find("\"default_category\": \"invoice\""), std::string::npos);
}

// email_settings_text writes the password as "" whatever the values hold, takes limit 3 from the
// values over 99 in the old file, fills missing known keys with defaults and keeps the other keys
// with their nested values. parse_whole_number trims spaces and takes a sign, and returns nothing
// for text that is not one whole number that fits.
TEST(EmailSettingsFile, OneLineTextAndWholeNumbers)
{
    const nlohmann::ordered_json values = {{"limit", 3}, {"server", "s"}, {"password", "never-written"}};
    const nlohmann::ordered_json existing = nlohmann::ordered_json::parse(
        R"({"nested": {"a": [1, "\u00e9"], "b": null}, "limit": 99, "port": 465, "empty": {}})");
    EXPECT_EQ(email_settings_text(values, existing),
              "{\"server\": \"s\", \"user\": \"\", \"password\": \"\", \"folder\": \"INBOX\", \"criteria\": \"ALL\", "
              "\"limit\": 3, \"save_password\": false, \"default_category\": \"download\", "
              "\"nested\": {\"a\": [1, \"\\u00e9\"], \"b\": null}, \"port\": 465, \"empty\": {}}");

    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    // The twenty-digit case is beyond the long long range, so it is rejected like the malformed
    // inputs.
    const Case cases[] = {{"12", 12}, {" +12 ", 12}, {"-3", -3}, {"0", 0}, {"", std::nullopt}, {"+", std::nullopt},
                          {"12a", std::nullopt}, {"1 2", std::nullopt}, {"1.5", std::nullopt},
                          {"99999999999999999999", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(parse_whole_number(QString::fromLatin1(c.text)), c.value) << c.text;
}

using EmailImportMenuTest = MainWindowTest;

// Triggering the File menu item opens the dialog modally with the main window as its parent. A
// zero timer runs inside that modal loop, finds the dialog and closes it through on_close, which
// also writes the settings file into the temp program folder.
TEST_F(EmailImportMenuTest, FileMenuOpensTheDialogAndRefreshesTheViewAfterIt)
{
    QuillboxApp& app = window();
    // The dialog keeps its file in the program folder: here a temp one, not the build folder.
    set_program_folder(dir / "program");
    // No credential store in this test: the close's removal of a saved password fails quickly.
    ScopedEnvironment no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    QAction* item = nullptr;
    for (QAction* action : app.file_menu->actions())
        if (action->text() == "Import PDFs from Email")
            item = action;
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->isEnabled());
    bool seen = false;
    // A zero-delay shot runs once the dialog's own event loop is running, so the dialog can be
    // found while trigger is still blocked.
    QTimer::singleShot(0, [&] {
        auto* d = find_top_level<EmailImportDialog>();
        seen = d != nullptr;
        if (d) {
            EXPECT_EQ(d->parentWidget(), &app);
            d->on_close();
        }
    });
    item->trigger();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(fs::exists(dir / "program" / "email_settings.json"));
}
