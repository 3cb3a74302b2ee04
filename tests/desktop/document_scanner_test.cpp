#include "desktop/capture/document_scanner.h"
#include "tests/desktop/main_window_fixture.h"
#include "desktop/engine/imaging.h"
#include "desktop/engine/scanner_access.h"
#include "desktop/engine/tesseract_path.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "tests/support/captured_stderr.h"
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
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace {

// An engine stand-in in `folder` that reads the page and prints `text`; the caller restores the
// tesseract path.
void fake_engine_in(const std::filesystem::path& folder, const QString& text = QString())
{
    const auto script = folder / "fake-tesseract";
    write_text_file(script, "#!/bin/sh\ncat >/dev/null\nprintf '%s' '" + text.toStdString() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    set_tesseract_cmd(QString::fromStdString(script.string()));
}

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

    void fake_engine(const QString& text) { fake_engine_in(dir.path(), text); }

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
    // An A4 page at 300 dpi is filed whole; the 400-pixel preview is only what the tab shows.
    fake_engine("");
    load_and_wait(image_file("page.png", {2480, 3508}));
    EXPECT_EQ(preview_pixmap_size(), QSize(282, 400));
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
    EXPECT_EQ(imaging::image_size(QString::fromStdString(copy.string())), QSize(2480, 3508));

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
    const QImage stored(QString::fromStdString(record->file_path));
    EXPECT_EQ(stored.size(), QSize(2480, 3508));
    EXPECT_EQ(stored.pixelColor(0, 0), QColor(Qt::white));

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

TEST_F(ScannerFrameTest, TruncatedImageCannotBeOpenedAndChangesNothing)
{
    fake_engine("");
    load_and_wait(image_file("good.png", {800, 600}));
    const QSize shown = preview_pixmap_size();
    QSignalSpy prefills(&frame(), &ScannerFrame::prefill_finished);
    for (const char* format : {"png", "jpg"}) {
        const auto whole = dir / (std::string("page.") + format);
        ASSERT_TRUE(render_page({"INVOICE 48213", "Total: $1,234.50"}, {1600, 2000}).save(
            QString::fromStdString(whole.string()), format));
        const std::string bytes = read_text_file(whole);
        const auto cut = dir / (std::string("cut.") + format);
        write_text_file(cut, bytes.substr(0, bytes.size() / 2));

        const auto shown_boxes = boxes.boxes.size();
        CapturedStderr console(dir / "stderr.txt");
        frame().load_image(QString::fromStdString(cut.string()));
        QTest::qWait(300);
        EXPECT_EQ(console.text(), "") << format;
        ASSERT_EQ(boxes.boxes.size(), shown_boxes + 1) << format;
        EXPECT_EQ(boxes.boxes.last().title, "Error");
        EXPECT_TRUE(boxes.boxes.last().text.startsWith("Failed to load image: ")) << boxes.boxes.last().text.toStdString();
        EXPECT_TRUE(frame().save_button->isEnabled());
        EXPECT_EQ(preview_pixmap_size(), shown);
        EXPECT_EQ(frame().current_image.size(), QSize(800, 600));
    }
    EXPECT_EQ(prefills.size(), 0);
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
    // `slow`: the test device scans at 300 dpi and waits 0.1 s for every block it reads (a few seconds
    // a page, like a real scanner).
    void use_sane_config(const std::string& dll_conf, bool slow = false)
    {
        if (scanner::initialised())
            GTEST_SKIP() << "SANE was started earlier in this process";
        const auto config = dir / "sane.d";
        write_text_file(config / "dll.conf", dll_conf);
        std::string test_conf = read_text_file("/etc/sane.d/test.conf");
        if (slow) {
            for (const auto& [from, to] : {std::pair{"\nread-delay false", "\nread-delay true"},
                                           std::pair{"\nread-delay-duration 1000\n", "\nread-delay-duration 100000\n"},
                                           std::pair{"\nresolution 50.0", "\nresolution 300.0"}}) {
                const auto at = test_conf.find(from);
                ASSERT_NE(at, std::string::npos) << from;
                test_conf.replace(at, std::strlen(from), to);
            }
        }
        write_text_file(config / "test.conf", test_conf);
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

    // The page the pre-fill read is the scan saved into the temporary folder.
    const std::filesystem::path scan = done.takeFirst().at(0).toString().toStdString();
    EXPECT_EQ(scan.parent_path(), private_temp_folder());
    EXPECT_TRUE(scan.filename().string().starts_with("scan_")) << scan;
    EXPECT_EQ(scan.extension(), ".bmp");
    const QSize scan_size = imaging::image_size(QString::fromStdString(scan.string()));
    EXPECT_EQ(frame().current_image.size(), scan_size);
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

TEST_F(ScanTest, ScanRunsOffTheGuiThreadAndShowsThatItLooks)
{
    use_sane_config("test\n", true);
    if (IsSkipped())
        return;
    fake_engine("");
    QSignalSpy finished(&frame(), &ScannerFrame::scan_finished);
    QElapsedTimer took;
    took.start();
    frame().scan_document();
    EXPECT_LT(took.elapsed(), 500) << "the scan ran on the GUI thread";
    EXPECT_FALSE(frame().scan_button->isEnabled());
    EXPECT_EQ(frame().scan_button->text(), "Looking for a scanner...");
    frame().scan_document();  // pressed again meanwhile: starts nothing

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(20);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_GT(took.elapsed(), 500) << "the device was not slow; the test shows nothing";
    EXPECT_GT(ticks, 10) << "the window did not respond during the scan";
    EXPECT_TRUE(frame().scan_button->isEnabled());
    EXPECT_EQ(frame().scan_button->text(), "Scan Document");
    EXPECT_FALSE(frame().current_image.isNull());
    EXPECT_TRUE(boxes.boxes.isEmpty());
    QTest::qWait(300);
    EXPECT_EQ(finished.size(), 1);
}

TEST_F(ScanTest, NoDeviceReportsAndOpensTheFileChooser)
{
    use_sane_config("");
    if (IsSkipped())
        return;
    QSignalSpy finished(&frame(), &ScannerFrame::scan_finished);
    frame().scan_document();
    ASSERT_TRUE(finished.wait(30000));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Scanning Error");
    EXPECT_EQ(boxes.boxes[0].text, "Error while scanning: No scanner devices found");
    EXPECT_EQ(boxes.chooser_titles, QStringList{"Select Document Image"});
    EXPECT_TRUE(frame().current_image.isNull());
}

}  // namespace

namespace {

// The capture tab inside the real window, at the window's first size and at its minimum.
class CaptureLayout : public MainWindowTest {
protected:
    void TearDown() override { set_tesseract_cmd(QString()); }
};

TEST_F(CaptureLayout, FieldsKeepTheirHeightAndThePreviewScrolls)
{
    fake_engine_in(dir.path());
    const QString page = QString::fromStdString((dir / "a4.png").string());
    ASSERT_TRUE(render_page({"A4 page"}, {2480, 3508}, 60).save(page));
    QuillboxApp& w = window();
    w.show();
    QTest::qWait(20);  // the first tab's reset runs once the event loop does
    ScannerFrame* tab = w.scan_tab;
    QSignalSpy done(tab, &ScannerFrame::prefill_finished);
    tab->load_image(page);
    ASSERT_TRUE(done.wait(30000));

    for (const QSize size : {QSize(900, 700), w.minimumSize()}) {
        w.resize(size);
        QTest::qWait(50);
        const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
        // For a person to look at: build/screenshots/capture_900x700.png and _600x500.png.
        const auto shots = std::filesystem::path(QUILLBOX_PROGRAM_DIR) / "screenshots";
        std::filesystem::create_directories(shots);
        w.grab().save(QString::fromStdString((shots / ("capture_" + at + ".png")).string()));

        QList<QWidget*> fields = {tab->name_entry,  tab->category_combo, tab->control_number_entry,
                                  tab->total_amount_entry, tab->vendor_entry, tab->date_entry,
                                  tab->summary_text, tab->tags_entry, tab->save_button,
                                  tab->scan_button, tab->browse_button, tab->mobile_button};
        for (QLabel* label : tab->findChildren<QLabel*>())
            if (label != tab->preview_label && label->isVisible())
                fields.append(label);
        // Every field lies wholly inside the tab at 900x700; at the minimum size the form may scroll
        // by a few pixels instead.
        const bool at_first_size = size == QSize(900, 700);
        for (QWidget* field : fields) {
            const QRect r(field->mapTo(tab, QPoint(0, 0)), field->size());
            EXPECT_GE(field->height(), field->minimumSizeHint().height()) << at << " " << field->metaObject()->className();
            EXPECT_GE(field->width(), field->minimumSizeHint().width()) << at << " " << field->metaObject()->className();
            if (at_first_size) {
                EXPECT_TRUE(tab->rect().contains(r)) << at << " " << field->metaObject()->className();
            }
        }
        EXPECT_GE(tab->summary_text->height(), tab->summary_text->fontMetrics().lineSpacing() * 4) << at;
        // The form never needs a sideways scroll; the 400-pixel preview scrolls in its smaller pane.
        if (auto* form = qobject_cast<QScrollArea*>(tab->findChild<QSplitter*>()->widget(1))) {
            EXPECT_LE(form->widget()->width(), form->viewport()->width()) << at;
            EXPECT_EQ(form->verticalScrollBar()->isVisible(), !at_first_size) << at;
        }
        EXPECT_EQ(tab->preview_label->pixmap().size(), QSize(282, 400));
        EXPECT_LT(tab->preview_area->viewport()->height(), 400) << at;
        EXPECT_GE(tab->preview_area->verticalScrollBar()->maximum(), 400 - tab->preview_area->viewport()->height()) << at;
        for (qsizetype i = 0; i < fields.size(); ++i)
            for (qsizetype j = i + 1; j < fields.size(); ++j) {
                const QRect a(fields[i]->mapTo(tab, QPoint(0, 0)), fields[i]->size());
                const QRect b(fields[j]->mapTo(tab, QPoint(0, 0)), fields[j]->size());
                EXPECT_FALSE(a.intersects(b)) << at << " " << fields[i]->metaObject()->className() << " / "
                                              << fields[j]->metaObject()->className();
            }
    }
}

}  // namespace
