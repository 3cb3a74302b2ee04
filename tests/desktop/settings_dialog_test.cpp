#include "desktop/export_dialog.h"
#include "desktop/settings_dialog.h"
#include "store/settings_file.h"
#include "tests/desktop/main_window_fixture.h"
#include "tests/support/qstring_printer.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QListView>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTest>

namespace {
QPushButton* button(QDialog& dialog, const QString& text)
{
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

const char* const kDefaultsFile = "{\n    \"storage_method\": \"filesystem\",\n    \"storage_directory\": \"images\",\n"
                                  "    \"db_path\": \"database/documents.db\",\n    \"show_disclaimer\": true,\n"
                                  "    \"tesseract_cmd\": \"\"\n}";
}  // namespace

using SettingsDialogTest = MainWindowTest;

struct DefaultsCase {
    const char* name;
    const char* file;  // nullptr: no file
    bool show_disclaimer;
};
void PrintTo(const DefaultsCase& c, std::ostream* out) { *out << c.name; }


class SettingsDefaults : public MainWindowTest, public ::testing::WithParamInterface<DefaultsCase> {};

// Missing keys show their defaults and Save writes all five, dropping keys the program does not know.
TEST_P(SettingsDefaults, ShowDefaultsAndSaveExactlyTheFiveKeys)
{
    if (GetParam().file)
        write_text_file(settings_file(), GetParam().file);
    SettingsDialog dialog(&window());
    EXPECT_EQ(dialog.windowTitle(), "Quillbox Settings");
    EXPECT_EQ(dialog.size(), QSize(400, 300));
    EXPECT_EQ(dialog.pos(), QPoint((900 - 400) / 2, (700 - 300) / 2));  // centred over the main window
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(dialog.filesystem_button->isChecked());
    EXPECT_FALSE(dialog.database_button->isChecked());
    EXPECT_EQ(dialog.storage_directory_entry->text(), "images");
    EXPECT_EQ(dialog.db_path_entry->text(), "database/documents.db");
    EXPECT_EQ(dialog.show_disclaimer_check->isChecked(), GetParam().show_disclaimer);
    EXPECT_EQ(dialog.tesseract_entry->text(), "");

    dialog.show_disclaimer_check->setChecked(true);
    button(dialog, "Save")->click();
    EXPECT_EQ(read_text_file(settings_file()), kDefaultsFile);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Settings");
    EXPECT_EQ(boxes.boxes[0].text, "Settings saved successfully.\nRestart application for changes to take effect.");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsDefaults,
    ::testing::Values(DefaultsCase{"NoFile", nullptr, true}, DefaultsCase{"NotJson", "{broken", true},
                      DefaultsCase{"OnlyDisclaimerOffPlusUnknownKey", R"({"show_disclaimer": false, "theme": "x"})",
                                   false},
                      DefaultsCase{"NullDisclaimer", R"({"show_disclaimer": null})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The web server's upload limit has no field in the dialog; a Save must not take it away.
TEST_F(SettingsDialogTest, SaveKeepsTheSettingsItDoesNotShowAndDropsUnknownKeys)
{
    write_text_file(settings_file(), R"({"theme": "x", "max_upload_mb": 64, "show_disclaimer": false})");
    SettingsDialog dialog(&window());
    button(dialog, "Save")->click();
    EXPECT_EQ(read_text_file(settings_file()),
              "{\n    \"storage_method\": \"filesystem\",\n    \"storage_directory\": \"images\",\n"
              "    \"db_path\": \"database/documents.db\",\n    \"show_disclaimer\": false,\n"
              "    \"tesseract_cmd\": \"\",\n    \"max_upload_mb\": 64\n}");
}

TEST_F(SettingsDialogTest, UnknownMethodIsKeptUntilAButtonIsPickedAndOnlyTheProgramPathIsTrimmed)
{
    write_text_file(settings_file(), R"({"storage_method": "cloud", "storage_directory": "docs"})");
    {
        SettingsDialog dialog(&window());
        EXPECT_FALSE(dialog.filesystem_button->isChecked());
        EXPECT_FALSE(dialog.database_button->isChecked());
        dialog.storage_directory_entry->setText("  my docs ");
        dialog.db_path_entry->setText("/data/q.db");
        dialog.tesseract_entry->setText("  /opt/ocr/tesseract\t");
        dialog.save_and_close();
    }
    auto saved = get_settings(settings_file());
    EXPECT_EQ(saved["storage_method"], "cloud");
    EXPECT_EQ(saved["storage_directory"], "  my docs ");
    EXPECT_EQ(saved["db_path"], "/data/q.db");
    EXPECT_EQ(saved["tesseract_cmd"], "/opt/ocr/tesseract");

    SettingsDialog again(&window());
    again.database_button->click();
    again.save_and_close();
    EXPECT_EQ(get_settings(settings_file())["storage_method"], "database");
}

TEST_F(SettingsDialogTest, BrowseReplacesThePathUnlessCancelledAndCancelWritesNothing)
{
    SettingsDialog dialog(&window());
    boxes.file_answers.enqueue("/usr/bin/tesseract");
    button(dialog, "Browse...")->click();
    EXPECT_EQ(dialog.tesseract_entry->text(), "/usr/bin/tesseract");
    button(dialog, "Browse...")->click();  // cancelled
    EXPECT_EQ(dialog.tesseract_entry->text(), "/usr/bin/tesseract");
    EXPECT_EQ(boxes.chooser_titles, QStringList({"Select the tesseract program", "Select the tesseract program"}));

    // The real chooser lists programs, whatever their name, and nothing with an ".exe" pattern.
    QFileDialog chooser;
    make_executable_chooser(chooser);
    EXPECT_TRUE(chooser.filter().testFlag(QDir::Files));
    EXPECT_TRUE(chooser.testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(chooser.nameFilters(), QStringList{"Executable (*)"});
    EXPECT_EQ(chooser.fileMode(), QFileDialog::ExistingFile);
    button(dialog, "Cancel")->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// Browse... opens the program's real chooser, under the theme: it lists the programs of a folder and
// the folders to walk into, and leaves out files that cannot be run.
TEST_F(SettingsDialogTest, TheRealChooserListsProgramsAndFoldersToWalkInto)
{
    const std::filesystem::path folder = dir / "programs";
    write_text_file(folder / "ocr-engine", "#!/bin/sh\n");
    std::filesystem::permissions(folder / "ocr-engine", std::filesystem::perms::owner_all);
    write_text_file(folder / "notes.txt", "not a program");
    std::filesystem::create_directories(folder / "more");
    SettingsDialog dialog(&window());

    QStringList listed;
    QTimer::singleShot(0, &dialog, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(chooser, nullptr);
        chooser->setDirectory(QString::fromStdString(folder.string()));
        auto* view = chooser->findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_NE(view, nullptr);
        const auto names = [view] {
            QStringList found;
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
                found << view->model()->index(row, 0, view->rootIndex()).data().toString();
            found.sort();
            return found;
        };
        // The folder is read on a thread of the file model: wait for its entries.
        (void)QTest::qWaitFor([&] { return names().size() >= 3; }, 5000);
        QTest::qWait(200);  // and a moment for any entry the filter lets through late
        listed = names();
        chooser->reject();
    });
    UiServices real;
    set_ui(&real);
    button(dialog, "Browse...")->click();
    set_ui(&boxes);
    EXPECT_EQ(listed, (QStringList{"..", "more", "ocr-engine"}));
    EXPECT_EQ(dialog.tesseract_entry->text(), "") << "cancelled";
}

TEST_F(SettingsDialogTest, FailedWriteShowsTheErrorKeepsTheDialogAndTheOldFile)
{
    const std::string old = R"({"storage_method": "database", "extra": true})";
    write_text_file(settings_file(), old);
    SettingsDialog dialog(&window());
    dialog.show();
    dialog.db_path_entry->setText("other.db");
    {
        FileSizeLimit limit(16);
        dialog.save_and_close();
    }
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "error");
    EXPECT_EQ(boxes.boxes[0].title, "Error");
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Failed to save settings: ")) << boxes.boxes[0].text.toStdString();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.db_path_entry->text(), "other.db");
    EXPECT_EQ(read_text_file(settings_file()), old);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".settings.json", 0), std::string::npos);  // no leftover
}

// The rows are taller than the fixed 400x300 dialog: they scroll, while Save and Cancel stay in view.
TEST_F(SettingsDialogTest, SaveAndCancelStayInsideTheSmallDialogAndTheRowsScroll)
{
    SettingsDialog dialog(&window());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    ASSERT_EQ(dialog.size(), QSize(400, 300));
    for (const QString& text : {QStringLiteral("Save"), QStringLiteral("Cancel")}) {
        QPushButton* b = button(dialog, text);
        ASSERT_NE(b, nullptr) << text.toStdString();
        EXPECT_TRUE(b->isVisible()) << text.toStdString();
        const QRect where(b->mapTo(&dialog, QPoint(0, 0)), b->size());
        EXPECT_TRUE(dialog.rect().contains(where)) << text.toStdString() << " at " << where.y();
        EXPECT_GE(b->height(), b->minimumSizeHint().height()) << text.toStdString();
    }
    auto* rows = dialog.findChild<QScrollArea*>();
    ASSERT_NE(rows, nullptr);
    rows->ensureWidgetVisible(dialog.tesseract_entry);
    EXPECT_FALSE(dialog.tesseract_entry->visibleRegion().isEmpty());
    EXPECT_GE(dialog.tesseract_entry->height(), dialog.tesseract_entry->minimumSizeHint().height());
}

namespace {
// Runs `step` on Qt's file dialog once it shows (it blocks in exec()); gives up after ten seconds.
void when_file_dialog_shows(std::function<void(QFileDialog&)> step, int tries_left = 1000)
{
    QTimer::singleShot(10, qApp, [step, tries_left] {
        if (auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); chooser && chooser->isVisible())
            step(*chooser);
        else if (tries_left > 0)
            when_file_dialog_shows(step, tries_left - 1);
    });
}
}  // namespace

// Qt's own choosers, driven as a user would: picking the OCR program in its folder must not move where
// the document choosers open, which is the folder of the last document chosen (else the home folder).
TEST_F(SettingsDialogTest, ProgramChooserLeavesTheDocumentChoosersInTheLastDocumentFolder)
{
    boxes.real_choosers = true;
    const auto documents = dir / "documents";
    write_text_file(documents / "note.txt", "a note");
    const QString documents_text = QString::fromStdString(documents.string());
    const QString program = QStandardPaths::findExecutable(QStringLiteral("env"));
    ASSERT_FALSE(program.isEmpty());
    const QString program_folder = QFileInfo(program).absolutePath();

    when_file_dialog_shows([&](QFileDialog& chooser) {
        chooser.selectFile(documents_text + QStringLiteral("/note.txt"));
        static_cast<QDialog&>(chooser).accept();  // its own accept, as the Open button calls it
    });
    window().import_document();  // a reference document; the name prompt is cancelled
    ASSERT_EQ(boxes.chooser_titles.size(), 1);

    SettingsDialog settings(&window());
    settings.tesseract_entry->setText(program);
    QString program_start;
    when_file_dialog_shows([&](QFileDialog& chooser) {
        program_start = chooser.directory().absolutePath();
        chooser.selectFile(program);
        static_cast<QDialog&>(chooser).accept();  // its own accept, as the Open button calls it
    });
    button(settings, "Browse...")->click();
    EXPECT_EQ(settings.tesseract_entry->text(), program);
    EXPECT_EQ(program_start, program_folder);  // the program chooser starts where the program is

    const auto document_chooser_start = [&] {
        QString start;
        when_file_dialog_shows([&](QFileDialog& chooser) {
            start = chooser.directory().absolutePath();
            chooser.reject();
        });
        ExportDialog export_options(&window());
        export_options.browse_location();
        return start;
    };
    EXPECT_EQ(document_chooser_start(), documents_text);
    std::filesystem::remove_all(documents);
    EXPECT_EQ(document_chooser_start(), QDir::homePath());

    // An export folder chosen is itself the folder the next document chooser starts in.
    boxes.real_choosers = false;
    const auto exports = dir / "exports";
    std::filesystem::create_directories(exports);
    boxes.file_answers.enqueue(QString::fromStdString(exports.string()));
    ExportDialog(&window()).browse_location();
    window().import_document();
    EXPECT_EQ(boxes.chooser_titles.last(), "Import Document");
    EXPECT_EQ(boxes.chooser_starts.last(), QString::fromStdString(exports.string()));
}
