/*
 * Exercises the document viewing tab, its table model and the export dialog. The fixture's
 * ScriptedUi (ui) records each message box shown, each URL opened and each file chooser title, and
 * hands out queued yes/no and file answers, so tests check last_box(), ui.opened and ui.boxes.
 * DocumentTableModel cases drive the model directly with whole lists and with batch readers.
 * ViewTabTest cases add documents through the fixture's add(), run the tab's find, view, print,
 * tag and export commands, and read back rows, labels, button states and the store. Print and edit
 * tags act on the current document, which view_document or a highlighted row sets and refresh or
 * find clears.
 */
#include "desktop/export_dialog.h"
#include "desktop/pdf/pdf_handler.h"
#include "tests/desktop/pdf_test_files.h"
#include "desktop/documents/document_search.h"
#include "tests/desktop/view_tab_fixture.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// Builds a record from a control number alone: the name is derived from it, and category and date
// are fixed. The id is left unset, and the batch test assigns its own ids.
DocumentRecord plain_record(const std::string& control_number)
{
    DocumentRecord r;
    r.control_number = control_number;
    // For "A" this gives "Name A", which the check on column 0 below expects.
    r.name = "Name " + control_number;
    r.category = "Invoice";
    r.date = "2024-01-01";
    return r;
}

// Finds a visible top-level window by its title. The tab opens the Edit Tags window without
// handing it back, so tests reach it this way. Gives nullptr when no visible window has that
// title.
QWidget* find_top_level(const QString& title)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title)
            return w;
    return nullptr;
}

}  // namespace

TEST(DocumentTableModel, PassesTheModelTesterThroughResets)
{
    DocumentTableModel model;
    // Fatal mode aborts at the first breach of the item-model contract, so set_documents and clear
    // must both emit consistent reset signals.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.set_documents({plain_record("A"), plain_record("B")});
    EXPECT_EQ(model.rowCount(), 2);
    // Column 1 holds the control number and column 0 the name, matching the default headings
    // checked below.
    EXPECT_EQ(model.index(1, 1).data().toString(), "B");
    EXPECT_EQ(model.index(0, 0).data().toString(), "Name A");
    model.clear();
    EXPECT_EQ(model.rowCount(), 0);
    QStringList headings;
    for (int c = 0; c < model.columnCount(); ++c)
        headings << model.headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headings, (QStringList{"Name", "Control #", "Category", "Date"}));

    // The Search tab's list adds the stored path as a fifth column.
    using Column = DocumentTableModel::Column;
    // The column list chooses which fields appear and in what order. The second argument is the
    // parent.
    DocumentTableModel with_path({Column::Name, Column::ControlNumber, Column::Category, Column::Date, Column::Path},
                                 nullptr);
    QAbstractItemModelTester path_tester(&with_path, QAbstractItemModelTester::FailureReportingMode::Fatal);
    DocumentRecord record = plain_record("C");
    record.file_path = "/stored/C.png";
    with_path.set_documents({record});
    ASSERT_EQ(with_path.columnCount(), 5);
    EXPECT_EQ(with_path.headerData(4, Qt::Horizontal).toString(), "Path");
    // section_of maps a Column to its position in this model's list, here 4.
    EXPECT_EQ(with_path.index(0, with_path.section_of(Column::Path)).data().toString(), "/stored/C.png");
    // A column missing from the model's list maps to -1.
    EXPECT_EQ(model.section_of(Column::Path), -1);
}

// A list read in batches: the first batch at once, the next ones as the view asks, the rest by
// all_documents; each batch continues after the last id read, and a short batch ends the list.
TEST(DocumentTableModel, ReadsBatchesAsTheViewAsksAndAllAtOnceForTheResults)
{
    // The ids are 2, 4, 6 and so on. With batch size B, the first read (0, B) returns ids 2..2B,
    // so the next read starts after id 2B rather than after position B.
    std::vector<DocumentRecord> table;
    for (int i = 1; i <= 1300; ++i) {
        table.push_back(plain_record("N" + std::to_string(i)));
        table.back().id = i * 2;  // ids with gaps: the reader goes by id, not by position
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    // Acts like a keyset query: it returns rows with id greater than after_id, at most limit of
    // them, in table order, and logs each call.
    const auto reader = [&](std::int64_t after_id, std::int64_t limit) {
        calls.emplace_back(after_id, limit);
        DocumentRows batch;
        for (const DocumentRecord& r : table)
            if (r.id > after_id && static_cast<std::int64_t>(batch.size()) < limit)
                batch.append(r);
        return batch;
    };
    DocumentTableModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // set_batches reads the first batch at once, so rowCount is already one batch.
    model.set_batches(reader);
    constexpr int kBatch = static_cast<int>(DocumentTableModel::kBatchRows);
    EXPECT_EQ(model.rowCount(), kBatch);
    // The model is a flat list, so fetching goes through the invalid root index.
    ASSERT_TRUE(model.canFetchMore({}));
    model.fetchMore({});
    EXPECT_EQ(model.rowCount(), 2 * kBatch);
    EXPECT_EQ(model.index(kBatch, 1).data().toString(), QString("N%1").arg(kBatch + 1));
    // all_documents reads every remaining batch, and those rows also become rows of the model, as
    // the next checks show.
    const auto& all = model.all_documents();
    ASSERT_EQ(all.size(), table.size());
    EXPECT_EQ(all.back().control_number, "N1300");
    EXPECT_EQ(model.rowCount(), 1300);
    EXPECT_FALSE(model.canFetchMore({}));
    // There are at least three reads: the one from set_batches, the one from fetchMore, and those
    // made by all_documents.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::pair<std::int64_t, std::int64_t>{0, kBatch}));
    // After the second batch the list holds 2B rows whose last id is 4B, so the third read is (4B,
    // 2B).
    EXPECT_EQ(calls[1].first, kBatch * 2);
    // Each later batch as long as the list so far: scrolling through stays linear in its length.
    EXPECT_EQ(calls[2], (std::pair<std::int64_t, std::int64_t>{kBatch * 4, kBatch * 2}));
    // Once a short batch has ended the list, neither fetchMore nor all_documents may read again.
    const std::size_t reads = calls.size();
    model.fetchMore({});
    model.all_documents();
    EXPECT_EQ(calls.size(), reads);

    // However long the list, with no largest batch: a fixed step, even a large one, makes scrolling to
    // the end of a million rows quadratic again.
    constexpr std::int64_t kLong = 200000;
    calls.clear();
    DocumentTableModel long_list;
    long_list.set_batches([&](std::int64_t after_id, std::int64_t limit) {
        calls.emplace_back(after_id, limit);
        DocumentRows batch;
        // Ids run without gaps from after_id + 1 and are capped at kLong, so only the final batch
        // comes back short.
        for (std::int64_t id = after_id + 1; id <= std::min(after_id + limit, kLong); ++id)
            batch.append(id, {"Document", "N"});
        return batch;
    });
    while (long_list.canFetchMore({}))
        long_list.fetchMore({});
    EXPECT_EQ(long_list.rowCount(), kLong);
    // Here ids equal positions, so after_id is the number of rows read so far. Each limit must be
    // max(after_id, B), which makes the sizes B, B, 2B, 4B and so on, doubling without any cap.
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].second, std::max<std::int64_t>(calls[i].first, kBatch)) << "batch " << i;

    // A store that fails: the first batch's failure reaches the caller, a later one stops the reading.
    bool fail = true;
    const auto failing = [&](std::int64_t after_id, std::int64_t limit) {
        if (fail)
            throw std::runtime_error("database is locked");
        return reader(after_id, limit);
    };
    // A failing first read propagates out of set_batches and leaves an empty model with nothing
    // more to fetch.
    EXPECT_THROW(model.set_batches(failing), std::runtime_error);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.canFetchMore({}));
    fail = false;
    // The first read succeeds. The flag is then raised so that the read made by fetchMore throws.
    model.set_batches(failing);
    fail = true;
    // A failure after the first batch is caught and printed to stdout with this prefix instead of
    // being thrown.
    testing::internal::CaptureStdout();
    model.fetchMore({});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error reading documents: database is locked\n");
    // Rows already read stay in the model, and reading stops for good.
    EXPECT_EQ(model.rowCount(), kBatch);
    EXPECT_FALSE(model.canFetchMore({}));

    // Whole lists replace a batched one and read nothing more.
    model.set_documents({plain_record("X")});
    EXPECT_FALSE(model.canFetchMore({}));
    EXPECT_EQ(model.all_documents().size(), 1u);
}

TEST_F(ViewTabTest, FindByControlNumber)
{
    add("First", "DOC-1", "Invoice");
    add("Second", "DOC-2", "Receipt");

    // An empty entry gives a warning box and performs no search.
    tab->find_by_control();
    EXPECT_EQ(last_box().kind, "warning");
    EXPECT_EQ(last_box().text, "Please enter a control number");

    // Whitespace around the control number is trimmed before matching.
    tab->control_entry->setText("  DOC-2 ");
    tab->find_by_control();
    EXPECT_EQ(rows(), QStringList{"DOC-2"});
    EXPECT_TRUE(tab->export_button->isEnabled());
    ASSERT_EQ(tab->current_search_results().size(), 1u);

    // The match is case-sensitive, so "doc-2" finds nothing. A failed find also clears the rows
    // and results and disables Export.
    tab->control_entry->setText("doc-2");
    tab->find_by_control();
    EXPECT_EQ(last_box().title, "Not Found");
    EXPECT_EQ(last_box().text, "No document found with control number: doc-2");
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_FALSE(tab->export_button->isEnabled());
    EXPECT_TRUE(tab->current_search_results().empty());
}

// name becomes the test suffix, category is the text set in the combo, and expected lists the
// control numbers in row order.
struct CategoryCase {
    const char* name;
    const char* category;
    QStringList expected;
};

class FindByCategory : public ViewTabTest, public ::testing::WithParamInterface<CategoryCase> {};

// Documents are added out of control-number order, so the expected lists show that rows follow
// insertion (id) order.
TEST_P(FindByCategory, ListsInIdOrder)
{
    add("A", "DOC-3", "Receipt");
    add("B", "DOC-1", "Invoice");
    add("C", "DOC-2", "Receipt");
    // The combo is filled before a category is chosen.
    tab->load_categories();
    tab->category_combo->setCurrentText(GetParam().category);
    tab->find_by_category();
    EXPECT_EQ(rows(), GetParam().expected);
    EXPECT_EQ(tab->export_button->isEnabled(), !GetParam().expected.isEmpty());
    EXPECT_EQ(tab->current_search_results().size(), static_cast<std::size_t>(GetParam().expected.size()));
    // A message box appears only when the result is empty.
    if (GetParam().expected.isEmpty()) {
        ASSERT_FALSE(ui.boxes.isEmpty());
        EXPECT_EQ(last_box().text, QString("No documents found in category: ") + GetParam().category);
    } else {
        EXPECT_TRUE(ui.boxes.isEmpty());
    }
}

// "All" lists every document. Otherwise the match is exact and case-sensitive, and a typed
// category that matches no document gives the empty-result box.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindByCategory,
    ::testing::Values(CategoryCase{"All", "All", {"DOC-3", "DOC-1", "DOC-2"}},
                      CategoryCase{"Exact", "Receipt", {"DOC-3", "DOC-2"}},
                      CategoryCase{"CaseMatters", "receipt", {}},
                      CategoryCase{"TypedUnknown", "Nothing here", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewTabTest, CategoryChooserStartsWithAll)
{
    // No documents are added here, yet the combo holds more than "All", with Invoice somewhere
    // after it.
    tab->load_categories();
    ASSERT_GT(tab->category_combo->count(), 1);
    EXPECT_EQ(tab->category_combo->itemText(0), "All");
    EXPECT_EQ(tab->category_combo->currentText(), "All");
    EXPECT_EQ(tab->category_combo->findText("Invoice") > 0, true);
}

TEST_F(ViewTabTest, DetailsTextAndMissingFile)
{
    // The options struct sets tags and a stored type. The details show the stored "WORD" as
    // "Word", and the date comes from the fixture's add.
    const auto doc = add("Tax return", "DOC-1", "Invoice", {.tags = "tax,2024", .document_type = "WORD"});
    tab->view_document("DOC-1");
    EXPECT_EQ(tab->details_label->text(), "Document: Tax return\nControl #: DOC-1\nCategory: Invoice\n"
                                          "Date: 2024-05-06\nType: Word\nTags: tax,2024");
    EXPECT_TRUE(tab->print_button->isEnabled());
    EXPECT_TRUE(tab->edit_tags_button->isEnabled());

    // With the file removed, viewing still fills the details. The preview shows the error with the
    // missing path, and Full Screen stays enabled.
    fs::remove(doc.file_path);
    tab->view_document("DOC-1");
    EXPECT_EQ(tab->preview_label->text(), QString("Error: File not found\n") + QString::fromStdString(doc.file_path));
    EXPECT_TRUE(tab->full_screen_button->isEnabled());
    // Print checks for the file itself and warns when it is gone.
    tab->print_document();
    EXPECT_EQ(last_box().kind, "warning");
    EXPECT_EQ(last_box().title, "Error");
    EXPECT_EQ(last_box().text, "Document file not found");

    // An unknown control number shows an error box and keeps the previously viewed document
    // current.
    tab->view_document("DOC-404");
    EXPECT_EQ(last_box().kind, "error");
    EXPECT_EQ(last_box().text, "Document not found with control number: DOC-404");
    EXPECT_EQ(tab->current_doc->control_number, "DOC-1");
}

TEST_F(ViewTabTest, PrintSendsTheFileToLprAfterDoubleDash)
{
    // stub returns the path of a log the named program writes when it runs. With 0 the print
    // succeeds, and the failure cases below use 1.
    const auto lpr_log = stub("lpr", 0);
    const auto doc = add("Bill", "DOC-1", "Invoice");
    tab->view_document("DOC-1");
    // The queued Yes answers the print confirmation.
    ui.yes_no_answers.enqueue(true);
    tab->print_document();
    // The log holds exactly one line, the absolute path of the file.
    EXPECT_EQ(read_text_file(lpr_log), fs::absolute(doc.file_path).string() + "\n");
    EXPECT_EQ(last_box().title, "Print");
    EXPECT_EQ(last_box().text, "Sending Bill to printer using lpr command.");
    // A print that succeeds opens nothing.
    EXPECT_TRUE(ui.opened.isEmpty());

    ui.boxes.clear();
    // With no queued answer the question is answered No, so only the question box appears.
    tab->print_document();  // answered No
    EXPECT_EQ(ui.boxes.size(), 1);
    EXPECT_EQ(last_box().text, "Open document for printing?");
}

struct PrintFailureCase {
    const char* name;
    bool lpr_present;
    bool open_succeeds;
};

class PrintFallback : public ViewTabTest, public ::testing::WithParamInterface<PrintFailureCase> {};

TEST_P(PrintFallback, FailedLprOpensTheFileThenOffersTheFolder)
{
    // This lpr takes the failure path. When lpr_present is false, PATH points at a folder with no
    // programs, so lpr is not found at all, and the missing log below confirms that it never ran.
    const auto lpr_log = stub("lpr", 1);
    if (!GetParam().lpr_present)
        ::setenv("PATH", (temp / "no-programs").c_str(), 1);
    // Decides whether the scripted UI reports success when asked to open a URL.
    ui.open_succeeds = GetParam().open_succeeds;
    const auto doc = add("Bill", "DOC-1", "Invoice");
    tab->view_document("DOC-1");
    // The first Yes confirms printing. The second accepts the offer to open the folder.
    ui.yes_no_answers << true << true;
    tab->print_document();

    EXPECT_EQ(fs::exists(lpr_log), GetParam().lpr_present);
    ASSERT_FALSE(ui.opened.isEmpty());
    EXPECT_EQ(ui.opened.first().toLocalFile().toStdString(), doc.file_path);
    // If opening the file works, that is the only URL opened and a Print box explains what to do
    // next.
    if (GetParam().open_succeeds) {
        EXPECT_EQ(last_box().title, "Print");
        EXPECT_EQ(last_box().text, "Document opened in default application. \n"
                                   "Please use the application's print function to print the document.");
        EXPECT_EQ(ui.opened.size(), 1);
    } else {
        // The folder cannot be opened either, which its own two boxes say.
        ASSERT_GE(ui.boxes.size(), 3);
        // The last three boxes are the folder question, the folder-open failure and the file
        // location.
        const ShownBox& question = ui.boxes[ui.boxes.size() - 3];
        EXPECT_EQ(question.kind, "question");
        EXPECT_EQ(question.text, "Could not find a suitable print command on your system.\n"
                                 "Would you like to open the folder containing this file?");
        EXPECT_EQ(ui.boxes[ui.boxes.size() - 2].text, "Could not open folder: no application took it");
        EXPECT_EQ(last_box().text, QString::fromStdString("File is located at: " + doc.file_path));
        ASSERT_EQ(ui.opened.size(), 2);
        // The second URL opened is the file's parent folder.
        EXPECT_EQ(ui.opened.last().toLocalFile().toStdString(), fs::path(doc.file_path).parent_path().string());
    }
    // No failure case may claim it is sending the file to the printer.
    for (const auto& box : ui.boxes)
        EXPECT_FALSE(box.text.startsWith("Sending")) << box.text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintFallback,
                         ::testing::Values(PrintFailureCase{"LprFailsOpenWorks", true, true},
                                           PrintFailureCase{"LprFailsOpenFails", true, false},
                                           PrintFailureCase{"NoLprOpenWorks", false, true},
                                           PrintFailureCase{"NoLprOpenFails", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewTabTest, PdfOpensInTheProgramsViewerAndFullScreenGoesByTheStoredType)
{
    // Stored as an image but named .PDF: the viewer path takes it on double-click, Full Screen View
    // goes by the stored type.
    write_test_pdf(temp / "page.pdf", three_page_sizes());
    // A real three-page PDF is stored under a .PDF extension with an image type, as "Type: Image"
    // in the details confirms.
    const auto doc = add("Scan", "DOC-1", "Invoice", {}, ".PDF", read_text_file(temp / "page.pdf"));
    tab->find_by_category();
    // The row is selected before the double-click, as a user's click would select it.
    tab->doc_tree->selectionModel()->select(tab->doc_model->index(0, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    Q_EMIT tab->doc_tree->doubleClicked(tab->doc_model->index(0, 0));
    ASSERT_TRUE(tab->current_doc);
    EXPECT_EQ(tab->preview_label->text(), "Opening PDF in dedicated viewer...");
    EXPECT_TRUE(tab->details_label->text().contains("Type: Image"));
    // The program's PDF viewer keeps its windows keyed by file path, and nothing goes to an
    // outside application.
    EXPECT_TRUE(window->pdf_handler()->pdf_windows.contains(QString::fromStdString(doc.file_path)));
    EXPECT_TRUE(ui.opened.isEmpty());

    ui.boxes.clear();
    // Because the stored type is image, Full Screen opens the file in the system's application,
    // with no boxes.
    tab->open_in_full_viewer(QString::fromStdString(doc.file_path));
    ASSERT_EQ(ui.opened.size(), 1);
    EXPECT_EQ(ui.opened.first().toLocalFile().toStdString(), doc.file_path);
    EXPECT_TRUE(ui.boxes.isEmpty());

    // Printing a PDF asks first and offers the program's viewer.
    ui.opened.clear();
    // With no queued answer the "Print PDF" question gets No, so nothing is opened.
    tab->print_document();
    ASSERT_FALSE(ui.boxes.isEmpty());
    EXPECT_EQ(ui.boxes.first().title, "Print PDF");
    EXPECT_EQ(ui.boxes.first().text, "Open PDF in dedicated viewer for printing?");
    EXPECT_TRUE(ui.opened.isEmpty());
}

TEST_F(ViewTabTest, EditTagsWritesTheDocumentItWasOpenedFor)
{
    // The editor is bound to the document shown when it opened, not to whatever is shown when Save
    // is pressed.
    const auto first = add("First", "DOC-1", "Invoice", {.tags = "old"});
    const auto second = add("Second", "DOC-2", "Invoice", {.tags = "keep"});
    tab->view_document("DOC-1");
    tab->edit_tags();
    // The QPointer becomes null once the window is deleted, which is checked after the deferred
    // deletes run.
    QPointer<QWidget> editor = find_top_level("Edit Tags");
    ASSERT_TRUE(editor);
    EXPECT_FALSE(editor->isModal());
    EXPECT_EQ(editor->size(), QSize(400, 150));
    auto* entry = editor->findChild<QLineEdit*>("tags_entry");
    EXPECT_EQ(entry->text(), "old");

    // The shown document changes to DOC-2 while the editor for DOC-1 stays open.
    tab->view_document("DOC-2");
    // Spaces around the text are trimmed on save, so the stored value is "new, tags".
    entry->setText("  new, tags ");
    for (auto* b : editor->findChildren<QPushButton*>())
        if (b->text() == "Save")
            b->click();
    // Lets the work queued by the click run before the boxes are checked.
    QApplication::processEvents();
    EXPECT_EQ(last_box().title, "Saved");
    EXPECT_EQ(last_box().text, "Tags updated.");
    // Only the first document's tags change, and the details keep showing the second document's
    // tags.
    EXPECT_EQ((*store->get_document_by_id(first.id))["tags"], "new, tags");
    EXPECT_EQ((*store->get_document_by_id(second.id))["tags"], "keep");
    EXPECT_TRUE(tab->details_label->text().endsWith("Tags: keep"));
    // The editor deletes itself later after saving. Delivering the deferred deletes lets the
    // QPointer check see that.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(editor);

    // The shown document's details follow a save made for it.
    tab->edit_tags();
    editor = find_top_level("Edit Tags");
    ASSERT_TRUE(editor);
    editor->findChild<QLineEdit*>("tags_entry")->setText("fresh");
    for (auto* b : editor->findChildren<QPushButton*>())
        if (b->text() == "Save")
            b->click();
    EXPECT_TRUE(tab->details_label->text().endsWith("\nTags: fresh"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The commands act on the highlighted row: a click on another row after a double-click makes that row
// the current document; a list with nothing highlighted has none, and its commands are disabled.
TEST_F(ViewTabTest, CommandsActOnTheHighlightedRow)
{
    const auto lpr_log = stub("lpr", 0);
    add("First", "DOC-1", "Invoice", {.tags = "one"});
    add("Second", "DOC-2", "Invoice", {.tags = "two"});
    const auto third = add("Third", "DOC-3", "Letter", {.tags = "three"});
    // The window must be shown and exposed for visualRect to give real positions for the mouse
    // events.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Switching to tab index 1 lists every document without any find.
    window->notebook->setCurrentIndex(1);
    ASSERT_EQ(rows(), (QStringList{"DOC-1", "DOC-2", "DOC-3"}));
    QWidget* rows_area = tab->doc_tree->viewport();
    // Gives the centre of a row's first cell in viewport coordinates.
    const auto row_at = [this](int row) { return tab->doc_tree->visualRect(tab->doc_model->index(row, 0)).center(); };
    const QList<QPushButton*> commands{tab->print_button, tab->full_screen_button, tab->open_location_button,
                                       tab->edit_tags_button};

    // A double-click is a press and release and then the double-click's own press and release.
    QTest::mouseClick(rows_area, Qt::LeftButton, {}, row_at(0));
    QTest::mouseDClick(rows_area, Qt::LeftButton, {}, row_at(0));
    ASSERT_TRUE(tab->current_doc);
    EXPECT_EQ(tab->current_doc->control_number, "DOC-1");
    // A single click on another row after the double-click makes that row the current document.
    QTest::mouseClick(rows_area, Qt::LeftButton, {}, row_at(2));
    ASSERT_TRUE(tab->current_doc);
    EXPECT_EQ(tab->current_doc->control_number, "DOC-3");
    EXPECT_TRUE(tab->details_label->text().startsWith("Document: Third\nControl #: DOC-3\n"));
    EXPECT_TRUE(tab->details_label->text().endsWith("\nTags: three"));
    ui.yes_no_answers.enqueue(true);
    // Print and Edit Tags now act on DOC-3.
    tab->print_button->click();
    EXPECT_EQ(read_text_file(lpr_log), fs::absolute(third.file_path).string() + "\n");
    tab->edit_tags_button->click();
    QPointer<QWidget> editor = find_top_level("Edit Tags");
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->findChild<QLineEdit*>("tags_entry")->text(), "three");
    editor->close();

    // Nothing highlighted: no current document, and nothing to act on.
    QTest::mouseClick(rows_area, Qt::LeftButton, Qt::ControlModifier, row_at(2));
    ASSERT_TRUE(tab->doc_tree->selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(tab->current_doc);
    EXPECT_EQ(tab->details_label->text(), "No document selected");
    for (QPushButton* command : commands)
        EXPECT_FALSE(command->isEnabled()) << command->text().toStdString();

    // A find that replaces the list leaves nothing highlighted either.
    QTest::mouseClick(rows_area, Qt::LeftButton, {}, row_at(1));
    ASSERT_TRUE(tab->current_doc);
    tab->control_entry->setText("DOC-1");
    tab->find_by_control();
    EXPECT_EQ(rows(), QStringList{"DOC-1"});
    EXPECT_FALSE(tab->current_doc);
    for (QPushButton* command : commands)
        EXPECT_FALSE(command->isEnabled()) << command->text().toStdString();
    // Delivers pending deferred deletes, such as the closed editor, before the fixture is torn
    // down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Names, categories and tags are the user's text: shown as typed in the details and the status line,
// never read as markup.
TEST_F(ViewTabTest, UserTextIsShownAsTypedNotAsMarkup)
{
    // Holds an apostrophe, double quotes and tags, so any markup reading or escaping would change
    // the shown text.
    const std::string marked = "It's \"q\" <b>x</b>";
    add(marked, "DOC-1", marked, {.tags = "<i>t</i>"});
    tab->view_document("DOC-1");
    EXPECT_TRUE(tab->details_label->text().contains(QString::fromStdString("Document: " + marked)));
    window->show_status(QString::fromStdString("Importing document: " + marked));
    // Every label that can show user text must use plain text, including the search tab's labels
    // and the status line.
    for (QLabel* label : {tab->details_label, tab->preview_label, window->status_text,
                          window->search_tab->details_label, window->search_tab->preview_label})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    window->search_tab->view_document("DOC-1");
    EXPECT_TRUE(window->search_tab->details_label->text().startsWith(QString::fromStdString("Document: " + marked)));

    // The program's real box, for a find that matches nothing, quotes the typed category as it is.
    const QString typed = QString::fromStdString("Not " + marked);
    QString box_text;
    Qt::TextFormat box_format = Qt::AutoText;
    // Clearing the scripted UI makes the tab show a real QMessageBox. The zero timer fires inside
    // its modal loop, records the text and format, and clicks Ok. The scripted UI is set back
    // afterwards.
    set_ui(nullptr);
    QTimer::singleShot(0, tab, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        box_text = box->text();
        box_format = box->textFormat();
        box->button(QMessageBox::Ok)->click();
    });
    // Types a category that is not in the list, with the markup in it.
    tab->category_combo->setEditText(typed);
    tab->find_by_category();
    set_ui(&ui);
    EXPECT_EQ(box_text, "No documents found in category: " + typed);
    EXPECT_EQ(box_format, Qt::PlainText);
}

TEST_F(ViewTabTest, RefreshListsEverythingAndResetsTheTab)
{
    // With an empty store, the status is "Ready" and Export stays disabled.
    tab->refresh_document_list();
    EXPECT_EQ(status_text(), "Ready to view documents");
    EXPECT_FALSE(tab->export_button->isEnabled());

    add("First", "DOC-1", "Invoice");
    add("Second", "DOC-2", "Letter");
    tab->view_document("DOC-1");
    tab->control_entry->setText("DOC-1");
    // Refresh lists everything and clears the control entry, the current document, the details and
    // the preview. Export is enabled because there are results.
    tab->refresh_document_list();
    EXPECT_EQ(status_text(), "Found 2 documents");
    EXPECT_EQ(rows(), (QStringList{"DOC-1", "DOC-2"}));
    EXPECT_TRUE(tab->export_button->isEnabled());
    EXPECT_FALSE(tab->print_button->isEnabled());
    EXPECT_TRUE(tab->control_entry->text().isEmpty());
    EXPECT_EQ(tab->details_label->text(), "No document selected");
    EXPECT_EQ(tab->preview_label->text(), "No image selected");
    EXPECT_FALSE(tab->current_doc);

    // The action buttons stay enabled and answer as for no document.
    ASSERT_TRUE(tab->edit_tags_button->isEnabled());
    tab->edit_tags_button->click();
    EXPECT_EQ(last_box().text, "Please select a document first.");
    tab->full_screen_button->click();
    EXPECT_EQ(last_box().text, "Document file not found or not selected");
    tab->open_location_button->click();
    EXPECT_EQ(last_box().title, "File Location");
    // With no document, the location box shows an empty path.
    EXPECT_EQ(last_box().text, "File is located at: ");
}

// A long list is counted at once and read as the view scrolls; the results are the documents that
// existed at the refresh, all of them, in id order, whether shown yet or not.
TEST_F(ViewTabTest, LongListsAreReadAsTheViewScrollsAndResultsHoldTheWholeListing)
{
    constexpr int kDocuments = 2000;
    {
        // The rows go straight into the store's SQLite file in one transaction, to create 2000
        // quickly without going through add. Every fourth row is a Letter, 500 in all.
        SQLite::Database db(store->db_file().string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, "INSERT INTO documents (name, control_number, category, date, file_path, "
                                     "created_at) VALUES (?, ?, ?, '2024-01-01', '/nowhere.png', '2024-01-01T00:00:00')");
        for (int i = 1; i <= kDocuments; ++i) {
            insert.bind(1, "Doc " + std::to_string(i));
            insert.bind(2, "CN-" + std::to_string(i));
            insert.bind(3, i % 4 == 0 ? "Letter" : "Invoice");
            insert.exec();
            // Resets the statement so it can be bound and run again.
            insert.reset();
        }
        transaction.commit();
    }
    window->show();
    // A small view makes the first batch cover only part of the list.
    tab->doc_tree->resize(400, 300);
    tab->refresh_document_list();
    EXPECT_EQ(status_text(), QString("Found %1 documents").arg(kDocuments));
    EXPECT_TRUE(tab->export_button->isEnabled());
    // The status shows the full count, while the model holds only the first batch.
    const int first_read = tab->doc_model->rowCount();
    EXPECT_GT(first_read, 0);
    EXPECT_LT(first_read, kDocuments);

    tab->doc_tree->scrollToBottom();
    // Scrolling to the bottom makes the view ask for more. Events run up to 20 times until the row
    // count grows.
    for (int i = 0; i < 20 && tab->doc_model->rowCount() == first_read; ++i)
        QApplication::processEvents();
    EXPECT_GT(tab->doc_model->rowCount(), first_read);

    // This document is added after the refresh, so the results still hold the 2000 that existed at
    // the refresh.
    add("Later", "CN-LATER", "Invoice");
    const auto& results = tab->current_search_results();
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kDocuments));
    EXPECT_EQ(results.front().control_number, "CN-1");
    EXPECT_EQ(results.back().control_number, "CN-" + std::to_string(kDocuments));
    EXPECT_TRUE(std::is_sorted(results.begin(), results.end(),
                               [](const DocumentRecord& a, const DocumentRecord& b) { return a.id < b.id; }));
    // Reading the results also makes every listed document a row.
    EXPECT_EQ(tab->doc_model->rowCount(), kDocuments);

    tab->load_categories();
    tab->category_combo->setCurrentText("Letter");
    tab->find_by_category();
    const auto& letters = tab->current_search_results();
    // 2000 / 4 gives 500 letters, and CN-4 is the first.
    ASSERT_EQ(letters.size(), static_cast<std::size_t>(kDocuments / 4));
    EXPECT_EQ(letters.front().control_number, "CN-4");
    EXPECT_TRUE(std::all_of(letters.begin(), letters.end(), [](const DocumentRecord& r) { return r.category == "Letter"; }));

    // A new refresh lists the later document too, last by id.
    tab->refresh_document_list();
    EXPECT_EQ(status_text(), QString("Found %1 documents").arg(kDocuments + 1));
    EXPECT_EQ(tab->current_search_results().back().control_number, "CN-LATER");
}

TEST_F(ViewTabTest, ExportResultsCountsRealExportsAndHandsTheMailOver)
{
    // With system_opens set, the log checked at the end shows both the mail URL and the folder
    // reaching xdg-open.
    const auto xdg_log = stub("xdg-open");
    ui.system_opens = true;
    add("First", "DOC-1", "Invoice");
    // Its file is removed, so only one document counts as exported.
    const auto gone = add("Gone", "DOC-2", "Invoice");
    fs::remove(gone.file_path);
    tab->refresh_document_list();

    const fs::path target = temp / "exports";
    // The Yes answers the question about opening the export folder.
    ui.yes_no_answers.enqueue(true);
    export_results_to(target);

    // Compression is on by default, and the archive is named exported_documents.zip.
    const std::string archive = (target / "exported_documents.zip").string();
    ASSERT_TRUE(fs::exists(archive));
    ASSERT_GE(ui.boxes.size(), 2);
    EXPECT_EQ(ui.boxes[ui.boxes.size() - 2].text, "Exporting documents. Please wait...");
    EXPECT_EQ(last_box().title, "Export Complete");
    EXPECT_EQ(last_box().text.toStdString(),
              "1 documents exported successfully to:\n" + archive +
                  "\n\nYour email client has been opened. Please attach the exported file manually.\n\n"
                  "Would you like to open the folder containing the export?");
    ASSERT_EQ(ui.opened.size(), 1);
    EXPECT_EQ(ui.opened.first().toLocalFile().toStdString(), target.string());

    // Only spaces in the expected path are turned into %20. This matches as long as the temporary
    // path holds no other character that needs encoding.
    std::string encoded_path;
    for (char c : archive)
        encoded_path += c == ' ' ? std::string("%20") : std::string(1, c);
    // The log lists the mail URL and then the export folder, one per line.
    EXPECT_EQ(wait_for_stub_log(xdg_log),
              "mailto:?subject=Quillbox%20-%20Exported%20Documents&body=Please%20find%20attached%20the%20exported"
              "%20documents%20from%20Quillbox.%0A%0AExport%20contains%201%20document%28s%29.%0A%0AAttachment%20"
              "path%3A%20" + encoded_path + "\n" + target.string() + "\n");
}

// An export that copied nothing says why, document by document, and hands no mail over.
TEST_F(ViewTabTest, ExportThatCopiedNothingWarnsWhyAndHandsNoMailOver)
{
    // Twelve documents whose files are all removed, so no export can copy anything.
    std::vector<DocumentRecord> gone;
    for (int i = 1; i <= 12; ++i) {
        gone.push_back(add("Gone " + std::to_string(i), "DOC-" + std::to_string(i), "Invoice"));
        fs::remove(gone.back().file_path);
    }
    // The reason line for one document: its name, control number and missing path.
    const auto line = [&](int i) {
        return QString::fromStdString(gone[i].name + " (" + gone[i].control_number + "): file not found: " +
                                      gone[i].file_path);
    };

    // A find that leaves a single result, exported first.
    tab->control_entry->setText("DOC-1");
    tab->find_by_control();
    ui.yes_no_answers.enqueue(true);
    export_results_to(temp / "one");
    EXPECT_EQ(last_box().kind, "warning");
    EXPECT_EQ(last_box().title, "Nothing Exported");
    EXPECT_EQ(last_box().text, "No documents were exported: none of the 1 selected documents has a file that could "
                               "be copied.\n\n" + line(0));

    tab->refresh_document_list();
    ui.yes_no_answers.enqueue(true);
    export_results_to(temp / "all");
    QStringList expected;
    // At most ten reasons are listed, then the rest are counted: 12 - 10 gives "... and 2 more".
    for (int i = 0; i < 10; ++i)
        expected << line(i);
    expected << "... and 2 more";
    EXPECT_EQ(last_box().title, "Nothing Exported");
    EXPECT_EQ(last_box().text, "No documents were exported: none of the 12 selected documents has a file that could "
                               "be copied.\n\n" + expected.join('\n'));
    for (const ShownBox& box : ui.boxes)
        EXPECT_NE(box.title, "Export Complete");
    // An export that copied nothing opens no mail and no folder.
    EXPECT_TRUE(ui.addresses.isEmpty());
    EXPECT_TRUE(ui.opened.isEmpty());
}

TEST_F(ViewTabTest, ExportFailureAndCancelAndEmptyResults)
{
    // With no results, the dialog is not opened.
    tab->export_results();
    EXPECT_EQ(last_box().title, "No Results");
    EXPECT_EQ(last_box().text, "There are no search results to export.");

    add("First", "DOC-1", "Invoice");
    tab->refresh_document_list();
    ui.boxes.clear();
    // The timer fires inside the dialog's modal loop and cancels it. A cancelled export shows no
    // boxes.
    QTimer::singleShot(0, tab, [&] { tab->findChild<ExportDialog*>()->on_cancel(); });
    tab->export_results();
    EXPECT_TRUE(ui.boxes.isEmpty());

    // A file where the export folder must go: the export fails after the dialog accepted the path.
    write_text_file(temp / "taken" / "exported_documents", "x");
    export_results_to(temp / "taken");
    EXPECT_EQ(last_box().title, "Export Error");
    EXPECT_TRUE(last_box().text.startsWith("Failed to export documents: ")) << last_box().text.toStdString();
}

TEST_F(ViewTabTest, ExportSelectedDocument)
{
    // With no current document, nothing is exported.
    tab->export_selected_documents();
    EXPECT_EQ(last_box().title, "No Document Selected");
    add("Bill", "DOC-1", "Invoice", {}, ".png", "bill");
    tab->view_document("DOC-1");
    ui.file_answers.enqueue(QString::fromStdString((temp / "single").string()));
    tab->export_selected_documents();
    EXPECT_EQ(last_box().title, "Export Successful");
    // A single export is not zipped. The copy goes under exported_documents and is named control
    // number, underscore, name, keeping the extension.
    const auto copy = temp / "single" / "exported_documents" / "DOC-1_Bill.png";
    EXPECT_EQ(last_box().text.toStdString(), "Document exported successfully: " + copy.string());
    EXPECT_EQ(read_text_file(copy), "bill");
}

// The temporary folder becomes the working directory, so relative paths land inside it. temp is
// declared before cwd, so it exists when cwd uses its path and outlives it when both are
// destroyed.
class ExportDialogTest : public ::testing::Test {
protected:
    TempFolder temp;
    ScopedWorkingDirectory cwd{temp.path()};
    ScriptedUi ui;
};

TEST_F(ExportDialogTest, ValidatesAndCreatesTheLocation)
{
    ExportDialog dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle(), "Export Options");
    EXPECT_TRUE(dialog.compress_check->isChecked());
    EXPECT_FALSE(dialog.images_only_check->isChecked());

    // A blank entry is rejected, and the result stays cancelled.
    dialog.location_entry->setText("   ");
    dialog.on_export();
    EXPECT_EQ(ui.boxes.last().text, "Please select an export location.");
    EXPECT_TRUE(dialog.result.cancelled);

    // "file" is a regular file, so creating file/sub under it fails.
    write_text_file("file", "x");
    dialog.location_entry->setText("file/sub");
    dialog.on_export();
    EXPECT_TRUE(ui.boxes.last().text.startsWith("Failed to create export directory: "));
    EXPECT_TRUE(dialog.result.cancelled);

    // Surrounding spaces are trimmed. The relative path is created under the working directory and
    // stored as trimmed.
    dialog.location_entry->setText(" rel/a/b ");
    dialog.images_only_check->setChecked(true);
    dialog.compress_check->setChecked(false);
    dialog.on_export();
    EXPECT_TRUE(fs::is_directory(temp / "rel/a/b"));
    EXPECT_FALSE(dialog.result.cancelled);
    EXPECT_EQ(dialog.result.export_path, "rel/a/b");
    EXPECT_FALSE(dialog.result.compress);
    EXPECT_TRUE(dialog.result.images_only);
}

TEST_F(ExportDialogTest, CloseAnswersLikeCancelAndBrowseFillsTheEntry)
{
    // The timer fires once open_export_dialog has entered the dialog's modal loop.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<ExportDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        ui.file_answers.enqueue("/chosen/folder");
        dialog->browse_location();
        EXPECT_EQ(dialog->location_entry->text(), "/chosen/folder");
        // The answer queue is empty now, so the chooser counts as cancelled.
        dialog->browse_location();  // cancelled chooser keeps the text
        EXPECT_EQ(dialog->location_entry->text(), "/chosen/folder");
        dialog->compress_check->setChecked(false);
        // Closing the window answers like Cancel: the result keeps the default options, not the
        // unchecked compress box.
        dialog->close();
    });
    const ExportOptions answer = open_export_dialog(nullptr);
    EXPECT_TRUE(answer.cancelled);
    EXPECT_EQ(answer.export_path, "");
    EXPECT_TRUE(answer.compress);
    EXPECT_FALSE(answer.images_only);
    // Each browse opens the chooser with this title.
    EXPECT_EQ(ui.chooser_titles, QStringList({"Select Export Location", "Select Export Location"}));
}
