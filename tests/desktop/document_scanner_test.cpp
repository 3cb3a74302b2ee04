#include "desktop/capture/document_scanner.h"
#include "desktop/engine/imaging.h"
#include "desktop/engine/scanner_access.h"
#include "desktop/engine/tesseract_path.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "tests/support/page_render.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace {

// A capture tab under a plain parent in a throw-away world: temp working directory, per-user folder
// and scripted boxes; the build's program folder (for the entity library).
class ScannerFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_program_folder(QUILLBOX_PROGRAM_DIR);
        set_appdata_base(dir / "appdata");
    }
    void TearDown() override { set_tesseract_cmd(QString()); }

    ScannerFrame& frame()
    {
        if (!m_frame) {
            m_parent = std::make_unique<QWidget>();
            m_frame = new ScannerFrame(m_parent.get());
        }
        return *m_frame;
    }

    // An engine stand-in that reads the page and prints `text`.
    void fake_engine(const QString& text)
    {
        const auto script = dir / "fake-tesseract";
        write_text_file(script, "#!/bin/sh\ncat >/dev/null\nprintf '%s' '" + text.toStdString() + "'\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        set_tesseract_cmd(QString::fromStdString(script.string()));
    }

    QString image_file(const QString& name, QSize size, const QStringList& lines = {"Hello"})
    {
        const QString path = QString::fromStdString((dir / name.toStdString()).string());
        EXPECT_TRUE(render_page(lines, size, 40).save(path));
        return path;
    }

    // Loads `path` and waits until its pre-fill has handed everything over.
    void load_and_wait(const QString& path)
    {
        QSignalSpy done(&frame(), &ScannerFrame::prefill_finished);
        frame().load_image(path);
        ASSERT_TRUE(done.wait(120000)) << "no pre-fill finished";
    }

    QSize preview_pixmap_size() { return frame().preview_label->pixmap().size(); }

    TempFolder dir;
    ScopedWorkingDirectory cwd{dir.path()};
    ScriptedUi boxes;

private:
    std::unique_ptr<QWidget> m_parent;
    ScannerFrame* m_frame = nullptr;
};

TEST_F(ScannerFrameTest, RealEngineFillsTheFormAndAppendsLaterSummaries)
{
    const QString page = image_file("invoice.png", {1275, 1650},
                                    {"INVOICE 48213", "Date: 2024-03-15", "Total: $1,234.50", "Thank you."});
    frame().total_amount_entry->setText("99");
    load_and_wait(page);

    EXPECT_EQ(preview_pixmap_size(), QSize(309, 400));
    EXPECT_TRUE(frame().save_button->isEnabled());
    EXPECT_EQ(frame().date_entry->date(), QDate(2024, 3, 15));
    EXPECT_EQ(frame().total_amount_entry->text(), "1234.50");
    EXPECT_EQ(frame().control_number_entry->text(), "48213");
    const QString summary = frame().summary_text->toPlainText();
    EXPECT_TRUE(summary.startsWith("Dates: 2024-03-15\nTotals: 1,234.50\nIDs: 48213\n")) << summary.toStdString();

    // A control number the user typed stays; the new summary goes below the old one.
    frame().control_number_entry->setText("MY-1");
    load_and_wait(page);
    EXPECT_EQ(frame().control_number_entry->text(), "MY-1");
    EXPECT_EQ(frame().summary_text->toPlainText().count("IDs: 48213"), 2);
    EXPECT_TRUE(frame().summary_text->toPlainText().contains("\n---\nDates: 2024-03-15"));
    EXPECT_TRUE(boxes.boxes.isEmpty());
}

TEST_F(ScannerFrameTest, NoTextLeavesTheFormAloneButTextWithoutAmountForcesZero)
{
    const QString page = image_file("page.png", {300, 200});
    frame().total_amount_entry->setText("42");
    frame().vendor_entry->setText("");

    fake_engine("");
    load_and_wait(page);
    EXPECT_EQ(frame().total_amount_entry->text(), "42");
    EXPECT_EQ(frame().summary_text->toPlainText(), "");

    fake_engine("Hello there");
    load_and_wait(page);
    EXPECT_EQ(frame().total_amount_entry->text(), "0.00");
    EXPECT_EQ(frame().summary_text->toPlainText(), "Hello there");
    EXPECT_TRUE(frame().control_number_entry->text().startsWith("DOC-"));
}

TEST_F(ScannerFrameTest, FrameDestroyedBeforeThePrefillEndsGetsNothing)
{
    fake_engine("Total: 5.00");
    const QString page = image_file("page.png", {300, 200});
    auto parent = std::make_unique<QWidget>();
    auto* tab = new ScannerFrame(parent.get());
    tab->load_image(page);
    parent.reset();
    // The hand-offs arrive after the tab is gone and must be dropped without touching it.
    QTest::qWait(1500);
    SUCCEED();
}

TEST_F(ScannerFrameTest, SaveFilesRecordStoredFileAndImagesCopy)
{
    fake_engine("");
    load_and_wait(image_file("photo.jpg", {1600, 1200}));
    const QString control_number = frame().control_number_entry->text();
    const QString date = frame().date_entry->date().toString("yyyy-MM-dd");
    frame().name_entry->setText("  Electric bill ");
    frame().category_combo->setEditText("Utilities");
    frame().summary_text->setPlainText("  March  ");
    frame().tags_entry->setText(" home, power ");
    frame().vendor_entry->setText(" Grid Co ");
    frame().save_document();

    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Success");
    EXPECT_EQ(boxes.boxes[0].text, "Document saved successfully!");

    const auto copy = dir / "images" / (control_number + "_" + date + ".png").toStdString();
    ASSERT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(QImage(QString::fromStdString(copy.string())).size(), QSize(400, 300));

    DocumentDatabase store;
    const auto record = store.get_document_by_control_number(control_number.toStdString());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->name, "Electric bill");
    EXPECT_EQ(record->category, "Utilities");
    EXPECT_EQ(record->date, date.toStdString());
    EXPECT_EQ(record->summary, "March");
    EXPECT_EQ(record->tags, "home, power");
    EXPECT_EQ(record->total_amount, "0.00");
    EXPECT_EQ(record->vendor, "Grid Co");
    EXPECT_EQ(record->document_type, "image");
    EXPECT_EQ(std::filesystem::path(record->file_path).filename(), (control_number + ".png").toStdString());
    EXPECT_EQ(QImage(QString::fromStdString(record->file_path)).size(), QSize(400, 300));

    // The save reset clears everything, tags, total and vendor included.
    EXPECT_EQ(frame().name_entry->text(), "");
    EXPECT_NE(frame().control_number_entry->text(), control_number);
    EXPECT_EQ(frame().tags_entry->text(), "");
    EXPECT_EQ(frame().vendor_entry->text(), "");
    EXPECT_EQ(frame().category_combo->currentIndex(), 0);
    EXPECT_FALSE(frame().save_button->isEnabled());
    EXPECT_EQ(frame().preview_label->text(), "No image selected");

    // The same control number again: the copy is rewritten, the store adds nothing, the form stays.
    load_and_wait(image_file("photo2.png", {200, 100}));
    frame().name_entry->setText("Second");
    frame().control_number_entry->setText(control_number);
    frame().save_document();
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].kind, "error");
    EXPECT_EQ(boxes.boxes[1].title, "Error");
    EXPECT_EQ(frame().name_entry->text(), "Second");
    EXPECT_TRUE(frame().save_button->isEnabled());
    EXPECT_EQ(QImage(QString::fromStdString(copy.string())).size(), QSize(200, 100));
    EXPECT_EQ(store.get_document_by_control_number(control_number.toStdString())->name, "Electric bill");
}

TEST_F(ScannerFrameTest, SaveRefusesWithoutImageNameOrSafeControlNumber)
{
    frame().save_document();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "warning");
    EXPECT_EQ(boxes.boxes[0].text, "Please scan or select an image first.");

    fake_engine("");
    load_and_wait(image_file("page.png", {300, 200}));
    frame().name_entry->setText("   ");
    frame().save_document();
    EXPECT_EQ(boxes.boxes.last().text, "Please provide a document name and control number.");

    frame().name_entry->setText("Letter");
    for (const QString& bad : QStringList{"../escape", "a/b", "a\\b", "x..y", "tab\there"}) {
        frame().control_number_entry->setText(bad);
        const auto shown = boxes.boxes.size();
        frame().save_document();
        ASSERT_EQ(boxes.boxes.size(), shown + 1) << bad.toStdString();
        EXPECT_EQ(boxes.boxes.last().kind, "warning");
        EXPECT_EQ(boxes.boxes.last().title, "Warning");
        EXPECT_TRUE(boxes.boxes.last().text.contains("control number")) << bad.toStdString();
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "images"));
}

TEST_F(ScannerFrameTest, ResetKeepsTagsTotalAndVendorAndLoadFailuresChangeNothing)
{
    fake_engine("");
    load_and_wait(image_file("page.png", {300, 200}));
    const QString control_number = frame().control_number_entry->text();
    frame().name_entry->setText("Name");
    frame().summary_text->setPlainText("Summary");
    frame().tags_entry->setText("t");
    frame().total_amount_entry->setText("1.00");
    frame().vendor_entry->setText("V");
    frame().date_entry->setDate(QDate(2020, 1, 1));
    frame().refresh_controls();
    EXPECT_EQ(frame().name_entry->text(), "");
    EXPECT_EQ(frame().summary_text->toPlainText(), "");
    EXPECT_NE(frame().control_number_entry->text(), control_number);
    EXPECT_EQ(frame().date_entry->date(), QDate::currentDate());
    EXPECT_EQ(frame().tags_entry->text(), "t");
    EXPECT_EQ(frame().total_amount_entry->text(), "1.00");
    EXPECT_EQ(frame().vendor_entry->text(), "V");
    EXPECT_TRUE(frame().current_image.isNull());
    EXPECT_FALSE(frame().save_button->isEnabled());
    EXPECT_EQ(frame().preview_label->text(), "No image selected");
    EXPECT_EQ(frame().category_combo->currentText(), "Contract");  // the store's first by name

    QSignalSpy prefills(&frame(), &ScannerFrame::prefill_finished);
    write_text_file(dir / "broken.png", "not an image");
    frame().load_image(QString::fromStdString((dir / "broken.png").string()));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Error");
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Failed to load image: "));
    EXPECT_FALSE(frame().save_button->isEnabled());
    QTest::qWait(200);
    EXPECT_EQ(prefills.size(), 0);

    // A phone file that vanished is ignored.
    frame().handle_mobile_upload(QString::fromStdString((dir / "gone.jpg").string()));
    EXPECT_EQ(boxes.boxes.size(), 1);
}

TEST_F(ScannerFrameTest, BrowseLoadsTheChosenFile)
{
    fake_engine("");
    const QString page = image_file("page.png", {800, 1200});
    boxes.file_answers.enqueue(page);
    QSignalSpy done(&frame(), &ScannerFrame::prefill_finished);
    frame().browse_document();
    ASSERT_TRUE(done.wait(30000));
    EXPECT_EQ(boxes.chooser_titles, QStringList{"Select Document Image"});
    EXPECT_EQ(preview_pixmap_size(), QSize(266, 400));
    frame().browse_document();  // cancelled: nothing changes
    EXPECT_EQ(preview_pixmap_size(), QSize(266, 400));
}

// SANE reads SANE_CONFIG_DIR once per process, at the first sane_init: each test points it at its
// own folder before the tab is built. CTest runs every test in its own process; a run of the whole
// binary in one process skips these.
class ScanTest : public ScannerFrameTest {
protected:
    void use_sane_config(const std::string& dll_conf)
    {
        if (scanner::initialised())
            GTEST_SKIP() << "SANE was started earlier in this process";
        const auto config = dir / "sane.d";
        write_text_file(config / "dll.conf", dll_conf);
        std::filesystem::copy_file("/etc/sane.d/test.conf", config / "test.conf");
        qputenv("SANE_CONFIG_DIR", QByteArray::fromStdString(config.string()));
        qunsetenv("SANE_DEFAULT_DEVICE");
        ASSERT_TRUE(scanner::available());
    }
};

TEST_F(ScanTest, TestBackendPageLandsInThePreview)
{
    use_sane_config("test\n");
    if (IsSkipped())
        return;
    fake_engine("");
    QSignalSpy done(&frame(), &ScannerFrame::prefill_finished);
    frame().scan_document();
    ASSERT_TRUE(done.wait(30000));
    EXPECT_TRUE(boxes.boxes.isEmpty()) << (boxes.boxes.isEmpty() ? "" : boxes.boxes[0].text.toStdString());
    EXPECT_FALSE(frame().current_image.isNull());
    EXPECT_FALSE(preview_pixmap_size().isEmpty());
    EXPECT_TRUE(frame().save_button->isEnabled());
    EXPECT_TRUE(frame().name_entry->text().startsWith("Scanned Document "));

    int scans = 0;
    QSize scan_size;
    for (const auto& entry : std::filesystem::directory_iterator(private_temp_folder())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("scan_") && name.ends_with(".bmp")) {
            ++scans;
            scan_size = imaging::image_size(QString::fromStdString(entry.path().string()));
        }
    }
    EXPECT_GE(scans, 1);
    EXPECT_EQ(preview_pixmap_size(), imaging::preview_size(scan_size));

    // A chosen device is used first; a chosen device that fails falls back to the first one.
    qputenv("SANE_DEFAULT_DEVICE", "test:1");
    frame().name_entry->setText("Kept");
    frame().scan_document();
    EXPECT_TRUE(done.wait(30000));
    EXPECT_EQ(frame().name_entry->text(), "Kept");
    qputenv("SANE_DEFAULT_DEVICE", "test:99");
    frame().scan_document();
    EXPECT_TRUE(done.wait(30000));
    EXPECT_TRUE(boxes.boxes.isEmpty());
    qunsetenv("SANE_DEFAULT_DEVICE");
}

TEST_F(ScanTest, NoDeviceReportsAndOpensTheFileChooser)
{
    use_sane_config("");
    if (IsSkipped())
        return;
    frame().scan_document();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Scanning Error");
    EXPECT_EQ(boxes.boxes[0].text, "Error while scanning: No scanner devices found");
    EXPECT_EQ(boxes.chooser_titles, QStringList{"Select Document Image"});
    EXPECT_TRUE(frame().current_image.isNull());
}

}  // namespace
