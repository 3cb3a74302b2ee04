/*
 * Checks the window built by the MainWindowTest fixture: its first state, the server indicator and
 * status line, the menus and the command behind each item, the account commands, the web page and
 * log openers, the about box, exit versus close, and the OCR path from settings.json. Boxes and
 * opened addresses go to the scripted UI and are checked from its records. Modal dialogs are
 * closed from timers so that triggers return.
 */
#include "accounts/rosterbook/rosterbook.h"
#include "desktop/settings_dialog.h"
#include "desktop/engine/capture/tesseract_path.h"
#include "tests/desktop/main_window_fixture.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

namespace {
// Separators are recorded as enabled, so the expected tables mark them true whatever their action
// state.
struct MenuLine {
    QString text;  // empty: separator
    bool enabled;
    bool operator==(const MenuLine&) const = default;
};

// One entry per action in menu order, separators included, so the order and the gaps are compared
// as well as the texts.
std::vector<MenuLine> lines_of(QMenu* menu)
{
    std::vector<MenuLine> lines;
    for (QAction* action : menu->actions())
        lines.push_back({action->isSeparator() ? QString() : action->text(), action->isSeparator() || action->isEnabled()});
    return lines;
}

// Makes failing menu comparisons print the texts and mark disabled items.
void PrintTo(const MenuLine& line, std::ostream* out)
{
    *out << '"' << line.text.toStdString() << '"' << (line.enabled ? "" : " (disabled)");
}
}  // namespace

// With the web server off in the fixture's options, the window starts stopped: red dots, no child
// process, default port 8080, fixed geometry and three tabs.
TEST_F(MainWindowTest, StartsStoppedWithRedDotsAndTheThreeTabs)
{
    QuillboxApp& app = window();
    EXPECT_EQ(app.windowTitle(), "Quillbox | Web: OFF");
    EXPECT_EQ(app.top_status_text->text(), "Server: stopped");
    EXPECT_EQ(app.status_text->text(), "Server: stopped");
    EXPECT_EQ(app.top_status_indicator->fill(), QColor("red"));
    EXPECT_EQ(app.status_indicator->fill(), QColor("red"));
    EXPECT_EQ(app.web_server_port, 8080);
    EXPECT_EQ(app.web_server_process, nullptr);
    EXPECT_EQ(app.size(), QSize(900, 700));
    EXPECT_EQ(app.pos(), QPoint(0, 0));
    EXPECT_EQ(app.minimumSize(), QSize(600, 500));
    ASSERT_EQ(app.notebook->count(), 3);
    EXPECT_EQ(app.notebook->tabText(0), "Scan Documents");
    EXPECT_EQ(app.notebook->tabText(1), "View Documents");
    EXPECT_EQ(app.notebook->tabText(2), "Search Documents");
    EXPECT_FALSE(app.windowIcon().isNull());
}

// One indicator state: the running flag and port given, and the title, server text and dot colour
// expected.
struct IndicatorCase {
    const char* name;
    bool running;
    std::optional<int> port;
    const char* title;
    const char* server_text;
    const char* dot;
};
// Prints only the case name in failure messages.
void PrintTo(const IndicatorCase& c, std::ostream* out) { *out << c.name; }


class ServerIndicator : public MainWindowTest, public ::testing::WithParamInterface<IndicatorCase> {};

// The indicator sets the title, the top server text and both dots, but leaves a status line that
// already holds a message.
TEST_P(ServerIndicator, SetsTitleDotsAndOnlyServerLines)
{
    const IndicatorCase& c = GetParam();
    QuillboxApp& app = window();
    app.show_status("Web server running on http://127.0.0.1:9090");
    // Set twice: the title suffix is replaced, not appended again.
    app.update_server_indicator(!c.running, 1234);
    app.update_server_indicator(c.running, c.port);
    EXPECT_EQ(app.windowTitle(), c.title);
    EXPECT_EQ(app.top_status_text->text(), c.server_text);
    EXPECT_EQ(app.status_text->text(), "Web server running on http://127.0.0.1:9090");
    EXPECT_EQ(app.top_status_indicator->fill(), QColor(c.dot));
    EXPECT_EQ(app.status_indicator->fill(), QColor(c.dot));
}

INSTANTIATE_TEST_SUITE_P(
    States, ServerIndicator,
    ::testing::Values(
        IndicatorCase{"RunningOn9090", true, 9090, "Quillbox | Web: ON (9090)", "Server: running on 9090", "green"},
        IndicatorCase{"RunningNoPort", true, std::nullopt, "Quillbox | Web: ON", "Server: running", "green"},
        IndicatorCase{"StoppedIgnoresPort", false, 8080, "Quillbox | Web: OFF", "Server: stopped", "red"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message in the status line survives an indicator update; once it is emptied, the indicator
// writes its own server line there.
TEST_F(MainWindowTest, StatusLineBeforeAndAfter)
{
    QuillboxApp& app = window();
    app.show_status("Saved");
    EXPECT_EQ(app.status_text->text(), "Saved");
    app.update_server_indicator(true, 8080);
    EXPECT_EQ(app.status_text->text(), "Saved");
    app.show_status("");
    app.update_server_indicator(true, 8080);
    EXPECT_EQ(app.status_text->text(), "Server: running on 8080");
}

// Three menus in a fixed order with separators where shown; none can be torn off and no item has a
// keyboard shortcut.
TEST_F(MainWindowTest, MenusHoldTheItemsInOrderWithoutAccelerators)
{
    QuillboxApp& app = window();
    QStringList titles;
    for (QAction* action : app.menuBar()->actions())
        titles << action->text();
    EXPECT_EQ(titles, QStringList({"File", "Account", "Help"}));

    const std::vector<MenuLine> file = {
        {"Import Document", true}, {"Import PDF", true}, {"Import PDFs from Email", true},
        {"Export Selected Documents", true}, {"", true}, {"Manage Categories", true}, {"Settings", true},
        {"", true}, {"Backup Now", true}, {"Schedule Daily Backup", true}, {"Restore from Backup", true},
        {"Open Web Interface", true}, {"", true}, {"Exit", true}};
    const std::vector<MenuLine> account = {
        {"Register", true}, {"Login", true}, {"Logout", true}, {"Verification Status", true}};
    const std::vector<MenuLine> help = {
        {"Usage Disclaimer", true}, {"Storage Demo", true}, {"Open Web Interface", true},
        {"Open Web Server Log", true}, {"Web Interface Instructions", true}, {"About Quillbox", true}};
    EXPECT_EQ(lines_of(app.file_menu), file);
    EXPECT_EQ(lines_of(app.account_menu), account);
    EXPECT_EQ(lines_of(app.help_menu), help);
    for (QMenu* menu : {app.file_menu, app.account_menu, app.help_menu}) {
        EXPECT_FALSE(menu->isTearOffEnabled());
        for (QAction* action : menu->actions())
            EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
    }
}

// Each enabled item reaches its own command (a swapped row in the menu table shows here).
TEST_F(MainWindowTest, MenuItemsTriggerTheirCommands)
{
    QuillboxApp& app = window();
    auto item = [](QMenu* menu, const QString& text) {
        for (QAction* action : menu->actions())
            if (action->text() == text)
                return action;
        return static_cast<QAction*>(nullptr);
    };
    QString seen_title;
    // Every 10 ms the timer rejects whatever modal dialog is active and keeps its title, so each
    // blocking trigger returns and shows which dialog it opened.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            seen_title = dialog->windowTitle();
            dialog->reject();
        }
    });
    closer.start(10);
    item(app.file_menu, "Settings")->trigger();
    EXPECT_EQ(seen_title, "Quillbox Settings");
    item(app.help_menu, "Usage Disclaimer")->trigger();
    EXPECT_EQ(seen_title, "Usage Disclaimer");
    closer.stop();

    // Instructions and the log give the two boxes; both "Open Web Interface" items open the upload
    // page on the default port.
    item(app.help_menu, "Web Interface Instructions")->trigger();
    item(app.file_menu, "Open Web Interface")->trigger();
    item(app.help_menu, "Open Web Interface")->trigger();
    item(app.help_menu, "Open Web Server Log")->trigger();
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[0].title, "Web Interface");
    EXPECT_EQ(boxes.boxes[1].title, "Log Not Found");
    EXPECT_EQ(boxes.opened, QList<QUrl>({QUrl("http://127.0.0.1:8080/upload"), QUrl("http://127.0.0.1:8080/upload")}));
    item(app.help_menu, "About Quillbox")->trigger();
    // The about dialog is found by its object name after trigger returns, since it does not block.
    EXPECT_NE(app.findChild<QDialog*>("about_dialog"), nullptr);
}

// The Account items reach the account commands, which work on the window's own store and keep who is
// logged in on the window.
TEST_F(MainWindowTest, AccountItemsWorkOnTheWindowsOwnAccountStore)
{
    // Creating a user writes rosterbook.json under the fixture's accounts folder. Logout with
    // nobody logged in shows a box. Login sets current_user and the status line, and Logout clears
    // both.
    QuillboxApp& app = window();
    auto item = [&](const QString& text) {
        for (QAction* action : app.account_menu->actions())
            if (action->text() == text)
                return action;
        return static_cast<QAction*>(nullptr);
    };
    ASSERT_TRUE(app.user_db->create_user("ada@example.org", "Ada", "password1").ok);
    EXPECT_TRUE(std::filesystem::exists(dir / "accounts" / "data" / "rosterbook.json"));
    EXPECT_FALSE(app.current_user);

    item("Logout")->trigger();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Logout");

    item("Login")->trigger();
    // Login returns without blocking, so its modal dialog can be filled in and its Login button
    // clicked afterwards.
    auto* login = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->windowTitle(), "Login");
    const QList<QLineEdit*> fields = login->findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 2);
    fields[0]->setText("ada@example.org");
    fields[1]->setText("password1");
    for (QPushButton* button : login->findChildren<QPushButton*>())
        if (button->text() == "Login")
            button->click();
    EXPECT_EQ(app.current_user, QString("ada@example.org"));
    EXPECT_EQ(app.status_text->text(), "Logged in as ada@example.org");

    // Register waits for its window; closing it ends the wait and logs nobody else in.
    QString seen_title;
    // Register blocks in its own dialog; the zero timer runs inside that loop, keeps the title and
    // closes the dialog without registering.
    QTimer::singleShot(0, &app, [&] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            seen_title = dialog->windowTitle();
            dialog->close();
        }
    });
    item("Register")->trigger();
    EXPECT_EQ(seen_title, "Quillbox Registration");
    EXPECT_EQ(app.current_user, QString("ada@example.org"));
    item("Logout")->trigger();
    EXPECT_FALSE(app.current_user);
    EXPECT_EQ(app.status_text->text(), "Logged out ada@example.org");
}

// open_web_interface uses web_server_port (9090 here), while the instructions always name port
// 8080. A failing opener shows an error box.
TEST_F(MainWindowTest, WebInterfaceOpensTheChildPortButInstructionsName8080)
{
    QuillboxApp& app = window();
    app.web_server_port = 9090;
    app.open_web_interface();
    ASSERT_EQ(boxes.opened.size(), 1);
    EXPECT_EQ(boxes.opened[0], QUrl("http://127.0.0.1:9090/upload"));
    EXPECT_EQ(app.status_text->text(), "Opening web interface...");

    boxes.open_succeeds = false;
    app.open_web_interface();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Error");
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Could not open web interface: "));

    app.show_web_instructions();
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].title, "Web Interface");
    EXPECT_EQ(boxes.boxes[1].text,
              "To access the web interface, open your browser and go to:\n\nhttp://127.0.0.1:8080");
}

// No log folder gives "Log Not Found" and opens nothing. A folder alone is opened as a folder.
// Once web_server.log exists, the file is opened and recorded under addresses, not opened. A
// failing opener gives an error box.
TEST_F(MainWindowTest, ServerLogOpensTheFileElseTheFolderElseSaysNotFound)
{
    QuillboxApp& app = window();
    const auto folder = dir / "appdata" / "logs";
    const QString folder_text = QString::fromStdString(folder.string());

    app.open_server_log();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Log Not Found");
    EXPECT_EQ(boxes.boxes[0].text,
              "Log path not found yet:\n" + folder_text + "\n\nStart the web server first, then try again.");
    EXPECT_TRUE(boxes.opened.isEmpty());

    std::filesystem::create_directories(folder);
    app.open_server_log();
    ASSERT_EQ(boxes.opened.size(), 1);
    EXPECT_EQ(boxes.opened[0], QUrl::fromLocalFile(folder_text));
    EXPECT_EQ(app.status_text->text(), "Opened: " + folder_text);

    write_text_file(folder / "web_server.log", "started\n");
    app.open_server_log();
    ASSERT_EQ(boxes.opened.size(), 1);
    ASSERT_EQ(boxes.addresses.size(), 1);
    EXPECT_EQ(boxes.addresses[0], QUrl::fromLocalFile(folder_text + "/web_server.log"));
    EXPECT_EQ(app.status_text->text(), "Opened: " + folder_text + "/web_server.log");

    boxes.open_succeeds = false;
    app.open_server_log();
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].title, "Error");
    EXPECT_TRUE(boxes.boxes[1].text.startsWith("Could not open server log: "));
}

// What reaches the system's opener: the log's file:/// address, not a bare path.
TEST_F(MainWindowTest, ServerLogReachesTheOpenerAsAFileAddress)
{
    QuillboxApp& app = window();
    const auto folder = dir / "appdata" / "logs";
    std::filesystem::create_directories(folder);
    write_text_file(folder / "web_server.log", "started\n");
    const auto recorded = dir / "opened.txt";
    const auto script = dir / "bin" / "xdg-open";
    write_text_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + recorded.string() + ".part' && mv '" +
                                recorded.string() + ".part' '" + recorded.string() + "'\n");
    // owner_all makes the script executable, so it can be found and run through PATH.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    // Without the scripted UI the open goes to the system opener; the scripted UI and PATH are
    // restored at once.
    set_ui(nullptr);
    app.open_server_log();
    set_ui(&boxes);
    ::setenv("PATH", old_path.c_str(), 1);

    // The opener runs on its own, so the test waits up to five seconds for the record.
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(recorded), 5000);
    const std::string expected = QUrl::fromLocalFile(QString::fromStdString((folder / "web_server.log").string()))
                                     .toString(QUrl::FullyEncoded)
                                     .toStdString();
    EXPECT_TRUE(expected.starts_with("file:///"));
    EXPECT_EQ(read_text_file(recorded), expected + "\n");
}

// show_about returns at once with an application-modal dialog of fixed size, one picture and three
// text labels. Its button ends in a deferred delete, so the guard is null once those posted events
// have run.
TEST_F(MainWindowTest, AboutBoxShowsLogoNameVersionAndClosesWithoutBlocking)
{
    QuillboxApp& app = window();
    app.show_about();  // returns at once
    QDialog* about = app.findChild<QDialog*>("about_dialog");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "About Quillbox");
    EXPECT_EQ(about->size(), QSize(400, 300));
    EXPECT_EQ(about->windowModality(), Qt::ApplicationModal);
    QStringList texts;
    int pictures = 0;
    for (QLabel* label : about->findChildren<QLabel*>()) {
        if (!label->pixmap().isNull())
            ++pictures;
        else
            texts << label->text();
    }
    EXPECT_EQ(pictures, 1);
    EXPECT_EQ(texts, QStringList({"Quillbox", "Version 1.0",
                                  "A document management system for scanning, organizing,\n"
                                  "and searching your documents."}));
    QPointer<QDialog> guard(about);
    about->findChild<QPushButton*>()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

// exit_application ends the event loop with code 0 but leaves the window shown. The guard timer
// would end the loop with 99 after five seconds, so a hang fails instead of blocking.
TEST_F(MainWindowTest, ExitLeavesTheEventLoopWithoutClosingTheWindow)
{
    QuillboxApp& app = window();
    app.show();
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(5000);
    QTimer::singleShot(0, &app, &QuillboxApp::exit_application);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(app.isVisible());
}

// The close box hides the window and ends the loop with code 0; the same guard catches a hang.
TEST_F(MainWindowTest, CloseBoxClosesTheWindowAndEndsTheLoop)
{
    QuillboxApp& app = window();
    app.show();
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(5000);
    QTimer::singleShot(0, &app, [&app] { app.close(); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(app.isVisible());
}

// Without a tesseract_cmd in settings.json nothing about it is logged. A configured path that does
// not exist is only warned about and "tesseract" stays. A path that exists is taken and logged.
// The fixture's destructor restores the global command afterwards.
TEST_F(MainWindowTest, TesseractPathIsTakenWhenItExistsAndOnlyWarnedAboutOtherwise)
{
    ::testing::internal::CaptureStderr();
    // Built before settings.json exists, so the log should not mention tesseract at all.
    QuillboxApp defaults(AppStartOptions{false, false, {}, {}, 1, 1, 1, dir / "accounts"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("tesseract"), std::string::npos);

    write_text_file(settings_file(), R"({"tesseract_cmd": "/no/such/tesseract"})");
    ::testing::internal::CaptureStderr();
    // window() builds the window only now, after the settings file is written, so it reads the
    // missing path.
    EXPECT_EQ(window().windowTitle(), "Quillbox | Web: OFF");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  " - WARNING - Configured tesseract_cmd not found: /no/such/tesseract"),
              std::string::npos);
    EXPECT_EQ(tesseract_cmd(), "tesseract");

    const auto program = dir / "bin" / "tesseract";
    // An empty file is enough here, since the path only needs to exist to be taken.
    write_text_file(program, "");
    write_text_file(settings_file(), R"({"tesseract_cmd": ")" + program.string() + R"("})");
    ::testing::internal::CaptureStderr();
    QuillboxApp second(AppStartOptions{false, false, {}, {}, 1, 1, 1, dir / "accounts"});
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(" - INFO - Tesseract path set to: " + program.string()),
              std::string::npos);
    EXPECT_EQ(tesseract_cmd(), QString::fromStdString(program.string()));
}
