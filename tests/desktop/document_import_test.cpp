/*
 * Drives the View tab's document import end to end through a scripted user interface. Each test
 * queues answers for the file chooser, the name prompt and yes/no questions, then calls
 * import_document. It then reads back the shown boxes, the records in the store and the staged
 * copies. The fixture points TMPDIR at a folder of its own for the test's lifetime and puts the
 * old value back afterwards. It can also register a Word-to-PDF backend built around a shell stub,
 * and it unregisters that backend before freeing it. Images, PDFs, Word files and other files each
 * take their own path, checked by control number pattern, category, type and the names of the
 * staged and stored copies.
 */
#include "desktop/documents/document_import.h"
#include "desktop/engine/pdf/word_to_pdf.h"
#include "store/settings_file.h"
#include "tests/desktop/view_tab_fixture.h"
#include "tests/support/docx_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/qstring_printer.h"
#include "ui/busy_indicator.h"

#include <QDate>
#include <QLabel>
#include <QTimer>
#include <QRegularExpression>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Converts a filesystem path to the QString form that the scripted chooser answers and the
// expected messages use.
QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// The import through the View tab of a window; staged copies land in a temporary folder of the test's own.
class DocumentImportTest : public ViewTabTest {
protected:
    DocumentImportTest()
    {
        // Keeps the caller's TMPDIR, if there is one, so the destructor can put it back; otherwise
        // the test's folder would stay in the environment of every later test in the process.
        if (const char* old = std::getenv("TMPDIR"))
            m_old_tmpdir = old;
        // The folder must exist before TMPDIR names it; the final 1 lets setenv overwrite a value
        // that is already set.
        fs::create_directories(temp / "tmp");
        ::setenv("TMPDIR", (temp / "tmp").c_str(), 1);
    }
    ~DocumentImportTest() override
    {
        // The global backend pointer is cleared first: m_libreoffice is destroyed only after this
        // body runs, so the global never points at a freed backend.
        set_libreoffice_backend(nullptr);
        // Restores the earlier TMPDIR, or removes the variable when there was none.
        if (m_old_tmpdir)
            ::setenv("TMPDIR", m_old_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // A source file with a modification time in the past, so a copy that loses it shows.
    fs::path source(const std::string& name, const std::string& content = "source bytes")
    {
        const fs::path file = temp / "picked" / name;
        write_text_file(file, content);
        // 24 * 400 hours puts the time 400 days back, far enough that a copy stamped with the
        // current time cannot match it.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        return file;
    }

    // Answers the chooser with `file` and the name prompt with `name` (nothing: Cancel).
    bool import(const fs::path& file, std::optional<QString> name)
    {
        // Both answers are queued before the call because import_document takes them in order: the
        // chooser's path first, then the name prompt's text.
        ui.file_answers.enqueue(qpath(file));
        ui.text_answers.enqueue(name);
        return tab->import_document();
    }

    void use_libreoffice(LibreOfficeBackend::Options options)
    {
        m_libreoffice = std::make_unique<LibreOfficeBackend>(std::move(options));
        set_libreoffice_backend(m_libreoffice.get());
    }

    // A converter that writes a small PDF the way LibreOffice names it; `first` runs before it writes.
    void use_converter_stub(const std::string& first = "")
    {
        const fs::path stub = temp / "bin" / "office-stub";
        // The script walks its arguments, keeping the one after --outdir as the output folder and
        // the last one as the source. It then writes a one-line PDF named after the source without
        // its extension, so for Minutes.docx it writes <outdir>/Minutes.pdf. `first` is pasted in
        // before the loop, so it can wait or exit before any output exists.
        write_text_file(stub, "#!/bin/sh\n" + first + "out=''; prev=''\nfor a in \"$@\"; do [ \"$prev\" = --outdir ] && out=\"$a\"; "
                              "prev=\"$a\"; src=\"$a\"; done\nname=$(basename -- \"$src\")\n"
                              "printf '%%PDF-1.4 stub\\n' > \"$out/${name%.*}.pdf\"\n");
        // owner_all gives the owner read, write and execute, which lets the backend run the stub
        // as a program.
        fs::permissions(stub, fs::perms::owner_all);
        // Hands the backend the stub's path; use_libreoffice also registers that backend globally,
        // where the import finds it.
        use_libreoffice({{qpath(stub)}, std::chrono::seconds(60)});
    }

    std::vector<fs::path> staged_files() const
    {
        std::vector<fs::path> files;
        // Counts only regular files directly in the private folder; the iterator does not descend,
        // and it throws if the folder does not exist.
        for (const auto& entry : fs::directory_iterator(private_temp_folder()))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        return files;
    }

    DocumentRecord only_document()
    {
        const auto all = store->get_all_documents();
        // EXPECT rather than ASSERT lets the caller go on checking; an empty store yields a
        // default record instead of calling front() on an empty vector.
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? DocumentRecord{} : all.front();
    }

    QStringList box_titles() const
    {
        QStringList titles;
        // Titles come in the order the boxes were shown, so comparing the list also checks the
        // sequence.
        for (const ShownBox& box : ui.boxes)
            titles << box.title;
        return titles;
    }

    // Uses the same yyyy-MM-dd form that the record's date field is compared in.
    static QString today() { return QDate::currentDate().toString("yyyy-MM-dd"); }

private:
    // Empty when TMPDIR was unset at construction, which tells the destructor to unset it again.
    std::optional<std::string> m_old_tmpdir;
    // Owns the backend that use_libreoffice registers.
    std::unique_ptr<LibreOfficeBackend> m_libreoffice;
};

bool same_mtime(const fs::path& a, const fs::path& b)
{
    // Zero-initialised stat buffers. The result is false if either file cannot be stat'ed, and
    // both seconds and nanoseconds must agree, so a copy that loses sub-second precision also
    // fails.
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_mtim.tv_sec == sb.st_mtim.tv_sec &&
           sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec;
}

TEST_F(DocumentImportTest, ImageIsStoredFromALowerCasedCopyThatKeepsTheFileTimes)
{
    const fs::path photo = source("Photo.JPG");
    EXPECT_TRUE(import(photo, QStringLiteral("Holiday")));

    EXPECT_EQ(ui.chooser_titles, QStringList({"Import Document"}));
    ASSERT_EQ(ui.prompts.size(), 1);
    EXPECT_EQ(ui.prompts[0].title, "Document Name");
    EXPECT_EQ(ui.prompts[0].label, "Enter document name:");
    // For an image, the prompt offers the picked file's full name, with its extension and case
    // kept.
    EXPECT_EQ(ui.prompts[0].initial_text, "Photo.JPG");

    const DocumentRecord doc = only_document();
    // The control number is DOC_, then the file name without its extension, then eight lower-case
    // hex digits, e.g. DOC_Photo_1a2b3c4d.
    EXPECT_TRUE(QRegularExpression("^DOC_Photo_[0-9a-f]{8}$").match(QString::fromStdString(doc.control_number)).hasMatch())
        << doc.control_number;
    EXPECT_EQ(doc.name, "Holiday");
    EXPECT_EQ(doc.category, "Image");
    EXPECT_EQ(doc.document_type, "image");
    EXPECT_EQ(QString::fromStdString(doc.date), today());
    EXPECT_TRUE(doc.summary.value_or("").empty() && doc.tags.value_or("").empty());

    // Staged in the private per-user temporary folder.
    EXPECT_EQ(fs::status(private_temp_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    // There is exactly one staged copy. It is named by the control number with the extension
    // lower-cased (.JPG becomes .jpg), and its modification time equals the 400-day-old source's.
    const auto staged = staged_files();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].filename(), doc.control_number + ".jpg");
    EXPECT_TRUE(same_mtime(staged[0], photo));

    ASSERT_FALSE(ui.boxes.isEmpty());
    EXPECT_EQ(last_box().title, "Import Successful");
    EXPECT_EQ(last_box().text, "Document 'Holiday' imported successfully.");
    // The tab's document list shows only the new record, by its control number.
    EXPECT_EQ(rows(), QStringList({QString::fromStdString(doc.control_number)}));
}

// One reference-document case; test_name also names the instantiated test and is what PrintTo
// prints.
struct ReferenceCase {
    const char* test_name;
    // The picked file's name, which is also the text the name prompt starts with.
    const char* file_name;
    // The part of the control number between DOC_ and the hex suffix; it is escaped before it goes
    // into a pattern.
    const char* base_name;
    const char* staged_suffix;  // after the control number (nullptr: not checked)
    // The store names the copy of a file without extension with ".png", ".bashrc" included.
    const char* stored_suffix;
};

// GoogleTest calls this to print a parameter in failure output, instead of dumping the struct's
// bytes.
void PrintTo(const ReferenceCase& c, std::ostream* out) { *out << c.test_name; }

class ReferenceImport : public DocumentImportTest, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(ReferenceImport, OtherFilesAreStoredAsReferenceDocuments)
{
    const ReferenceCase& c = GetParam();
    // Other files still import; the first box shown is the notice that they are kept as
    // references.
    EXPECT_TRUE(import(source(c.file_name), QStringLiteral("Kept")));
    ASSERT_GE(ui.boxes.size(), 1);
    EXPECT_EQ(ui.boxes.first().title, "Document Import");
    EXPECT_EQ(ui.boxes.first().text,
              "This document type will be imported as a reference. No content extraction will be performed.");
    // value(0) yields an empty prompt record when none was shown, so this check fails instead of
    // reading out of range.
    EXPECT_EQ(ui.prompts.value(0).initial_text, c.file_name);

    const DocumentRecord doc = only_document();
    const QString control = QString::fromStdString(doc.control_number);
    // escape keeps the dots in names such as -q3.totals literal in the pattern.
    EXPECT_TRUE(QRegularExpression("^DOC_" + QRegularExpression::escape(c.base_name) + "_[0-9a-f]{8}$").match(control).hasMatch())
        << doc.control_number;
    EXPECT_EQ(doc.category, "Document");
    EXPECT_EQ(doc.document_type, "document");
    ASSERT_EQ(staged_files().size(), 1u);
    if (c.staged_suffix) {
        EXPECT_EQ(staged_files()[0].filename(), doc.control_number + c.staged_suffix);
    }
    // The stored copy's name may differ from the staged one: for NOTES the staged copy has no
    // suffix, but the stored one ends in .png.
    EXPECT_EQ(fs::path(doc.file_path).filename().string(), doc.control_number + c.stored_suffix);
}

// Covers four cases. A .tif is not taken as an image. A name without a dot keeps its whole name as
// the base. A leading dot alone stays part of the base (.bashrc). Only the last dot splits, with
// the extension lower-cased, so -q3.totals.CSV gives -q3.totals and .csv. The lambda names each
// instance after test_name.
INSTANTIATE_TEST_SUITE_P(
    Files, ReferenceImport,
    ::testing::Values(ReferenceCase{"TifIsNotTiff", "scan.tif", "scan", ".tif", ".tif"},
                      ReferenceCase{"NoExtension", "NOTES", "NOTES", "", ".png"},
                      ReferenceCase{"LeadingDotOnly", ".bashrc", ".bashrc", nullptr, ".png"},
                      ReferenceCase{"LastDotCounts", "-q3.totals.CSV", "-q3.totals", ".csv", ".csv"}),
    [](const auto& info) { return std::string(info.param.test_name); });

TEST_F(DocumentImportTest, NoFileCancelOrAnEmptyNameStoresNothing)
{
    // No chooser answer is queued, so the chooser returns nothing and the name is never asked for.
    window->import_document();  // File > Import Document
    EXPECT_EQ(ui.chooser_titles, QStringList({"Import Document"}));
    EXPECT_TRUE(ui.prompts.isEmpty());

    // Cancel (nullopt) and an empty name both make import_document return false, and neither one
    // shows a box.
    EXPECT_FALSE(import(source("Photo.png"), std::nullopt));
    EXPECT_FALSE(import(source("Photo.png"), QString()));
    EXPECT_TRUE(store->get_all_documents().empty());
    EXPECT_TRUE(ui.boxes.isEmpty());
    // The copy is made before the name is asked and stays.
    EXPECT_EQ(staged_files().size(), 2u);
}

TEST_F(DocumentImportTest, ACopyTheStoreCannotKeepEndsInImportFailed)
{
    // Points storage at a folder of the test's; the refresh makes the tab take a store object for
    // that folder before the folder is replaced.
    write_text_file(temp / "settings.json", R"({"storage_directory": ")" + (temp / "storage").string() + R"("})");
    tab->refresh_document_list();
    // The storage folder turns into a file under the tab's store object: it cannot keep the copy.
    fs::remove_all(temp / "storage");
    write_text_file(temp / "storage", "not a folder");

    // The import reports failure and shows only the Import Failed box, whose message carries the
    // reason and the storage path.
    EXPECT_FALSE(import(source("Photo.png"), QStringLiteral("Lost")));
    EXPECT_EQ(box_titles(), QStringList({"Import Failed"}));
    EXPECT_TRUE(last_box().text.startsWith("Failed to add document to database: the document store cannot be opened: "))
        << last_box().text.toStdString();
    EXPECT_TRUE(last_box().text.contains("storage")) << last_box().text.toStdString();
    EXPECT_TRUE(store->get_all_documents().empty());
}

TEST_F(DocumentImportTest, PdfFilesGoToThePdfImportWithItsOwnChooser)
{
    // A single answer is queued and the first chooser takes it. The .pdf goes on to the PDF
    // import, whose own chooser finds the queue empty. No name is asked, nothing is stored, and
    // import_document still returns true.
    ui.file_answers.enqueue(qpath(source("Lease.pdf")));
    EXPECT_TRUE(tab->import_document());
    EXPECT_EQ(ui.chooser_titles, QStringList({"Import Document", "Import PDF Document"}));
    EXPECT_TRUE(ui.prompts.isEmpty());
    EXPECT_TRUE(store->get_all_documents().empty());

    // A host with no PDF handler (the nullptr), the tab's database and a callback that does
    // nothing. A PDF then gives only an Error box, and import_document still returns true.
    DocumentImport without_handler(ImportHost{tab, nullptr, [this]() -> DocumentDatabase& { return *tab->db; }, [] {}});
    ui.file_answers.enqueue(qpath(source("Lease.pdf")));
    EXPECT_TRUE(without_handler.import_document());
    EXPECT_EQ(box_titles(), QStringList({"Error"}));
    EXPECT_EQ(last_box().text, "PDF handler not available");
}

// Neither Word nor LibreOffice: the converter's box, the question, then the original as a Word document.
TEST_F(DocumentImportTest, UnconvertibleWordFileCanBeImportedAsItIs)
{
    // With no program given, the backend logs that it cannot find a converter; the one queued Yes
    // answers the question about importing the original.
    use_libreoffice({{}, std::chrono::seconds(60)});
    // Collects the word_to_pdf log, whose five lines show each method being tried in turn before
    // all of them fail.
    LogCapture log("word_to_pdf");
    ui.yes_no_answers.enqueue(true);
    EXPECT_TRUE(import(source("Letter.DOCX"), QStringLiteral("Letter to the bank")));

    EXPECT_EQ(log.lines, QStringList({"ERROR Error converting Word to PDF: Microsoft Word automation (COM) is not "
                                      "available on this platform",
                                      "WARNING Second Word automation binding not available for the alternative method",
                                      "INFO MS Word conversion failed, trying LibreOffice...",
                                      "ERROR LibreOffice not found", "ERROR All conversion methods failed"}));
    // Three boxes, in order: the converter's error, the yes/no question, then a success message
    // with the Word-specific text.
    ASSERT_EQ(ui.boxes.size(), 3);
    EXPECT_EQ(ui.boxes[0].kind, "error");
    EXPECT_EQ(ui.boxes[0].title, "Conversion Failed");
    EXPECT_EQ(ui.boxes[0].text, "Failed to convert Word document to PDF. Please install Microsoft Word or LibreOffice.");
    EXPECT_EQ(ui.boxes[1].kind, "question");
    EXPECT_EQ(ui.boxes[1].title, "Conversion Failed");
    EXPECT_EQ(ui.boxes[1].text,
              "Could not convert Word document to PDF. Would you like to import the original document instead?");
    EXPECT_EQ(ui.boxes[2].title, "Import Successful");
    EXPECT_EQ(ui.boxes[2].text, "Word document 'Letter to the bank' imported successfully.");
    EXPECT_EQ(ui.prompts.value(0).initial_text, "Letter.DOCX");

    // Kept as the original file: WORD_ prefix, category Word Document and a staged .docx copy with
    // its extension lower-cased.
    const DocumentRecord doc = only_document();
    EXPECT_TRUE(QRegularExpression("^WORD_Letter_[0-9a-f]{8}$").match(QString::fromStdString(doc.control_number)).hasMatch())
        << doc.control_number;
    EXPECT_EQ(doc.category, "Word Document");
    EXPECT_EQ(doc.document_type, "word");
    ASSERT_EQ(staged_files().size(), 1u);
    EXPECT_EQ(staged_files()[0].filename(), doc.control_number + ".docx");

    // Answered No, or a file that is gone by the time it is read: nothing more is stored.
    ui.boxes.clear();
    // No yes/no answer is queued now, which counts as No, so Memo.doc is not stored.
    EXPECT_FALSE(import(source("Memo.doc"), QStringLiteral("Memo")));
    const fs::path gone = source("Gone.docx");
    // The chooser returns a path whose file has just been deleted; the import shows File Error
    // with that path, followed by a Conversion Failed box.
    ui.file_answers.enqueue(qpath(gone));
    fs::remove(gone);
    EXPECT_FALSE(tab->import_document());
    // Boxes since clear(): Memo's error and question, then Gone's File Error and one more
    // Conversion Failed.
    EXPECT_EQ(box_titles(), QStringList({"Conversion Failed", "Conversion Failed", "File Error", "Conversion Failed"}));
    EXPECT_EQ(ui.boxes[2].text, "Cannot find file: " + qpath(gone));
    EXPECT_EQ(store->get_all_documents().size(), 1u);
}

// The real converter on a Word file the test makes; the name has a dot and a leading dash.
TEST_F(DocumentImportTest, WordFileIsConvertedByLibreOfficeAndStoredAsPdf)
{
    // A real .docx made by write_docx in a folder created first; the leading dash checks a name
    // that a command line could take for an option.
    const fs::path report = temp / "picked" / "-Q1.report.docx";
    fs::create_directories(report.parent_path());
    write_docx(report, {"Quarterly report", "Second page"});
    EXPECT_TRUE(import(report, QStringLiteral("Quarterly")));

    ASSERT_EQ(ui.prompts.size(), 1);
    // For a Word file the prompt drops the extension: -Q1.report, not -Q1.report.docx.
    EXPECT_EQ(ui.prompts[0].initial_text, "-Q1.report");
    EXPECT_EQ(last_box().title, "Import Successful");
    EXPECT_EQ(last_box().text, "Document 'Quarterly' converted to PDF and imported successfully.");
    const DocumentRecord doc = only_document();
    // Escapes the dot in the base and captures the eight hex digits, so they can be matched
    // against the staged PDF's name.
    const auto match = QRegularExpression("^PDF_-Q1\\.report_([0-9a-f]{8})$").match(QString::fromStdString(doc.control_number));
    ASSERT_TRUE(match.hasMatch()) << doc.control_number;
    EXPECT_EQ(doc.category, "PDF");
    EXPECT_EQ(doc.document_type, "pdf");
    // resolve_document_file maps the record's path to a file on disk; the first five bytes show
    // that the stored copy is a PDF.
    const auto stored = store->resolve_document_file(doc.file_path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(read_text_file(*stored).substr(0, 5), "%PDF-");
    ASSERT_EQ(staged_files().size(), 1u);
    // The staged PDF is named from the base and the same hex suffix, without the PDF_ prefix, e.g.
    // -Q1.report_0a1b2c3d.pdf.
    EXPECT_EQ(staged_files()[0].filename().string(), "-Q1.report_" + match.captured(1).toStdString() + ".pdf");
}

// LibreOffice runs off the GUI thread behind a modal busy window: the stand-in converter goes on only
// once the GUI thread, still handling events, has seen that window; on the GUI thread itself it would
// wait in vain and fail.
TEST_F(DocumentImportTest, WordConversionRunsWhileTheWindowKeepsHandlingEvents)
{
    const fs::path started = temp / "converter-started", go = temp / "converter-may-go-on";
    // The stub marks its start, then checks for the go file every 0.05 s, up to 400 times (about
    // 20 s). It exits with 1 if the file never appears, so the conversion fails unless the timer
    // below fires while the stub waits.
    use_converter_stub("touch '" + started.string() + "'\nfor i in $(seq 1 400); do [ -e '" + go.string() +
                       "' ] && break; sleep 0.05; done\n[ -e '" + go.string() + "' ] || exit 1\n");
    QString busy_text;
    bool busy_holds_input = false;
    QTimer watch;
    // Every 20 ms the timer looks for the busy window and the start marker. Once both are there
    // and go does not exist yet, it records the window's text and whether the window holds modal
    // input, then releases the stub. Checking for go makes this happen only once.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* busy = shown_busy_indicator();
        if (!busy || !fs::exists(started) || fs::exists(go))
            return;
        busy_text = busy->findChild<QLabel*>("busy_text")->text();
        busy_holds_input = QApplication::activeModalWidget() == busy;
        write_text_file(go, "");
    });
    watch.start(20);
    EXPECT_TRUE(import(source("Minutes.docx"), QStringLiteral("Minutes")));
    EXPECT_EQ(busy_text, "Converting Minutes.docx to PDF...");
    EXPECT_TRUE(busy_holds_input);
    EXPECT_EQ(box_titles(), QStringList({"Import Successful"}));
    EXPECT_EQ(only_document().category, "PDF");
    // The busy window is gone by the time import returns.
    EXPECT_EQ(shown_busy_indicator(), nullptr);
}

// Once the converted document is stored, a later failure (here the refresh's new store object) is reported;
// the same file is not imported a second time as a reference document.
TEST_F(DocumentImportTest, FailureAfterTheConvertedDocumentIsStoredDoesNotImportItAgain)
{
    use_converter_stub();
    // When the success box appears, the settings are rewritten with a database path under
    // /dev/null, where no folder can exist, so the store object opened by the following refresh
    // fails.
    ui.on_box = [this](const ShownBox& box) {
        if (box.title == "Import Successful")
            write_text_file(temp / "settings.json", R"({"db_path": "/dev/null/documents.db"})");
    };
    // import returns false and shows Conversion Error after the success box, yet the store still
    // holds only the single PDF record.
    EXPECT_FALSE(import(source("Minutes.docx"), QStringLiteral("Minutes")));
    EXPECT_EQ(box_titles(), QStringList({"Import Successful", "Conversion Error"}));
    EXPECT_TRUE(last_box().text.startsWith("Error converting Word document: ")) << last_box().text.toStdString();
    EXPECT_EQ(only_document().category, "PDF");
}

}  // namespace
