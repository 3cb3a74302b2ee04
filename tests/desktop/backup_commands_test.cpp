/*
 * Covers the desktop backup commands and the backup runner that the scheduler starts. The fixture
 * redirects the program folder and the per-user folder into a temporary folder and makes it the
 * working directory. ScriptedUi records each message box and answers yes/no questions from a
 * queue, and RecordingShell stands in for the window and counts reloads. Backup tests start the
 * command and wait for the worker's box. Schedule tests drive the dialog against a crontab stub.
 * Restore tests build and alter backup sets and check which set is chosen and what is reported.
 * The last tests run the built executable in a temporary HOME with no display.
 */
#include "desktop/app_entry.h"
#include "desktop/app_shell.h"
#include "desktop/backup_commands.h"
#include "store/backup_manager.h"
#include "store/document_db.h"
#include "store/settings_file.h"
#include "store/storage_folders.h"
#include "store/zip_archive.h"
#include "tests/desktop/main_window_fixture.h"
#include "tests/support/crontab_stub.h"

#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <SQLiteCpp/SQLiteCpp.h>

namespace fs = std::filesystem;

namespace {

// The window as the commands see it: boxes go over `host`, and reloads are counted.
class RecordingShell final : public AppShell {
public:
    // Every hook is a no-op except the reload count and the dialog parent, and the PDF handler and
    // view store are null, so commands that reach them would fail visibly.
    explicit RecordingShell(QWidget* host) : m_host(host) {}
    void show_status(const QString&) override {}
    PDFHandler* pdf_handler() override { return nullptr; }
    DocumentDatabase* view_store() override { return nullptr; }
    void refresh_view_tab() override {}
    // Tests read this count to tell whether a restore replaced anything.
    void reload_application() override { ++reloads; }
    QWidget* dialog_parent() override { return m_host; }
    int reloads = 0;

private:
    QWidget* m_host;
};

// A throw-away world for the commands: temp program folder (its backups), per-user folder and
// working directory, and a plain widget as the window.
class BackupCommandsTest : public ::testing::Test {
protected:
    // Only the program folder is created here; the backups folder below it is left for the
    // commands to make.
    void SetUp() override
    {
        set_program_folder(dir / "program");
        set_appdata_base(dir / "appdata");
        fs::create_directories(dir / "program");
    }

    fs::path backups() const { return dir / "program" / "backups"; }

    // Counts descriptor files only, which is one per set; it gives 0 when the backups folder was
    // never made.
    std::size_t descriptor_count() const
    {
        std::size_t count = 0;
        if (fs::exists(backups()))
            for (const auto& entry : fs::directory_iterator(backups()))
                count += entry.path().filename().string().starts_with("backup_info_");
        return count;
    }

    // Each document's file is written under `src` and then added through the store; a later test
    // finds DOC-1's file under appdata/images, which shows the store keeps its own copy of the
    // file.
    void add_document(const std::string& number)
    {
        write_text_file(dir / "src" / (number + ".png"), "png");
        DocumentDatabase db;
        // ASSERT_TRUE inside a void helper returns only from the helper, and the calling test
        // carries on.
        ASSERT_TRUE(db.add_document("D", number, "Other", "2024-01-01", (dir / "src" / (number + ".png")).string()));
    }

    // A full set of the store as it is now, under the time stamp `stamp`; `sql` then changes its database copy.
    void make_set(const std::string& stamp, const std::string& sql = {})
    {
        // A real full backup is made, then renamed to the given stamp, so stamp "S" yields
        // db_backup_S.db, docs_backup_S.zip and backup_info_S.json, and sets can be ordered at
        // will.
        const nlohmann::ordered_json made = BackupManager().create_full_backup();
        // The original descriptor is removed so that only the restamped set is listed.
        fs::remove(backups() / ("backup_info_" + made["timestamp"].get<std::string>() + ".json"));
        const std::string database = "db_backup_" + stamp + ".db";
        const std::string documents = "docs_backup_" + stamp + ".zip";
        fs::rename(backups() / made["database"].get<std::string>(), backups() / database);
        fs::rename(backups() / made["documents"].get<std::string>(), backups() / documents);
        // The SQL runs after the rename, so only this set's database copy is altered and the live
        // store is not.
        if (!sql.empty())
            SQLite::Database(backups() / database, SQLite::OPEN_READWRITE).exec(sql);
        write_json_file_atomically(backups() / ("backup_info_" + stamp + ".json"),
                                   {{"timestamp", stamp}, {"database", database}, {"documents", documents}});
    }

    // Turns a yyyyMMdd_HHmmss stamp into the yyyy-MM-dd HH:mm:ss form that the boxes show, for
    // example time 000000 becomes 00:00:00.
    static QString set_time(const nlohmann::ordered_json& set)
    {
        return QDateTime::fromString(QString::fromStdString(set["timestamp"].get<std::string>()), "yyyyMMdd_HHmmss")
            .toString("yyyy-MM-dd HH:mm:ss");
    }

    // The backup runs on a worker, so its box arrives later; this runs the event loop for up to 20
    // seconds until at least `count` boxes are recorded.
    bool wait_for_boxes(qsizetype count)
    {
        return QTest::qWaitFor([&] { return boxes.boxes.size() >= count; }, 20000);
    }

    TempFolder dir;
    // Relative paths used by the store, such as settings.json, resolve inside the temporary
    // folder.
    ScopedWorkingDirectory cwd{dir.path()};
    ScriptedUi boxes;
    // `host` is declared before `shell`, which keeps a pointer to it, so it is built first and
    // destroyed last.
    QWidget host;
    RecordingShell shell{&host};
};

}  // namespace

TEST_F(BackupCommandsTest, BackupNowShowsItsWindowUntilTheWorkerReportsBack)
{
    add_document("DOC-1");
    // run_backup returns at once with its progress dialog; the QPointer becomes null when the
    // dialog is deleted.
    QPointer<QDialog> progress = backup_commands::run_backup(&host);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->windowTitle(), "Backup in Progress");
    EXPECT_EQ(progress->size(), QSize(300, 100));
    EXPECT_EQ(progress->windowModality(), Qt::ApplicationModal);
    EXPECT_NE(progress->findChild<QLabel*>()->text().indexOf("Creating backup..."), -1);
    QProgressBar* bar = progress->findChild<QProgressBar*>();
    // A maximum of 0 gives a busy bar with no percentage.
    EXPECT_EQ(bar->maximum(), 0);  // indeterminate
    EXPECT_EQ(bar->width(), 250);

    ASSERT_TRUE(wait_for_boxes(1));
    EXPECT_EQ(boxes.boxes[0].kind, "information");
    EXPECT_EQ(boxes.boxes[0].title, "Backup Complete");
    EXPECT_EQ(boxes.boxes[0].text,
              "Backup completed successfully!\n\nThe backup set is in " + QString::fromStdString(backups().string()));
    // The dialog is deleted only after the worker reports back.
    EXPECT_TRUE(QTest::qWaitFor([&] { return progress.isNull(); }, 5000));
    // Exactly one set was written.
    EXPECT_EQ(descriptor_count(), 1u);
}

// The scheduled run exits 1 for such a set: the window must not call it a success either.
TEST_F(BackupCommandsTest, BackupNowWarnsWhichCopyFailed)
{
    add_document("DOC-1");
    // The live database is replaced by text, so copying it fails while the document files still
    // copy.
    write_text_file(dir / "appdata" / "database" / "documents.db", "this is no database, so its copy fails");
    backup_commands::run_backup(&host);
    ASSERT_TRUE(wait_for_boxes(1));
    EXPECT_EQ(boxes.boxes[0].kind, "warning");
    EXPECT_EQ(boxes.boxes[0].title, "Backup Incomplete");
    const QString text = boxes.boxes[0].text;
    EXPECT_TRUE(text.startsWith("The backup set in " + QString::fromStdString(backups().string()) +
                                " is incomplete:\nDatabase backup failed: "))
        << text.toStdString();
    // An incomplete set is named with its reason, and the user is told that restore will skip it.
    EXPECT_TRUE(text.endsWith("\n\nRestore from Backup will not use it.")) << text.toStdString();
}

// Documents of an earlier Storage Directory go into the set; one whose file is gone makes it a set
// that lacks something, which the window must not call a success.
TEST_F(BackupCommandsTest, BackupNowWarnsWhichDocumentFilesTheSetLacks)
{
    add_document("DOC-1");
    nlohmann::ordered_json settings = default_settings();
    // Switching the storage directory after DOC-1 puts the two documents' files in different
    // folders.
    settings["storage_directory"] = "scans";
    write_json_file_atomically(dir / "settings.json", settings);
    add_document("DOC-2");
    const fs::path lost = dir / "appdata" / "images" / "DOC-1.png";
    // Only DOC-1's file is deleted; the message names it alone, so DOC-2's file from the newer
    // folder did go into the set.
    fs::remove(lost);
    backup_commands::run_backup(&host);
    ASSERT_TRUE(wait_for_boxes(1));
    EXPECT_EQ(boxes.boxes[0].kind, "warning");
    EXPECT_EQ(boxes.boxes[0].title, "Backup Incomplete");
    EXPECT_EQ(boxes.boxes[0].text, "The backup set in " + QString::fromStdString(backups().string()) +
                                       " is incomplete; these documents' files are not in it:\n"
                                       "Document file not found: " + QString::fromStdString(lost.string()) +
                                       "\n\nRestore from Backup restores the rest of it.");
}

TEST_F(BackupCommandsTest, BackupNowReportsAFailureAndClosesItsWindow)
{
    write_text_file(dir / "blocked", "");
    // With the program folder being a plain file, the backups folder cannot be created and the
    // worker fails outright.
    set_program_folder(dir / "blocked");  // the backups folder cannot be made below a file
    QPointer<QDialog> progress = backup_commands::run_backup(&host);
    ASSERT_TRUE(wait_for_boxes(1));
    EXPECT_EQ(boxes.boxes[0].kind, "error");
    EXPECT_EQ(boxes.boxes[0].title, "Backup Error");
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Error during backup: ")) << boxes.boxes[0].text.toStdString();
    // On failure the progress dialog is also deleted.
    EXPECT_TRUE(QTest::qWaitFor([&] { return progress.isNull(); }, 5000));
}

TEST_F(BackupCommandsTest, ScheduleRegistersTheEnteredTimeAndOnlyThenSaysSo)
{
    const CrontabStub crontab(dir / "bin");
    // The dialog's entry field is looked up by its object name "backup_time".
    QPointer<QDialog> dialog = backup_commands::open_schedule_dialog(&host);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Schedule Backup");
    EXPECT_EQ(dialog->size(), QSize(300, 150));
    auto* entry = dialog->findChild<QLineEdit*>("backup_time");
    EXPECT_EQ(entry->text(), "02:00");
    EXPECT_EQ(dialog->findChild<QLabel*>()->text(), "Backup Time:");
    QPushButton* save = dialog->findChild<QPushButton*>();
    EXPECT_EQ(save->text(), "Save");

    entry->setText("23:59");
    save->click();
    // The box is checked straight after the click, with no waiting, so scheduling and the
    // confirmation happen during the click; the dialog closes afterwards.
    ASSERT_FALSE(boxes.boxes.isEmpty());
    EXPECT_EQ(boxes.boxes.last().title, "Schedule Set");
    EXPECT_EQ(boxes.boxes.last().text, "Daily backup scheduled for 23:59");
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000));
    // 23:59 is written minute first, "59 23 * * *", after a comment line, and the entry changes
    // into a directory before running.
    EXPECT_NE(crontab.table().find("\n# Quillbox Daily Backup\n59 23 * * * cd '"), std::string::npos) << crontab.table();
}

// The fixture is reused with one time string per case.
class MalformedTime : public BackupCommandsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MalformedTime, IsRefusedAndNothingIsScheduled)
{
    const CrontabStub crontab(dir / "bin");
    QPointer<QDialog> dialog = backup_commands::open_schedule_dialog(&host);
    dialog->findChild<QLineEdit*>("backup_time")->setText(QString::fromUtf8(GetParam()));
    dialog->findChild<QPushButton*>()->click();
    // Exactly one warning box and no crontab table: a refused time never reaches crontab.
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "warning");
    EXPECT_EQ(boxes.boxes[0].title, "Invalid Time");
    EXPECT_FALSE(crontab.has_table());
    // Events are processed so that a pending close would already have happened; the dialog must
    // still be open, so the user can correct the time.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog && dialog->isVisible());
    dialog->close();
}

// Refused entries include one-digit hours or minutes, hour 24, minute 60, letters, a leading
// space, a missing or wrong separator, seconds, a negative hour, non-ASCII characters and an empty
// field; only two-digit forms such as 02:00 and 23:59 are accepted in these tests.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedTime,
                         ::testing::Values("7:5", "ab:cd", "12:60", " 7:05", "24:00", "7:30", "07:5", "0700", "07-00",
                                           "07:00:00", "12:3a", "-1:00", "\xef\xbc\x90\xef\xbc\x97:00", "noon", ""));

TEST_F(BackupCommandsTest, ScheduleFailureShowsTheReasonAndKeepsTheWindow)
{
    // With this stub there is no crontab command on the PATH, so saving the default 02:00 fails.
    const CrontabStub nothing(dir / "empty-bin", /*present=*/false);
    QPointer<QDialog> dialog = backup_commands::open_schedule_dialog(&host);
    dialog->findChild<QPushButton*>()->click();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "error");
    EXPECT_EQ(boxes.boxes[0].title, "Error");
    EXPECT_EQ(boxes.boxes[0].text, "Could not schedule daily backup: the crontab command was not found on the PATH");
    QCoreApplication::processEvents();
    // A failed schedule also keeps the dialog open.
    EXPECT_TRUE(dialog && dialog->isVisible());
    dialog->close();
}

TEST_F(BackupCommandsTest, RestoreAsksFirstAndRestoresTheNewestSet)
{
    add_document("DOC-1");
    const QString made = set_time(BackupManager().create_full_backup());
    // DOC-2 exists only after the set was made, so its presence shows whether a restore happened.
    add_document("DOC-2");

    // Answering No cancels: the one question box is the only box, DOC-2 remains and nothing is
    // reloaded.
    boxes.yes_no_answers.enqueue(false);
    backup_commands::restore_from_backup(shell);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "question");
    EXPECT_EQ(boxes.boxes[0].title, "Restore from Backup");
    EXPECT_EQ(boxes.boxes[0].text, "This will restore documents and settings from the most recent backup.\n\n"
                                   "Backup set: " + made + "\n\n"
                                   "Any changes made since the backup will be lost. Continue?");
    EXPECT_TRUE(DocumentDatabase().get_document_by_control_number("DOC-2"));

    EXPECT_EQ(shell.reloads, 0);

    boxes.yes_no_answers.enqueue(true);
    backup_commands::restore_from_backup(shell);
    // Answering Yes adds a second question box and then the completion box, which is why there are
    // 3 in total.
    ASSERT_EQ(boxes.boxes.size(), 3);
    EXPECT_EQ(boxes.boxes[2].title, "Restore Complete");
    EXPECT_EQ(boxes.boxes[2].text, "Restore completed successfully.\n\nBackup set: " + made);
    // One reload after a successful restore, and DOC-2 is gone because the store now matches the
    // set.
    EXPECT_EQ(shell.reloads, 1);
    EXPECT_FALSE(DocumentDatabase().get_document_by_control_number("DOC-2"));
}

// Nothing to restore: said at once, without asking first.
TEST_F(BackupCommandsTest, RestoreSaysWhenThereIsNothingOrItFailed)
{
    // With no descriptors, an information box is shown and no question is asked.
    backup_commands::restore_from_backup(shell);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "information");
    EXPECT_EQ(boxes.boxes[0].title, "Restore from Backup");
    EXPECT_EQ(boxes.boxes[0].text, "No backup sets were found.");

    // This descriptor names a database file that does not exist and a null documents entry, so its
    // set cannot be restored.
    nlohmann::ordered_json descriptor = {{"timestamp", "20240101_000000"}, {"database", "db_backup_gone.db"},
                                         {"documents", nullptr}};
    write_json_file_atomically(backups() / "backup_info_20240101_000000.json", descriptor);
    backup_commands::restore_from_backup(shell);
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].kind, "error");
    EXPECT_EQ(boxes.boxes[1].title, "Restore from Backup");
    // When no set is usable, an error box lists each set's time and reason, and no question is
    // asked.
    EXPECT_EQ(boxes.boxes[1].text,
              "No backup set can be restored:\n2024-01-01 00:00:00: Database backup file not found");
    EXPECT_EQ(shell.reloads, 0) << "nothing was replaced";
}

// One set the check refuses must not keep an older good one from being restored; the user is told which
// set is restored and which were passed over.
TEST_F(BackupCommandsTest, RestorePassesOverNewerSetsTheCheckRefuses)
{
    add_document("DOC-1");
    make_set("20240101_000000");
    add_document("DOC-2");
    // The newer set's database copy gains an index the store does not create, which the
    // pre-restore check refuses.
    make_set("20240201_000000", "CREATE INDEX u ON documents((1))");
    add_document("DOC-3");
    const QString refused = "2024-02-01 00:00:00: Error restoring backup: the database copy "
                            "db_backup_20240201_000000.db was refused: it holds an index the store does not make (u); "
                            "nothing was restored";

    boxes.yes_no_answers.enqueue(true);
    backup_commands::restore_from_backup(shell);
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[0].kind, "question");
    // The question names the older set that will be restored and lists each newer refused set with
    // its reason, before warning about lost changes.
    EXPECT_EQ(boxes.boxes[0].text, "This will restore documents and settings from the most recent backup.\n\n"
                                   "Backup set: 2024-01-01 00:00:00\n\n"
                                   "Newer sets that cannot be restored:\n" + refused + "\n\n"
                                   "Any changes made since the backup will be lost. Continue?");
    EXPECT_EQ(boxes.boxes[1].title, "Restore Complete");
    EXPECT_EQ(boxes.boxes[1].text, "Restore completed successfully.\n\nBackup set: 2024-01-01 00:00:00");
    DocumentDatabase db;
    // Only DOC-1 was in the older set; DOC-2 was in the refused set and DOC-3 came after both.
    EXPECT_TRUE(db.get_document_by_control_number("DOC-1"));
    EXPECT_FALSE(db.get_document_by_control_number("DOC-2"));
    EXPECT_FALSE(db.get_document_by_control_number("DOC-3"));
    EXPECT_EQ(shell.reloads, 1);

    // Every set refused: nothing is asked and nothing changes.
    SQLite::Database(backups() / "db_backup_20240101_000000.db", SQLite::OPEN_READWRITE)
        .exec("CREATE TRIGGER t AFTER INSERT ON documents BEGIN DELETE FROM documents; END");
    add_document("DOC-4");
    backup_commands::restore_from_backup(shell);
    ASSERT_EQ(boxes.boxes.size(), 3);
    EXPECT_EQ(boxes.boxes[2].kind, "error");
    // Refused sets are listed newest first.
    EXPECT_EQ(boxes.boxes[2].text, "No backup set can be restored:\n" + refused +
                                       "\n2024-01-01 00:00:00: Error restoring backup: the database copy "
                                       "db_backup_20240101_000000.db was refused: it holds a trigger the store does "
                                       "not make (t); nothing was restored");
    // Nothing was replaced: DOC-4 is still there and the reload count has not moved from 1.
    EXPECT_TRUE(DocumentDatabase().get_document_by_control_number("DOC-4"));
    EXPECT_EQ(shell.reloads, 1);
}

// Files a set names for a folder this store never used are not put back, and the window says so.
TEST_F(BackupCommandsTest, RestoreWarnsOfFilesItDidNotPutBack)
{
    add_document("DOC-1");
    make_set("20240101_000000");
    {
        // The set's archive is rewritten to hold the real image plus a file under a
        // storage_folders/1/ entry.
        ZipWriter archive(backups() / "docs_backup_20240101_000000.zip");
        archive.add_file(dir / "appdata" / "images" / "DOC-1.png", "images/DOC-1.png");
        archive.add_file(dir / "src" / "DOC-1.png", "storage_folders/1/planted.png");
        archive.close();
    }
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    nlohmann::ordered_json descriptor =
        nlohmann::ordered_json::parse(read_text_file(backups() / "backup_info_20240101_000000.json"));
    // The descriptor maps that entry prefix to a folder the store never used.
    descriptor["folders"] = {{{"entries", "storage_folders/1/"}, {"folder", elsewhere.string()}}};
    write_json_file_atomically(backups() / "backup_info_20240101_000000.json", descriptor);

    boxes.yes_no_answers.enqueue(true);
    backup_commands::restore_from_backup(shell);
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].kind, "warning");
    EXPECT_EQ(boxes.boxes[1].title, "Restore Complete");
    // The message names the folder in its canonical form, so the expected text is built the same
    // way.
    const QString folder = QString::fromStdString(canonical_folder(elsewhere).string());
    EXPECT_EQ(boxes.boxes[1].text, "Restore completed, but some documents' files were not put back:\n"
                                   "Not restored: 1 file of " + folder +
                                       ", which is not a folder the store uses\n\nBackup set: 2024-01-01 00:00:00");
    // The planted file was not written, yet the rest was restored and the window reloaded.
    EXPECT_FALSE(fs::exists(elsewhere / "planted.png"));
    EXPECT_EQ(shell.reloads, 1);
}

// The database is put back, then the archive is missing: the tabs must not go on listing rows that
// are no longer there.
TEST_F(BackupCommandsTest, RestoreThatFailsAfterTheDatabaseReloadsTheTabs)
{
    add_document("DOC-1");
    const nlohmann::ordered_json set = BackupManager().create_full_backup();
    add_document("DOC-2");
    // The archive is deleted, so the restore fails after the database has already been replaced.
    fs::remove(backups() / set["documents"].get<std::string>());

    boxes.yes_no_answers.enqueue(true);
    backup_commands::restore_from_backup(shell);
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].kind, "error");
    EXPECT_EQ(boxes.boxes[1].text, "Documents backup file not found\n\nBackup set: " + set_time(set));
    // The database was still put back, which is why DOC-2 is gone and a reload was needed.
    EXPECT_FALSE(DocumentDatabase().get_document_by_control_number("DOC-2"));
    EXPECT_EQ(shell.reloads, 1);
}

// The window's menu reaches the commands, and a restore ends with the window reloaded.
TEST_F(MainWindowTest, BackupMenuItemsReachTheirCommands)
{
    // This fixture's folder is set as the program folder so that Backup Now has somewhere to
    // write.
    set_program_folder(dir / "program");
    QuillboxApp& app = window();
    // Finds a File menu action by its text and returns null if there is none.
    auto item = [&](const QString& text) {
        for (QAction* action : app.file_menu->actions())
            if (action->text() == text)
                return action;
        return static_cast<QAction*>(nullptr);
    };
    item("Backup Now")->trigger();
    // Backup Now runs on a worker, so the test waits for its box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.boxes.isEmpty(); }, 20000));
    EXPECT_EQ(boxes.boxes[0].title, "Backup Complete");

    item("Schedule Daily Backup")->trigger();
    // Opening the schedule dialog shows no box; the test finds the dialog by its object name as a
    // child of the window.
    auto* schedule = app.findChild<QDialog*>("schedule_backup");
    ASSERT_NE(schedule, nullptr);
    schedule->close();

    boxes.yes_no_answers.enqueue(true);
    item("Restore from Backup")->trigger();
    // Boxes 1 and 2 are the restore's question and its completion.
    ASSERT_EQ(boxes.boxes.size(), 3);
    EXPECT_EQ(boxes.boxes[2].title, "Restore Complete");
    // The status text shows that the restore ended with the window reloaded.
    EXPECT_EQ(app.status_text->text(), "Application reloaded after restore");
}

// ---- The scheduled runner as the scheduler starts it: the real executable, no display.

TEST(BackupRunner, CommandLineChoosesTheRunnerWithItsFolderAndRetention)
{
    // --run-backup selects the runner; the folder is kept as given, including its space.
    const EntryMode mode = parse_command_line({"--run-backup", "--backup-dir", "/b k", "--retention-days", "7"});
    EXPECT_TRUE(mode.run_backup);
    EXPECT_FALSE(mode.run_web_server);
    EXPECT_EQ(mode.backup_dir, fs::path("/b k"));
    EXPECT_EQ(mode.retention_days, 7);
    // Without --backup-dir the folder is empty, and a negative retention gives 30.
    const EntryMode plain = parse_command_line({"--run-backup", "--retention-days", "-3"});
    EXPECT_EQ(plain.backup_dir, std::nullopt);
    EXPECT_EQ(plain.retention_days, 30);
    // --backup-dir alone does not select the runner.
    EXPECT_FALSE(parse_command_line({"--backup-dir", "x"}).run_backup);
}

namespace {

// The executable as the scheduler starts it, with `home` as HOME, in `work`, without a display: its
// exit code, output and error output.
std::tuple<int, QString, QString> run_program(const fs::path& home, const fs::path& work, const QStringList& arguments)
{
    QProcess runner;
    // Starting from the current environment, HOME is replaced and the display variables are
    // removed, so the runner must work without a display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    runner.setProcessEnvironment(env);
    runner.setWorkingDirectory(QString::fromStdString(work.string()));
    // The executable is found in the folder given by the build-time macro QUILLBOX_PROGRAM_DIR.
    runner.start(QString::fromStdString((fs::path(QUILLBOX_PROGRAM_DIR) / "quillbox").string()), arguments);
    // A timeout is recorded as a failure, but the function still returns whatever code and output
    // there are.
    EXPECT_TRUE(runner.waitForFinished(60000));
    return std::tuple{runner.exitCode(), QString::fromLocal8Bit(runner.readAllStandardOutput()),
                      QString::fromLocal8Bit(runner.readAllStandardError())};
}

}  // namespace

TEST(BackupRunner, RunsEndToEndInATemporaryHome)
{
    TempFolder dir;
    const fs::path home = dir / "home";
    const fs::path sets = dir / "sets";
    fs::create_directories(dir / "work");
    // The per-user store under HOME gets one image and a minimal documents table.
    write_text_file(home / ".quillbox" / "images" / "a.png", "a");
    fs::create_directories(home / ".quillbox" / "database");
    {
        SQLite::Database db((home / ".quillbox" / "database" / "documents.db").string(),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT)");
    }
    // Untouched for weeks: the run's own clean-up must not take the copy it has just made.
    ASSERT_EQ(QProcess::execute("touch", {"-d", "40 days ago",
                                          QString::fromStdString((home / ".quillbox/database/documents.db").string())}),
              0);

    // Both runs share the same HOME and working folder.
    auto run = [&](const QStringList& arguments) { return run_program(home, dir / "work", arguments); };

    const auto [code, out, err] =
        run({"--run-backup", "--backup-dir", QString::fromStdString(sets.string()), "--retention-days", "30"});
    // On failure the error output is shown, since the runner writes its log there.
    EXPECT_EQ(code, 0) << err.toStdString();
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    // Standard output has exactly two non-empty lines: the start line and the JSON summary of the
    // set.
    ASSERT_EQ(lines.size(), 2) << out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("Starting backup at "));
    EXPECT_TRUE(lines[1].startsWith("Backup completed: {\"timestamp\":\""));
    EXPECT_TRUE(err.contains(" - INFO - Full backup completed at ")) << err.toStdString();
    std::vector<std::string> kinds;
    // The first five letters tell the descriptor, database and documents files apart; sorting
    // makes the order fixed, and exactly three files show that the clean-up removed nothing from
    // the new set.
    for (const auto& entry : fs::directory_iterator(sets))
        kinds.push_back(entry.path().filename().string().substr(0, 5));
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"backu", "db_ba", "docs_"}));

    write_text_file(dir / "file", "");
    // A backup folder below a plain file cannot be created, so the run must exit non-zero and
    // report why on error output.
    const auto [failed, ignored, reason] =
        run({"--run-backup", "--backup-dir", QString::fromStdString((dir / "file" / "sets").string())});
    EXPECT_NE(failed, 0);
    EXPECT_TRUE(reason.contains("Backup failed: ")) << reason.toStdString();
}

// A document whose file is gone: the run names it, exits non-zero and never says it completed.
TEST(BackupRunner, ASetLackingADocumentsFileFailsTheRun)
{
    TempFolder dir;
    const fs::path home = dir / "home";
    const fs::path gone = home / ".quillbox" / "images" / "DOC-1.png";
    fs::create_directories(dir / "work");
    write_text_file(home / ".quillbox" / "images" / "DOC-2.png", "kept");
    fs::create_directories(home / ".quillbox" / "database");
    {
        SQLite::Database db((home / ".quillbox" / "database" / "documents.db").string(),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The full documents table, so that the runner can read each row's file path.
        db.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, control_number TEXT UNIQUE NOT "
                "NULL, category TEXT NOT NULL, date TEXT NOT NULL, file_path TEXT NOT NULL, created_at TEXT NOT NULL)");
        // One row per file, with the file's stem as its control number; DOC-1's file was never
        // created.
        for (const fs::path& file : {gone, home / ".quillbox" / "images" / "DOC-2.png"})
            db.exec("INSERT INTO documents (name, control_number, category, date, file_path, created_at) "
                    "VALUES ('D', '" + file.stem().string() + "', 'Other', '2024-01-01', '" + file.string() +
                    "', 'x')");
    }
    const QString sets = QString::fromStdString((dir / "sets").string());
    const auto [code, out, err] = run_program(home, dir / "work", {"--run-backup", "--backup-dir", sets});
    // Exit code 1 marks an incomplete set, and stdout never claims completion.
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(out.contains("Backup completed")) << out.toStdString();
    EXPECT_TRUE(err.contains("Backup incomplete: Document file not found: " + QString::fromStdString(gone.string()) +
                             "\n"))
        << err.toStdString();
}
