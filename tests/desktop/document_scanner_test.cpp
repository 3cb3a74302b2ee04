/*
 * Tests the capture tab: loading, browsing and scanning a page into the preview, and the
 * background pre-fill that reads the page through a text-recognition command and fills the form.
 * It also covers saving to the store and the images folder, the resets, and the tab's layout
 * inside the main window. Each fixture works in a temporary folder that serves as both the working
 * directory and the per-user folder, with message boxes and choosers answered by a script.
 * Pre-fills and scans finish asynchronously, so tests wait on prefill_finished or scan_finished
 * through spies made before the triggering call. Scanner tests use SANE's test backend, configured
 * once for the whole binary by a global environment.
 */
#include "desktop/capture/document_scanner.h"
#include "tests/desktop/main_window_fixture.h"
#include "desktop/engine/capture/imaging.h"
#include "desktop/engine/capture/scanner_access.h"
#include "desktop/engine/capture/tesseract_path.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "tests/support/captured_output.h"
#include "tests/support/page_render.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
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
#include <dlfcn.h>
#include <sane/sane.h>
#include <unistd.h>

namespace {

// An engine stand-in in `folder` that reads the page and prints `text`; the caller restores the
// tesseract path.
void fake_engine_in(const std::filesystem::path& folder, const QString& text = QString())
{
    const auto script = folder / "fake-tesseract";
    // The stub discards the page it is sent on standard input and prints `text` with no newline;
    // with the default empty text it prints nothing, which the tab treats as a page without text.
    write_text_file(script, "#!/bin/sh\ncat >/dev/null\nprintf '%s' '" + text.toStdString() + "'\n");
    // Executable by the owner only, which is enough for the tab to run it.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    set_tesseract_cmd(QString::fromStdString(script.string()));
}

// A capture tab under a plain parent in a throw-away world: temp working directory, per-user folder
// and scripted boxes; the build's program folder (for the entity library).
class ScannerFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both folders are set before frame() can build the tab, because the tab is built only on
        // first use.
        set_program_folder(QUILLBOX_PROGRAM_DIR);
        set_appdata_base(dir / "appdata");
    }
    // Empties the command so a stub from this test does not carry into the next test in the
    // process.
    void TearDown() override { set_tesseract_cmd(QString()); }

    ScannerFrame& frame()
    {
        // Built lazily, after SetUp and after any set-up the test does first; the parent widget
        // owns the tab and deletes it when m_parent is destroyed.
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
        // EXPECT rather than ASSERT because the helper returns a value; a failed save still yields
        // the path.
        EXPECT_TRUE(render_page(lines, size, 40).save(path));
        return path;
    }

    // Loads `path` and waits until its pre-fill has handed everything over.
    void load_and_wait(const QString& path)
    {
        // The spy is attached before load_image so a quickly finished pre-fill is not missed; 120
        // s leaves room for the real engine.
        QSignalSpy done(&frame(), &ScannerFrame::prefill_finished);
        frame().load_image(path);
        ASSERT_TRUE(done.wait(120000)) << "no pre-fill finished";
    }

    QSize preview_pixmap_size() { return frame().preview_label->pixmap().size(); }

    // A failed load starts no pre-fill: the one `prefills` sees is that of the next page loaded.
    void expect_only_prefill_is_the_next_pages(const QSignalSpy& prefills)
    {
        // The spy was made before the failed load; exactly one signal, carrying the next page's
        // path as its first argument, shows the failed load emitted none.
        const QString next = image_file("next.png", {300, 200});
        load_and_wait(next);
        ASSERT_EQ(prefills.size(), 1);
        EXPECT_EQ(prefills.at(0).at(0).toString(), next);
    }

    // Declared before cwd, which uses its path: dir is built first and removed last, after the
    // working directory has been put back.
    TempFolder dir;
    ScopedWorkingDirectory cwd{dir.path()};
    ScriptedUi boxes;

private:
    // Declared after boxes, so the tab is deleted while the scripted boxes and the folders still
    // exist.
    std::unique_ptr<QWidget> m_parent;
    ScannerFrame* m_frame = nullptr;
};

TEST_F(ScannerFrameTest, RealEngineFillsTheFormAndAppendsLaterSummaries)
{
    const QString page = image_file("invoice.png", {1275, 1650},
                                    {"INVOICE 48213", "Date: 2024-03-15", "Total: $1,234.50", "Thank you."});
    // A total set beforehand is replaced once the page yields one.
    frame().total_amount_entry->setText("99");
    load_and_wait(page);

    // The preview is scaled to 400 pixels high: 1275 * 400 / 1650 ≈ 309.1, so it is 309 wide.
    EXPECT_EQ(preview_pixmap_size(), QSize(309, 400));
    EXPECT_TRUE(frame().save_button->isEnabled());
    EXPECT_EQ(frame().date_entry->date(), QDate(2024, 3, 15));
    // The total drops the thousands comma (1,234.50 becomes 1234.50), while the summary's Totals
    // line keeps it.
    EXPECT_EQ(frame().total_amount_entry->text(), "1234.50");
    EXPECT_EQ(frame().control_number_entry->text(), "48213");
    const QString summary = frame().summary_text->toPlainText();
    EXPECT_TRUE(summary.startsWith("Dates: 2024-03-15\nTotals: 1,234.50\nIDs: 48213\n")) << summary.toStdString();

    // A control number the user typed stays; the new summary goes below the old one.
    frame().control_number_entry->setText("MY-1");
    // Loads the same page again; the second summary follows the first after a --- line, so IDs:
    // 48213 appears twice.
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

    // An empty result leaves the typed total (42) and the summary untouched.
    fake_engine("");
    load_and_wait(page);
    EXPECT_EQ(frame().total_amount_entry->text(), "42");
    EXPECT_EQ(frame().summary_text->toPlainText(), "");

    // Any text without an amount sets the total to 0.00 and puts the raw text in the summary; the
    // control number has the DOC- form.
    fake_engine("Hello there");
    load_and_wait(page);
    EXPECT_EQ(frame().total_amount_entry->text(), "0.00");
    EXPECT_EQ(frame().summary_text->toPlainText(), "Hello there");
    EXPECT_TRUE(frame().control_number_entry->text().startsWith("DOC-"));
}

// Counts the queued calls the application object receives: the pre-fill hands its results over that way.
class HandOffCounter final : public QObject {
public:
    // Installed on the application object at construction; Qt removes the filter when this object
    // is destroyed.
    HandOffCounter() { QCoreApplication::instance()->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only MetaCall events addressed to the application are counted; returning false lets
        // every event be delivered as usual.
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall)
            ++count;
        return false;
    }
    int count = 0;
};

TEST_F(ScannerFrameTest, TabClosedWhileItsPrefillRunsGetsNothing)
{
    fake_engine("INVOICE 48213 Total: 5.00");
    const QString page = image_file("page.png", {300, 200});
    ScannerFrame& open_tab = frame();
    HandOffCounter hand_offs;
    // The same page on an open tab first: how many hand-offs one pre-fill of it makes.
    load_and_wait(page);
    // The reference count: one full pre-fill of this page on an open tab makes at least 3
    // hand-offs.
    const int per_prefill = hand_offs.count;
    ASSERT_GE(per_prefill, 3);
    // Resets the open tab so any field a late hand-off touched would show; its new control number
    // is kept for comparison.
    open_tab.refresh_scanner_list();
    const QString control_number = open_tab.control_number_entry->text();

    // Starts counting again for the tab that is about to be closed.
    hand_offs.count = 0;
    {
        // The second tab is owned by a stack parent and deleted with it at the closing brace while
        // its pre-fill is still running.
        QWidget parent;
        (new ScannerFrame(&parent))->load_image(page);
        // Closed at once: every hand-off waits in the queue until the event loop runs, after this.
    }
    // Waits up to 60 s until as many hand-offs as one whole pre-fill have arrived, so every result
    // of the closed tab has been delivered before the open tab is checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hand_offs.count >= per_prefill; }, 60000))
        << hand_offs.count << " of " << per_prefill << " hand-offs arrived";
    EXPECT_EQ(open_tab.summary_text->toPlainText(), "");
    EXPECT_EQ(open_tab.total_amount_entry->text(), "");
    EXPECT_EQ(open_tab.control_number_entry->text(), control_number);
    EXPECT_TRUE(boxes.boxes.isEmpty());
}

TEST_F(ScannerFrameTest, SaveFilesRecordStoredFileAndImagesCopy)
{
    // An A4 page at 300 dpi is filed whole; the 400-pixel preview is only what the tab shows.
    fake_engine("");
    // An empty engine result leaves the form alone, so no total is ever filled in.
    load_and_wait(image_file("page.png", {2480, 3508}));
    // 2480 * 400 / 3508 ≈ 282.8, so the preview is 282 pixels wide at 400 high.
    EXPECT_EQ(preview_pixmap_size(), QSize(282, 400));
    const QString control_number = frame().control_number_entry->text();
    const QString date = frame().date_entry->date().toString("yyyy-MM-dd");
    // The padded values show that the save trims each text field before storing it.
    frame().name_entry->setText("  Electric bill ");
    frame().category_combo->setEditText("Utilities");
    frame().summary_text->setPlainText("  March  ");
    frame().tags_entry->setText(" home, power ");
    frame().vendor_entry->setText(" Grid Co ");
    frame().save_document();

    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Success");
    EXPECT_EQ(boxes.boxes[0].text, "Document saved successfully!");

    // The images copy lies under images/ in the working directory, is named
    // <control>_<yyyy-MM-dd>.png, and keeps the full page size.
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
    // No total was typed, yet the record holds 0.00.
    EXPECT_EQ(record->total_amount, "0.00");
    EXPECT_EQ(record->vendor, "Grid Co");
    EXPECT_EQ(record->document_type, "image");
    // The stored file is named by the control number alone, with no date.
    EXPECT_EQ(std::filesystem::path(record->file_path).filename(), (control_number + ".png").toStdString());
    const QImage stored(QString::fromStdString(record->file_path));
    EXPECT_EQ(stored.size(), QSize(2480, 3508));
    EXPECT_EQ(stored.pixelColor(0, 0), QColor(Qt::white));

    // The save reset clears everything, tags, total and vendor included.
    EXPECT_EQ(frame().name_entry->text(), "");
    // The reset brings a new control number.
    EXPECT_NE(frame().control_number_entry->text(), control_number);
    EXPECT_EQ(frame().tags_entry->text(), "");
    EXPECT_EQ(frame().vendor_entry->text(), "");
    EXPECT_EQ(frame().category_combo->currentIndex(), 0);
    EXPECT_FALSE(frame().save_button->isEnabled());
    EXPECT_EQ(frame().preview_label->text(), "No image selected");

    // The same control number again: the copy is rewritten, the store adds nothing, the form stays.
    load_and_wait(image_file("photo2.png", {200, 100}));
    // Reuses the first control number: the save fails with an error box, but by then the images
    // copy has been overwritten with the 200x100 page.
    frame().name_entry->setText("Second");
    frame().control_number_entry->setText(control_number);
    frame().save_document();
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].kind, "error");
    EXPECT_EQ(boxes.boxes[1].title, "Error");
    EXPECT_EQ(boxes.boxes[1].text, "The document was not saved: control number " + control_number + " is already in use");
    EXPECT_EQ(frame().name_entry->text(), "Second");
    EXPECT_TRUE(frame().save_button->isEnabled());
    EXPECT_EQ(QImage(QString::fromStdString(copy.string())).size(), QSize(200, 100));
    // The stored record is still the first one, named Electric bill.
    EXPECT_EQ(store.get_document_by_control_number(control_number.toStdString())->name, "Electric bill");
}

TEST_F(ScannerFrameTest, SaveRefusesWithoutImageNameOrSafeControlNumber)
{
    // With no image loaded, the save only shows a warning.
    frame().save_document();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "warning");
    EXPECT_EQ(boxes.boxes[0].text, "Please scan or select an image first.");

    fake_engine("");
    load_and_wait(image_file("page.png", {300, 200}));
    // A name made only of spaces counts as no name.
    frame().name_entry->setText("   ");
    frame().save_document();
    EXPECT_EQ(boxes.boxes.last().text, "Please provide a document name and control number.");

    frame().name_entry->setText("Letter");
    // Each rejected control number (a parent reference, a slash of either kind, a double dot, a
    // tab character) adds exactly one warning that mentions the control number.
    for (const QString& bad : QStringList{"../escape", "a/b", "a\\b", "x..y", "tab\there"}) {
        frame().control_number_entry->setText(bad);
        const auto shown = boxes.boxes.size();
        frame().save_document();
        ASSERT_EQ(boxes.boxes.size(), shown + 1) << bad.toStdString();
        EXPECT_EQ(boxes.boxes.last().kind, "warning");
        EXPECT_EQ(boxes.boxes.last().title, "Warning");
        EXPECT_TRUE(boxes.boxes.last().text.contains("control number")) << bad.toStdString();
    }
    // Nothing was written to images/; is_empty throws if the folder is missing, so the folder must
    // exist by now.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "images"));
}

TEST_F(ScannerFrameTest, RestoreResetClearsEveryFieldAndLoadFailuresChangeNothing)
{
    fake_engine("");
    load_and_wait(image_file("page.png", {300, 200}));
    const QString control_number = frame().control_number_entry->text();
    frame().name_entry->setText("Name");
    frame().category_combo->setEditText("Utilities");
    frame().summary_text->setPlainText("Summary");
    frame().tags_entry->setText("t");
    frame().total_amount_entry->setText("1.00");
    frame().vendor_entry->setText("V");
    frame().date_entry->setDate(QDate(2020, 1, 1));
    // refresh_scanner_list ends in a reset of the whole form, with the date back to today and the
    // image cleared.
    frame().refresh_scanner_list();
    EXPECT_EQ(frame().name_entry->text(), "");
    EXPECT_EQ(frame().summary_text->toPlainText(), "");
    EXPECT_NE(frame().control_number_entry->text(), control_number);
    EXPECT_EQ(frame().date_entry->date(), QDate::currentDate());
    EXPECT_EQ(frame().tags_entry->text(), "");
    EXPECT_EQ(frame().total_amount_entry->text(), "");
    EXPECT_EQ(frame().vendor_entry->text(), "");
    EXPECT_TRUE(frame().current_image.isNull());
    EXPECT_FALSE(frame().save_button->isEnabled());
    EXPECT_EQ(frame().preview_label->text(), "No image selected");
    EXPECT_EQ(frame().category_combo->currentText(), "Contract");  // the store's first by name

    // The spy is made before the failed load; the helper checks it at the end.
    QSignalSpy prefills(&frame(), &ScannerFrame::prefill_finished);
    // A .png file holding text: the load fails with an error box, and because the reset cleared
    // the image, save stays disabled.
    write_text_file(dir / "broken.png", "not an image");
    frame().load_image(QString::fromStdString((dir / "broken.png").string()));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Error");
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Failed to load image: "));
    EXPECT_FALSE(frame().save_button->isEnabled());
    expect_only_prefill_is_the_next_pages(prefills);

    // A phone file that vanished is ignored.
    frame().handle_mobile_upload(QString::fromStdString((dir / "gone.jpg").string()));
    EXPECT_EQ(boxes.boxes.size(), 1);
}

TEST_F(ScannerFrameTest, TruncatedImageCannotBeOpenedAndChangesNothing)
{
    fake_engine("");
    // An 800x600 page is loaded first, so the checks below can see that it is kept.
    load_and_wait(image_file("good.png", {800, 600}));
    const QSize shown = preview_pixmap_size();
    QSignalSpy prefills(&frame(), &ScannerFrame::prefill_finished);
    for (const char* format : {"png", "jpg"}) {
        const auto whole = dir / (std::string("page.") + format);
        // The same page is saved as PNG and as JPEG, then cut to its first half.
        ASSERT_TRUE(render_page({"INVOICE 48213", "Total: $1,234.50"}, {1600, 2000}).save(
            QString::fromStdString(whole.string()), format));
        const std::string bytes = read_text_file(whole);
        const auto cut = dir / (std::string("cut.") + format);
        write_text_file(cut, bytes.substr(0, bytes.size() / 2));

        const auto shown_boxes = boxes.boxes.size();
        // Captures standard error to show that the cut file writes nothing to the console.
        CapturedStderr console;
        frame().load_image(QString::fromStdString(cut.string()));
        EXPECT_EQ(console.text(), "") << format;
        ASSERT_EQ(boxes.boxes.size(), shown_boxes + 1) << format;
        EXPECT_EQ(boxes.boxes.last().title, "Error");
        EXPECT_TRUE(boxes.boxes.last().text.startsWith("Failed to load image: ")) << boxes.boxes.last().text.toStdString();
        // The earlier page stays: save is still enabled and the preview and current image are
        // unchanged.
        EXPECT_TRUE(frame().save_button->isEnabled());
        EXPECT_EQ(preview_pixmap_size(), shown);
        EXPECT_EQ(frame().current_image.size(), QSize(800, 600));
    }
    expect_only_prefill_is_the_next_pages(prefills);
}

TEST_F(ScannerFrameTest, BrowseLoadsTheChosenFile)
{
    fake_engine("");
    const QString page = image_file("page.png", {800, 1200});
    // The chooser answer is queued before browsing; 800 * 400 / 1200 ≈ 266.7 gives a 266x400
    // preview.
    boxes.file_answers.enqueue(page);
    QSignalSpy done(&frame(), &ScannerFrame::prefill_finished);
    frame().browse_document();
    ASSERT_TRUE(done.wait(30000));
    EXPECT_EQ(boxes.chooser_titles, QStringList{"Select Document Image"});
    EXPECT_EQ(preview_pixmap_size(), QSize(266, 400));
    frame().browse_document();  // cancelled: nothing changes
    EXPECT_EQ(preview_pixmap_size(), QSize(266, 400));
}

// SANE reads SANE_CONFIG_DIR once per process, at the first sane_init: the whole binary runs on one
// configuration of its own, written before the first test, with two test devices ("test:0" and
// "test:1") and nothing of the machine's scanners. Their options stay set per device across
// sane_close, so each test gives both devices the options it needs.
class SaneTestBackend final : public ::testing::Environment {
public:
    void SetUp() override
    {
        const auto base = std::filesystem::temp_directory_path();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer; a
        // null result fails the set-up.
        std::string folder = (base / "sane-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        m_folder = folder;
        // dll.conf lists only the test backend, so no other scanner backend is loaded.
        write_config(m_folder, "test\n");
        // Set before any test runs, and so before the first sane_init that reads it.
        qputenv("SANE_CONFIG_DIR", QByteArray::fromStdString(m_folder.string()));
        // sane_exit unloads the test backend, after which the leak checker can no longer name it as
        // the owner of a buffer it loses now and then (under load): kept loaded, the report names
        // the backend, and tests/lsan.supp lets that leak of the library's own pass.
        ::dlopen(QUILLBOX_SANE_BACKEND_DIR "/libsane-test.so.1", RTLD_NOW | RTLD_NODELETE);
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps a folder that cannot be removed from throwing during
        // teardown.
        std::filesystem::remove_all(m_folder, ec);
    }

    // Static so a test can write a configuration of its own; test.conf gives two devices that
    // start grey, 8-bit and 50 dpi with a colour pattern picture.
    static void write_config(const std::filesystem::path& folder, const std::string& dll_conf)
    {
        write_text_file(folder / "dll.conf", dll_conf);
        write_text_file(folder / "test.conf", "number_of_devices 2\n"
                                              "mode Gray\n"
                                              "depth 8\n"
                                              "resolution 50\n"
                                              "test-picture \"Color pattern\"\n");
    }

private:
    std::filesystem::path m_folder;
};
// GoogleTest takes ownership of the environment and runs its SetUp before the first test; this
// static registration happens before main runs the tests.
const auto* const kSaneTestBackend = ::testing::AddGlobalTestEnvironment(new SaneTestBackend);

// Sets options of a device by name; values are given as scanimage takes them.
void set_device_options(const char* device, std::initializer_list<std::pair<const char*, const char*>> options)
{
    SANE_Handle handle = nullptr;
    ASSERT_EQ(sane_open(device, &handle), SANE_STATUS_GOOD) << device;
    for (const auto& [name, value] : options) {
        // SANE's option 0 holds the option count, so the search starts at 1 and stops at a
        // matching name or at the first index with no descriptor.
        SANE_Int index = 1;
        const SANE_Option_Descriptor* option = nullptr;
        while ((option = sane_get_option_descriptor(handle, index)) && !(option->name && std::strcmp(option->name, name) == 0))
            ++index;
        // An unknown name fails here; an ASSERT in this helper returns only from the helper, which
        // is why callers check HasFatalFailure.
        ASSERT_NE(option, nullptr) << name;
        SANE_Status status = SANE_STATUS_INVAL;
        if (option->type == SANE_TYPE_STRING) {
            std::string text(value);
            // SANE reads option->size bytes for a string, so the buffer grows to at least that
            // size with zero bytes, which keeps the value terminated.
            text.resize(std::max<std::size_t>(text.size() + 1, static_cast<std::size_t>(option->size)));
            status = sane_control_option(handle, index, SANE_ACTION_SET_VALUE, text.data(), nullptr);
        } else {
            // A boolean takes yes as true and anything else as false. Fixed-point values go
            // through SANE_FIX, so 1.5 becomes 1.5 * 65536. All other types are read as integers.
            SANE_Word word = option->type == SANE_TYPE_BOOL    ? (std::strcmp(value, "yes") == 0 ? SANE_TRUE : SANE_FALSE)
                             : option->type == SANE_TYPE_FIXED ? SANE_FIX(std::atof(value))
                                                               : std::atoi(value);
            status = sane_control_option(handle, index, SANE_ACTION_SET_VALUE, &word, nullptr);
        }
        EXPECT_EQ(status, SANE_STATUS_GOOD) << device << " " << name << "=" << value;
    }
    sane_close(handle);
}

class ScanTest : public ScannerFrameTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, for the program and per-user folders.
        ScannerFrameTest::SetUp();
        ASSERT_TRUE(scanner::available()) << scanner::init_error().toStdString();
        // A different device list means SANE was started under another configuration in this
        // process, e.g. by the no-device test; SANE does not read its configuration again, so the
        // test is skipped.
        if (scanner::device_names() != QStringList{"test:0", "test:1"})
            GTEST_SKIP() << "SANE was started with another configuration in this process";
        for (const char* device : {"test:0", "test:1"})
            set_device_options(device, {{"mode", "Gray"}, {"resolution", "50"}, {"read-delay", "no"}});
        // Cleared so that a test selects a device only by setting this variable itself.
        qunsetenv("SANE_DEFAULT_DEVICE");
    }

    // Scans through the tab and waits until the page's pre-fill has handed everything over.
    std::filesystem::path scan_and_wait()
    {
        // The spy is attached before the scan; the path returned is the first argument of the
        // first signal, or empty when none came within 60 s.
        QSignalSpy done(&frame(), &ScannerFrame::prefill_finished);
        frame().scan_document();
        EXPECT_TRUE(done.wait(60000)) << "no scanned page reached the pre-fill";
        if (done.isEmpty())
            return {};
        return done.takeFirst().at(0).toString().toStdString();
    }
};

// mode is the SANE mode value; grey is whether the scanned image should be all grey.
struct ScanModeCase {
    const char* name;
    const char* mode;
    bool grey;
};
void PrintTo(const ScanModeCase& c, std::ostream* out) { *out << c.name; }

class ScanModes : public ScanTest, public ::testing::WithParamInterface<ScanModeCase> {};

TEST_P(ScanModes, TestBackendPageLandsInThePreview)
{
    set_device_options("test:0", {{"mode", GetParam().mode}});
    // set_device_options uses ASSERT, which stops only the helper; this check stops the test as
    // well.
    if (HasFatalFailure())
        return;
    fake_engine("");
    const std::filesystem::path scan = scan_and_wait();
    EXPECT_TRUE(boxes.boxes.isEmpty()) << (boxes.boxes.isEmpty() ? "" : boxes.boxes[0].text.toStdString());
    ASSERT_FALSE(frame().current_image.isNull());
    EXPECT_EQ(frame().current_image.allGray(), GetParam().grey);
    EXPECT_FALSE(preview_pixmap_size().isEmpty());
    EXPECT_TRUE(frame().save_button->isEnabled());
    // An empty name field gets a generated Scanned Document name.
    EXPECT_TRUE(frame().name_entry->text().startsWith("Scanned Document "));

    // The page the pre-fill read is the scan saved into the temporary folder.
    EXPECT_EQ(scan.parent_path(), private_temp_folder());
    EXPECT_TRUE(scan.filename().string().starts_with("scan_")) << scan;
    // The scan is saved as a BMP with a scan_ prefix; its pixel size equals the loaded image's and
    // gives the preview size through imaging::preview_size.
    EXPECT_EQ(scan.extension(), ".bmp");
    const QSize scan_size = imaging::image_size(QString::fromStdString(scan.string()));
    EXPECT_EQ(frame().current_image.size(), scan_size);
    EXPECT_EQ(preview_pixmap_size(), imaging::preview_size(scan_size));
}

INSTANTIATE_TEST_SUITE_P(Modes, ScanModes,
                         ::testing::Values(ScanModeCase{"Grey", "Gray", true}, ScanModeCase{"Colour", "Color", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// test:0 scans grey, test:1 colour: the page shows which device scanned.
TEST_F(ScanTest, TheChosenDeviceScansAndAMissingOneFallsBackToTheFirst)
{
    // Switches test:1 to colour, so the scanned image shows which device ran.
    set_device_options("test:1", {{"mode", "Color"}});
    fake_engine("");
    // SANE_DEFAULT_DEVICE selects test:1 here; the typed name is left alone.
    qputenv("SANE_DEFAULT_DEVICE", "test:1");
    frame().name_entry->setText("Kept");
    scan_and_wait();
    ASSERT_FALSE(frame().current_image.isNull());
    EXPECT_FALSE(frame().current_image.allGray()) << "the first device scanned, not the chosen one";
    EXPECT_EQ(frame().name_entry->text(), "Kept");

    // An unknown device name falls back to test:0, as its grey page shows, without any box.
    qputenv("SANE_DEFAULT_DEVICE", "test:99");
    scan_and_wait();
    EXPECT_TRUE(frame().current_image.allGray());
    EXPECT_TRUE(boxes.boxes.isEmpty());
}

TEST_F(ScanTest, ScanRunsOffTheGuiThreadAndShowsThatItLooks)
{
    // 300 dpi and 0.1 s for every block read: a few seconds a page, like a real scanner.
    set_device_options("test:0", {{"resolution", "300"}, {"read-delay", "yes"}, {"read-delay-duration", "100000"}});
    fake_engine("");
    QSignalSpy finished(&frame(), &ScannerFrame::scan_finished);
    QSignalSpy prefilled(&frame(), &ScannerFrame::prefill_finished);
    QElapsedTimer took;
    took.start();
    // Standard output is captured to count how many scans were started.
    testing::internal::CaptureStdout();
    frame().scan_document();
    // scan_document must return within 500 ms, long before the slow device finishes.
    EXPECT_LT(took.elapsed(), 500) << "the scan ran on the GUI thread";
    EXPECT_FALSE(frame().scan_button->isEnabled());
    EXPECT_EQ(frame().scan_button->text(), "Looking for a scanner...");
    frame().scan_document();  // pressed again meanwhile: starts nothing
    const std::string started = testing::internal::GetCapturedStdout();
    // A single Opening scanner dialog... line shows that only the first press started a scan.
    EXPECT_EQ(QString::fromStdString(started).count("Opening scanner dialog..."), 1) << started;

    // A 20 ms timer ticking more than 10 times during the scan shows that the event loop kept
    // running.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(20);
    ASSERT_TRUE(finished.wait(60000));
    // The scan must take longer than 500 ms, or the timing checks above prove nothing.
    EXPECT_GT(took.elapsed(), 500) << "the device was not slow; the test shows nothing";
    EXPECT_GT(ticks, 10) << "the window did not respond during the scan";
    EXPECT_TRUE(frame().scan_button->isEnabled());
    EXPECT_EQ(frame().scan_button->text(), "Scan Document");
    EXPECT_FALSE(frame().current_image.isNull());
    EXPECT_TRUE(boxes.boxes.isEmpty());
    // The pre-fill may end before or after scan_finished, so it is either already recorded or
    // waited for here.
    EXPECT_TRUE(!prefilled.isEmpty() || prefilled.wait(60000));
    EXPECT_EQ(finished.size(), 1);
}

// Needs SANE unstarted in this process, to start it with no backend at all; CTest runs it alone.
TEST_F(ScannerFrameTest, NoScannerDeviceReportsAndOpensTheFileChooser)
{
    // SANE reads its configuration only at the first init, so once SANE is started this
    // configuration cannot take effect.
    if (scanner::initialised())
        GTEST_SKIP() << "SANE was started earlier in this process";
    // An empty dll.conf loads no backend, so no device is found.
    SaneTestBackend::write_config(dir / "sane.d", "");
    // Overrides the path the global environment set, which SANE has not read yet in this process.
    qputenv("SANE_CONFIG_DIR", QByteArray::fromStdString((dir / "sane.d").string()));
    QSignalSpy finished(&frame(), &ScannerFrame::scan_finished);
    frame().scan_document();
    ASSERT_TRUE(finished.wait(30000));
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Scanning Error");
    EXPECT_EQ(boxes.boxes[0].text, "Error while scanning: No scanner devices found");
    // After the error box, the tab opens the file chooser; with no answer queued, nothing is
    // loaded.
    EXPECT_EQ(boxes.chooser_titles, QStringList{"Select Document Image"});
    EXPECT_TRUE(frame().current_image.isNull());
}

}  // namespace

namespace {

// The capture tab inside the real window, at the window's first size and at its minimum.
class CaptureLayout : public MainWindowTest {
protected:
    // Empties the tesseract command that fake_engine_in set, so the stub does not carry into later
    // tests.
    void TearDown() override { set_tesseract_cmd(QString()); }
};

// Switching to another tab and back keeps an unsaved capture whole (a part of it left behind would be
// filed with the next page) while the tab still takes a fresh store and its categories; the reset
// after a restore clears every field.
TEST_F(CaptureLayout, TabSwitchesKeepAnUnsavedCaptureAndARestoreClearsIt)
{
    // With no text given, the stub prints nothing, so the pre-fill leaves alone the values typed
    // below.
    fake_engine_in(dir.path());
    const QString page = QString::fromStdString((dir / "page.png").string());
    ASSERT_TRUE(render_page({"Receipt"}, {300, 200}, 40).save(page));
    QuillboxApp& w = window();
    // Lets the window's queued start-up work run first, so it cannot clear the page loaded next.
    QCoreApplication::processEvents();
    ScannerFrame* tab = w.scan_tab;
    QSignalSpy done(tab, &ScannerFrame::prefill_finished);
    tab->load_image(page);
    ASSERT_TRUE(done.wait(30000));
    tab->name_entry->setText("Lunch");
    tab->category_combo->setEditText("Meals");
    tab->control_number_entry->setText("DOC-KEEP");
    tab->total_amount_entry->setText("12.50");
    tab->vendor_entry->setText("Cafe");
    tab->date_entry->setDate(QDate(2024, 2, 3));
    tab->summary_text->setPlainText("A receipt");
    tab->tags_entry->setText("food");
    const QSize preview = tab->preview_label->pixmap().size();
    // Added through a separate store object while the tab is open, to show that switching back
    // reads the categories again.
    ASSERT_TRUE(DocumentDatabase().add_category("Added Meanwhile"));

    const auto form = [tab] {
        return QStringList{tab->name_entry->text(), tab->category_combo->currentText(),
                           tab->control_number_entry->text(), tab->total_amount_entry->text(),
                           tab->vendor_entry->text(), tab->date_entry->date().toString(Qt::ISODate),
                           tab->summary_text->toPlainText(), tab->tags_entry->text()};
    };
    const QStringList typed{"Lunch", "Meals", "DOC-KEEP", "12.50", "Cafe", "2024-02-03", "A receipt", "food"};
    // Visits tab 1 and then tab 2, each time returning to the capture tab at index 0.
    for (int other : {1, 2}) {
        w.notebook->setCurrentIndex(other);
        w.notebook->setCurrentIndex(0);
        EXPECT_EQ(form(), typed) << "back from tab " << other;
        EXPECT_FALSE(tab->current_image.isNull());
        EXPECT_EQ(tab->preview_label->pixmap().size(), preview);
        EXPECT_TRUE(tab->save_button->isEnabled());
    }
    EXPECT_GE(tab->category_combo->findText("Added Meanwhile"), 0) << "the categories are read afresh";

    // After the reset the category shows Added Meanwhile, now the first by name because it sorts
    // before Contract; the control number is compared with itself in the list and checked
    // separately below.
    w.reload_application();  // what a restore ends with
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    EXPECT_EQ(form(), (QStringList{"", "Added Meanwhile", tab->control_number_entry->text(), "", "", today, "", ""}));
    EXPECT_NE(tab->control_number_entry->text(), "DOC-KEEP");
    EXPECT_TRUE(tab->control_number_entry->text().startsWith("DOC-"));
    EXPECT_TRUE(tab->current_image.isNull());
    EXPECT_FALSE(tab->save_button->isEnabled());
    EXPECT_EQ(tab->preview_label->text(), "No image selected");
}

TEST_F(CaptureLayout, FieldsKeepTheirHeightAndThePreviewScrolls)
{
    fake_engine_in(dir.path());
    const QString page = QString::fromStdString((dir / "a4.png").string());
    // A 2480x3508 page, so the preview is 282x400 and taller than its pane at both sizes.
    ASSERT_TRUE(render_page({"A4 page"}, {2480, 3508}, 60).save(page));
    QuillboxApp& w = window();
    w.show();
    QCoreApplication::processEvents();  // the first tab's reset is queued at start: before the page comes
    ScannerFrame* tab = w.scan_tab;
    QSignalSpy done(tab, &ScannerFrame::prefill_finished);
    tab->load_image(page);
    ASSERT_TRUE(done.wait(30000));

    // Checks the layout at 900x700 and at the window's minimum size.
    for (const QSize size : {QSize(900, 700), w.minimumSize()}) {
        w.resize(size);
        QCoreApplication::processEvents();  // the queued layout requests
        // The window must take exactly this size, or the checks would describe some other size.
        ASSERT_EQ(w.size(), size);
        const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
        // For a person to look at: build/screenshots/capture_900x700.png and _600x500.png.
        const auto shots = std::filesystem::path(QUILLBOX_PROGRAM_DIR) / "screenshots";
        std::filesystem::create_directories(shots);
        w.grab().save(QString::fromStdString((shots / ("capture_" + at + ".png")).string()));

        // Every input and button, plus each visible label other than the preview, is checked for
        // size, position and overlap.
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
            // No field is squeezed below its minimum size hint in either direction.
            EXPECT_GE(field->height(), field->minimumSizeHint().height()) << at << " " << field->metaObject()->className();
            EXPECT_GE(field->width(), field->minimumSizeHint().width()) << at << " " << field->metaObject()->className();
            if (at_first_size) {
                EXPECT_TRUE(tab->rect().contains(r)) << at << " " << field->metaObject()->className();
            }
        }
        // The summary stays at least four text lines tall.
        EXPECT_GE(tab->summary_text->height(), tab->summary_text->fontMetrics().lineSpacing() * 4) << at;
        // The form never needs a sideways scroll; the 400-pixel preview scrolls in its smaller pane.
        if (auto* form = qobject_cast<QScrollArea*>(tab->findChild<QSplitter*>()->widget(1))) {
            EXPECT_LE(form->widget()->width(), form->viewport()->width()) << at;
            // The form's vertical scroll bar shows only at the minimum size.
            EXPECT_EQ(form->verticalScrollBar()->isVisible(), !at_first_size) << at;
        }
        // The preview keeps its 282x400 pixmap. Its viewport is shorter than 400 and the scroll
        // range covers the rest, so a 300-pixel viewport needs a maximum of at least 100.
        EXPECT_EQ(tab->preview_label->pixmap().size(), QSize(282, 400));
        EXPECT_LT(tab->preview_area->viewport()->height(), 400) << at;
        EXPECT_GE(tab->preview_area->verticalScrollBar()->maximum(), 400 - tab->preview_area->viewport()->height()) << at;
        // Compares every pair of fields once, with j starting after i; no two may overlap.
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
