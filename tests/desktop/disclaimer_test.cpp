/*
 * Tests the disclaimer dialog: the layout of its text, the outcome its callback receives, its
 * centring, and the start-up flow that reads settings.json. DisclaimerScript answers each dialog
 * from a repeating timer that runs inside the dialog's own loop. run_startup_flow calls
 * show_startup_disclaimer from inside QApplication::exec, so a decline's request to end the loop
 * shows up as the returned exit code. The parameterised cases cover which settings files show the
 * dialog and what an accept writes back. Other tests cover a decline at start-up, a failed write,
 * and the Help menu entry, which only shows the notice.
 */
#include "desktop/disclaimer_dialog.h"
#include "store/settings_file.h"
#include "tests/desktop/main_window_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QEventLoop>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>

namespace {
// Answers the next disclaimer from inside its own event loop; lives as long as the test.
class DisclaimerScript {
public:
    // Accept clicks the dialog's last push button, Decline calls decline(), and CloseBox closes
    // the window as its close box would.
    enum class Press { Accept, Decline, CloseBox };

    // The timer repeats every 10 ms for the script's whole life, so it answers each disclaimer
    // that opens while the test runs.
    DisclaimerScript(bool tick, Press press) : m_tick(tick), m_press(press)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
        m_timer.start(10);
    }

    int shown = 0;
    bool declined = false;
    bool had_checkbox = false;
    bool stayed_open = false;  // visible again after pressing Accept

private:
    // On a tick with no disclaimer open it does nothing and waits for the next tick.
    void answer()
    {
        auto* dialog = find_top_level<DisclaimerDialog>();
        if (!dialog)
            return;
        // The QPointer turns null once the dialog pressed before is destroyed, so a match means
        // that same dialog is still open after the press.
        if (m_pressed_on == dialog) {  // pressed Accept and the window stayed: decline now
            stayed_open = true;
            declined = true;
            dialog->decline();
            return;
        }
        // Counts each dialog the script answered. The re-decline above does not add to it.
        ++shown;
        had_checkbox = dialog->checkbox != nullptr;
        if (m_tick && dialog->checkbox)
            dialog->checkbox->setChecked(true);
        m_pressed_on = dialog;
        switch (m_press) {
        case Press::Accept: dialog->findChildren<QPushButton*>().last()->click(); break;
        case Press::Decline: declined = true; dialog->decline(); break;
        case Press::CloseBox: declined = true; dialog->close(); break;
        }
    }

    bool m_tick;
    Press m_press;
    QTimer m_timer;
    QPointer<DisclaimerDialog> m_pressed_on;
};

// Runs the start-up flow inside the application's event loop and returns that loop's exit code:
// -1 when the flow returned without a decline, 99 when the loop did not end.
int run_startup_flow(QuillboxApp& app, const DisclaimerScript& script)
{
    // Posted with zero delay so it runs only after exec below has started the loop. A decline has
    // already asked the loop to end, and that code is kept.
    QTimer::singleShot(0, &app, [&app, &script] {
        app.show_startup_disclaimer();
        if (!script.declined)  // a decline has asked the loop to end already; keep its code
            QCoreApplication::exit(-1);
    });
    // A hung flow ends the loop after ten seconds with 99 instead of blocking the test run.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    return QApplication::exec();
}
}  // namespace

using DisclaimerTest = MainWindowTest;

// The text opens with a newline and ends with ".\n". mid(1, size-2) drops both newlines before the
// split on blank lines. For "\nA\n\nB.\n" (size 7), mid(1, 5) gives "A\n\nB.", which splits into
// "A" and "B.".
TEST(DisclaimerText, ParagraphsAreSingleLinesBetweenEmptyLines)
{
    const QString text = disclaimer_text();
    EXPECT_TRUE(text.startsWith("\nLEGAL DISCLAIMER\n\n"));
    EXPECT_TRUE(text.endsWith(".\n"));
    EXPECT_FALSE(text.contains("\n\n\n"));
    const QStringList paragraphs = text.mid(1, text.size() - 2).split("\n\n");
    EXPECT_EQ(paragraphs.size(), 11);
    for (const char* start : {"TERMS OF USE", "1. ", "2. ", "3. DATA PRIVACY:", "4. DOCUMENT SECURITY:",
                              "5. THIRD-PARTY SERVICES:", "6. UPDATES AND SUPPORT:"})
        EXPECT_EQ(std::count_if(paragraphs.begin(), paragraphs.end(),
                                [&](const QString& p) { return p.startsWith(start); }),
                  1)
            << start;
    for (const QString& paragraph : paragraphs)
        EXPECT_FALSE(paragraph.contains('\n'));
    EXPECT_TRUE(paragraphs[1].contains("Quillbox"));
}

// Each dialog reports once. The second value is true only for the accepted, ticked dialog; the
// declined dialog was ticked too, yet it reports false.
TEST_F(DisclaimerTest, CallbackHearsTheOutcomeOnceAndTheBoxOnlyWhenShown)
{
    std::vector<std::pair<bool, bool>> heard;
    auto record = [&](bool a, bool d) { heard.emplace_back(a, d); };

    DisclaimerDialog ticked(&window(), true, record);
    EXPECT_EQ(ticked.windowTitle(), "Usage Disclaimer");
    EXPECT_EQ(ticked.minimumSize(), QSize(600, 500));
    ASSERT_NE(ticked.checkbox, nullptr);
    EXPECT_EQ(ticked.checkbox->text(), "Don't show this disclaimer again");
    EXPECT_FALSE(ticked.checkbox->isChecked());
    EXPECT_TRUE(ticked.text_area->isReadOnly());
    EXPECT_EQ(ticked.text_area->toPlainText(), disclaimer_text());
    ticked.checkbox->setChecked(true);
    ticked.accept();
    EXPECT_TRUE(ticked.accepted);

    DisclaimerDialog declined(&window(), true, record);
    declined.checkbox->setChecked(true);
    declined.decline();
    EXPECT_FALSE(declined.accepted);

    // Passing false builds the dialog without the check box.
    DisclaimerDialog closed(&window(), false, record);
    EXPECT_EQ(closed.checkbox, nullptr);
    // Closing a shown dialog counts as not accepted, just as a decline does.
    closed.show();
    closed.close();
    EXPECT_FALSE(closed.accepted);

    const std::vector<std::pair<bool, bool>> expected = {{true, true}, {false, false}, {false, false}};
    EXPECT_EQ(heard, expected);
}

// The parent is moved away, and the dialog still sits at the screen's centre computed from width
// and height alone. A 600 by 500 dialog on a 1920 by 1080 screen would sit at 660, 290.
TEST_F(DisclaimerTest, DialogIsCentredOnTheScreenNotOnTheParent)
{
    window().move(700, 500);
    DisclaimerDialog dialog(&window(), true);
    const QRect screen = window().screen()->geometry();
    EXPECT_EQ(dialog.pos(), QPoint(screen.width() / 2 - dialog.width() / 2, screen.height() / 2 - dialog.height() / 2));
}

struct StartupCase {
    const char* name;
    const char* file;  // nullptr: no settings.json
    bool tick;
    int shown;
    const char* after;  // nullptr: no file afterwards
};
void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }


// Each case sets up settings.json, accepts with or without the tick, and compares the file
// afterwards.
class StartupDisclaimer : public MainWindowTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupDisclaimer, AcceptWritesOnlyWhenTicked)
{
    const StartupCase& c = GetParam();
    if (c.file)
        write_text_file(settings_file(), c.file);
    DisclaimerScript script(c.tick, DisclaimerScript::Press::Accept);
    // -1 means the flow returned without a decline ending the loop.
    EXPECT_EQ(run_startup_flow(window(), script), -1);
    EXPECT_EQ(script.shown, c.shown);
    // The check box is expected only when the dialog was shown at all.
    if (c.shown) {
        EXPECT_TRUE(script.had_checkbox);
    }
    if (c.after) {
        EXPECT_EQ(read_text_file(settings_file()), c.after);
    } else {
        EXPECT_FALSE(std::filesystem::exists(settings_file()));
    }
}

// An accept with the tick writes a full file when none exists. It rewrites an existing object with
// its keys in order and non-ASCII text escaped, and appends show_disclaimer when that key is
// missing. false, 0, an empty string and a non-object file all leave the dialog unshown and the
// file byte for byte as it was.
INSTANTIATE_TEST_SUITE_P(
    Files, StartupDisclaimer,
    ::testing::Values(
        StartupCase{"NoFileTicked", nullptr, true, 1,
                    "{\n    \"storage_method\": \"filesystem\",\n    \"storage_directory\": \"images\",\n"
                    "    \"db_path\": \"database/documents.db\",\n    \"show_disclaimer\": false,\n"
                    "    \"tesseract_cmd\": \"\"\n}"},
        StartupCase{"NoFileNotTicked", nullptr, false, 1, nullptr},
        StartupCase{"ExtraKeysKeptInOrder", R"({"theme": "caf\u00e9", "show_disclaimer": true, "db_path": "x.db"})",
                    true, 1, "{\n    \"theme\": \"caf\\u00e9\",\n    \"show_disclaimer\": false,\n    \"db_path\": \"x.db\"\n}"},
        StartupCase{"MissingKeyAddedAtTheEnd", R"({"db_path": "x.db"})", true, 1,
                    "{\n    \"db_path\": \"x.db\",\n    \"show_disclaimer\": false\n}"},
        StartupCase{"TurnedOff", R"({"show_disclaimer": false})", true, 0, R"({"show_disclaimer": false})"},
        StartupCase{"ZeroCountsAsOff", R"({"show_disclaimer": 0})", true, 0, R"({"show_disclaimer": 0})"},
        StartupCase{"EmptyTextCountsAsOff", R"({"show_disclaimer": ""})", true, 0, R"({"show_disclaimer": ""})"},
        StartupCase{"NotAnObjectShowsNothing", "[1, 2]", true, 0, "[1, 2]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both a decline and the close box end the loop with code 0. The window stays open, and the file
// is untouched even though the box was ticked.
TEST_F(DisclaimerTest, DeclineOrCloseBoxAtStartLeavesTheEventLoopAndWritesNothing)
{
    for (auto press : {DisclaimerScript::Press::Decline, DisclaimerScript::Press::CloseBox}) {
        write_text_file(settings_file(), R"({"show_disclaimer": true})");
        window().show();
        DisclaimerScript script(true, press);
        EXPECT_EQ(run_startup_flow(window(), script), 0);
        EXPECT_EQ(script.shown, 1);
        EXPECT_TRUE(window().isVisible());  // left the loop without closing the window
        EXPECT_EQ(read_text_file(settings_file()), R"({"show_disclaimer": true})");
    }
}

TEST_F(DisclaimerTest, FailedWriteKeepsTheDialogOpenAndTheOldFile)
{
    const std::string old = R"({"show_disclaimer": true, "storage_method": "database"})";
    write_text_file(settings_file(), old);
    DisclaimerScript script(true, DisclaimerScript::Press::Accept);
    QuillboxApp& app = window();  // built before the limit, which would also stop its databases
    int code = 0;
    {
        // The limit is held only while the flow runs, so the file can be read back afterwards.
        // This case expects the write of the new settings to fail.
        FileSizeLimit limit(16);
        code = run_startup_flow(app, script);
    }
    EXPECT_TRUE(script.stayed_open);  // the script then declined, which ends the program
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_text_file(settings_file()), old);
}

// From the Help menu the notice is only shown: no check box, nothing written, and a decline neither
// leaves the event loop nor closes the window.
TEST_F(DisclaimerTest, HelpMenuShowsNoBoxAndNeverWritesOrEnds)
{
    // The file says not to show the disclaimer, yet the Help entry still shows it.
    write_text_file(settings_file(), R"({"show_disclaimer": false})");
    QAction* item = nullptr;
    for (QAction* action : window().help_menu->actions())
        if (action->text() == "Usage Disclaimer")
            item = action;
    ASSERT_NE(item, nullptr);
    window().show();
    for (auto press : {DisclaimerScript::Press::Accept, DisclaimerScript::Press::Decline}) {
        DisclaimerScript script(true, press);
        // A local loop stands in for the application's loop. Reading isRunning right after trigger
        // returns shows whether the dialog asked that loop to end.
        QEventLoop loop;
        bool loop_kept_running = false;
        QTimer::singleShot(0, &loop, [&] {
            item->trigger();  // returns once the dialog is closed
            loop_kept_running = loop.isRunning();
            loop.exit();
        });
        // Ends the local loop after ten seconds if the dialog is never answered.
        QTimer::singleShot(10000, &loop, [&loop] { loop.exit(); });
        loop.exec();
        EXPECT_EQ(script.shown, 1);
        EXPECT_FALSE(script.had_checkbox);
        EXPECT_TRUE(loop_kept_running) << "the event loop was asked to end";
        EXPECT_TRUE(window().isVisible());
    }
    // After both presses the file is unchanged, and no message box was shown.
    EXPECT_EQ(read_text_file(settings_file()), R"({"show_disclaimer": false})");
    EXPECT_TRUE(boxes.boxes.isEmpty());
}
