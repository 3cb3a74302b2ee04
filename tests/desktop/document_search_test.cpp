/*
 * Exercises the Search tab of the desktop main window through its public widgets and slots: name
 * search, date-range search, advanced filters, the document preview, printing, refreshing and
 * export. Each test builds documents through a fixture that writes a source file and adds it to
 * the store. It then sets the tab's fields, calls a search or action method and reads back the
 * result model, the status text and the message boxes that the fake UI records. Boxes are checked
 * in the order they were shown, so `last_box()` is always the most recent one. A few tests work on
 * the SQLite file directly to make large or broken data sets.
 */
#include "desktop/capture/document_scanner.h"
#include "desktop/documents/document_search.h"
#include "desktop/export_dialog.h"
#include "tests/desktop/pdf_test_files.h"
#include "tests/desktop/view_tab_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>

namespace fs = std::filesystem;

namespace {

// Computed once at static initialisation, so documents dated with it fall on the same day the date
// entries start on.
const QString kToday = QDate::currentDate().toString("yyyy-MM-dd");

// Encodes `value` most significant byte first, as PNG length and CRC fields need; e.g. 0x01020304
// gives bytes 01 02 03 04, and the char cast keeps only the low 8 bits of each shift.
QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(value >> (24 - 8 * i));
    return bytes;
}

// Appends one PNG chunk as length, type, data, CRC, where the length counts the data alone and the
// CRC covers type plus data.
void append_chunk(QByteArray& png, const char* type, const QByteArray& data)
{
    const QByteArray body = QByteArray(type, 4) + data;
    // CRC-32 of type and data, as PNG readers check it.
    quint32 crc = 0xffffffffu;
    // Bitwise reflected CRC-32: `0u - (crc & 1u)` is all ones when the low bit is set and zero
    // otherwise, so the polynomial is XORed in only on odd values, with no branch.
    for (char c : body) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    // The final XOR with all ones completes the standard CRC, which started from all ones.
    png += be32(quint32(data.size())) + body + be32(crc ^ 0xffffffffu);
}

// A 1-bit grey PNG whose header claims width x height pixels, followed by one row of data only.
QByteArray png_claiming(quint32 width, quint32 height)
{
    // The fixed 8-byte PNG signature that readers check before any chunk.
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    append_chunk(png, "IHDR", be32(width) + be32(height) + QByteArray("\x01\x00\x00\x00\x00", 5));
    // One filter byte plus the packed row bytes; for width 30000 that is 1 + 3750 = 3751 zero
    // bytes, while the header still claims 30000 such rows.
    const QByteArray row(qsizetype(1 + width / 8), '\0');
    append_chunk(png, "IDAT", qCompress(row).mid(4));  // the zlib stream without Qt's length prefix
    append_chunk(png, "IEND", {});
    return png;
}

}  // namespace

// The Search tab of a main window over a fresh per-user folder (the View tab's fixture).
class SearchTabTest : public ViewTabTest {
protected:
    // `window` comes from the View tab fixture, so every test drives the Search tab of that same
    // window and store.
    SearchTabTest() : search(window->search_tab) {}

    // Adds a document dated `date` whose stored file holds `content`.
    DocumentRecord file(const std::string& name, const std::string& control_number, const std::string& date,
                        const NewDocumentOptions& options = {}, const std::string& category = "Invoice",
                        const std::string& content = "file bytes", const std::string& extension = ".png")
    {
        // Each source is named after its control number, so control numbers must be unique within
        // a test or one source overwrites another.
        const auto source = temp / "sources" / (control_number + extension);
        write_text_file(source, content);
        // The control number is streamed into a failed expectation so the report names the
        // document that could not be added.
        EXPECT_TRUE(store->add_document(name, control_number, category, date, source.string(), options))
            << control_number;
        // Returns the record as stored, including the stored `file_path` that later tests delete
        // or compare against.
        return *store->get_document_by_control_number(control_number);
    }

    // Adds a document whose stored file is an image of `size`.
    DocumentRecord image(const std::string& control_number, QSize size)
    {
        const auto source = temp / "sources" / (control_number + ".png");
        // Unlike `file`, the folder is created here, since `QImage::save` writes into an existing
        // directory only.
        fs::create_directories(source.parent_path());
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(QColor(40, 90, 160));
        EXPECT_TRUE(picture.save(QString::fromStdString(source.string())));
        // Every picture gets the same category and date, which the preview details text checks
        // for.
        EXPECT_TRUE(store->add_document("Picture " + control_number, control_number, "Receipt", "2024-05-06",
                                        source.string()));
        return *store->get_document_by_control_number(control_number);
    }

    // Column 1 of the result model holds the control number, so tests compare lists of control
    // numbers in row order.
    QStringList result_rows() const
    {
        QStringList out;
        for (int r = 0; r < search->doc_model->rowCount(); ++r)
            out << search->doc_model->index(r, 1).data().toString();
        return out;
    }

    // A null pixmap gives an empty size, so this also tells whether any preview is shown.
    QSize preview_pixmap_size() const { return search->preview_label->pixmap().size(); }

    SearchFrame* search;
};

// ---- Search by Name

struct SearchNameCase {
    // Used both by `PrintTo` and by the suite's name generator, so it must be a valid test-name
    // fragment.
    const char* name;
    const char* term;
    QStringList expected;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const SearchNameCase& c, std::ostream* os) { *os << c.name; }

class NameSearch : public SearchTabTest, public ::testing::WithParamInterface<SearchNameCase> {};

// All four names contain different cases, spaces and wildcard characters, so each term below
// singles out a known subset, listed in the order the documents were added.
TEST_P(NameSearch, MatchesAPartOfTheNameInIdOrder)
{
    file("100% Cotton shirt", "DOC-1", "2024-01-01");
    file("100 percent wool", "DOC-2", "2024-01-02");
    file("Electricity BILL", "DOC-3", "2024-01-03");
    file("Water_bill", "DOC-4", "2024-01-04");
    search->name_entry->setText(GetParam().term);
    search->search_by_name();
    EXPECT_EQ(result_rows(), GetParam().expected);
    EXPECT_EQ(search->current_search_results().size(), static_cast<std::size_t>(GetParam().expected.size()));
    EXPECT_TRUE(search->export_button->isEnabled());
    EXPECT_EQ(status_text(), QString("Found %1 documents").arg(GetParam().expected.size()));
    // A successful search shows no message box; only the status bar reports the count.
    EXPECT_TRUE(ui.boxes.isEmpty());
}

// "  bill " is trimmed and matched without regard to case, giving BILL and bill. "%" and "_" act
// as SQL LIKE wildcards, so "100%" also matches "100 percent" and "y%l" matches Electricity BILL
// through "y BILL".
INSTANTIATE_TEST_SUITE_P(Cases, NameSearch,
                         ::testing::Values(SearchNameCase{"TrimmedAsciiCaseIgnored", "  bill ", {"DOC-3", "DOC-4"}},
                                           SearchNameCase{"PercentIsAWildcard", "100%", {"DOC-1", "DOC-2"}},
                                           SearchNameCase{"UnderscoreIsAWildcard", "r_b", {"DOC-4"}},
                                           SearchNameCase{"WildcardsInside", "y%l", {"DOC-3"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchTabTest, NameSearchWarnsOnAnEmptyTermAndSaysWhenNothingMatches)
{
    file("Bill", "DOC-1", "2024-01-01");
    search->name_entry->setText("Bill");
    search->search_by_name();
    ASSERT_EQ(result_rows(), QStringList{"DOC-1"});

    // A term of spaces only counts as empty. The warning leaves the previous results in place, as
    // checked just below.
    search->name_entry->setText("   ");
    search->search_by_name();
    ASSERT_EQ(ui.boxes.size(), 1);
    EXPECT_EQ(last_box().kind, "warning");
    EXPECT_EQ(last_box().title, "Warning");
    EXPECT_EQ(last_box().text, "Please enter a search term");
    EXPECT_EQ(result_rows(), QStringList{"DOC-1"});

    // No match shows an information box, empties both the model and `current_search_results()` and
    // disables export.
    search->name_entry->setText("receipt");
    search->search_by_name();
    EXPECT_EQ(last_box().kind, "information");
    EXPECT_EQ(last_box().title, "Search Results");
    EXPECT_EQ(last_box().text, "No documents found matching your criteria.");
    EXPECT_EQ(status_text(), "No documents found");
    EXPECT_TRUE(result_rows().isEmpty());
    EXPECT_TRUE(search->current_search_results().empty());
    EXPECT_FALSE(search->export_button->isEnabled());
}

// ---- Search by Date Range

TEST_F(SearchTabTest, DateRangeIncludesBothEndsAndRefusesAReversedRange)
{
    // The entries start a month back and today.
    EXPECT_EQ(search->start_date_entry->date(), QDate::currentDate().addDays(-30));
    // The end entry starts at today, the start entry 30 days earlier, and both use ISO display
    // format.
    EXPECT_EQ(search->end_date_entry->date(), QDate::currentDate());
    EXPECT_EQ(search->start_date_entry->displayFormat(), "yyyy-MM-dd");

    file("Jan", "DOC-1", "2024-01-31");
    file("Feb first", "DOC-2", "2024-02-01");
    file("Feb last", "DOC-3", "2024-02-29");
    file("Mar", "DOC-4", "2024-03-01");
    // DOC-5 is added last but dated mid-February, so the expected lists show results in insertion
    // order rather than date order.
    file("Feb middle", "DOC-5", "2024-02-15");

    const struct {
        QDate start, end;
        QStringList expected;
    } cases[] = {
        {{2024, 2, 1}, {2024, 2, 29}, {"DOC-2", "DOC-3", "DOC-5"}},
        {{2024, 2, 29}, {2024, 2, 29}, {"DOC-3"}},
        {{2024, 1, 1}, {2024, 12, 31}, {"DOC-1", "DOC-2", "DOC-3", "DOC-4", "DOC-5"}},
    };
    // Both bounds are inclusive: the single-day range on the leap day 2024-02-29 still returns
    // DOC-3.
    for (const auto& c : cases) {
        search->start_date_entry->setDate(c.start);
        search->end_date_entry->setDate(c.end);
        search->search_by_date_range();
        EXPECT_EQ(result_rows(), c.expected) << c.start.toString().toStdString();
    }
    EXPECT_TRUE(ui.boxes.isEmpty());

    // A start date after the end date gives a warning and no query, so the five rows of the last
    // case remain.
    search->start_date_entry->setDate({2024, 3, 1});
    search->end_date_entry->setDate({2024, 2, 29});
    search->search_by_date_range();
    ASSERT_EQ(ui.boxes.size(), 1);
    EXPECT_EQ(last_box().kind, "warning");
    EXPECT_EQ(last_box().title, "Invalid Range");
    EXPECT_EQ(last_box().text, "Start date must be before end date");
    EXPECT_EQ(result_rows().size(), 5);
}

// ---- Advanced Filters

struct SearchAdvancedCase {
    const char* name;
    std::function<void(SearchFrame&)> fill;
    // Filled by a case lambda that sets only the fields it tests; all other fields keep the values
    // the tab starts with.
    QStringList expected;  // newest first
};

void PrintTo(const SearchAdvancedCase& c, std::ostream* os) { *os << c.name; }

class AdvancedSearch : public SearchTabTest, public ::testing::WithParamInterface<SearchAdvancedCase> {};

TEST_P(AdvancedSearch, FiltersNewestFirst)
{
    // Added in this order, so DOC-5 is the newest.
    file("Red invoice", "DOC-1", "2024-01-10", {.tags = "red", .total_amount = "$1,200.00", .vendor = "Acme"});
    file("Blue receipt", "DOC-2", "2024-02-10", {.tags = "blue", .total_amount = "99.99"}, "Receipt");
    file("Both", "DOC-3", kToday.toStdString(), {.summary = "paid in full", .tags = "red, blue", .total_amount = "150"});
    file("Party", "DOC-4", "2024-03-10", {.tags = "party", .vendor = "Acme Events"}, "invoice");
    file("Plain", "DOC-5", kToday.toStdString());
    // With untouched fields, advanced search returns every document, newest first, which the
    // ASSERT below shows before any filter is applied.
    search->search_by_advanced();  // fields as the tab starts
    ASSERT_EQ(result_rows(), (QStringList{"DOC-5", "DOC-4", "DOC-3", "DOC-2", "DOC-1"}));

    GetParam().fill(*search);
    search->search_by_advanced();
    EXPECT_EQ(result_rows(), GetParam().expected);
    // An empty result must come with the no-match box, while a non-empty one must show no box and
    // report the count in the status bar.
    if (GetParam().expected.isEmpty()) {
        ASSERT_FALSE(ui.boxes.isEmpty());
        EXPECT_EQ(last_box().text, "No documents found matching your criteria.");
    } else {
        EXPECT_TRUE(ui.boxes.isEmpty());
        EXPECT_EQ(status_text(), QString("Found %1 documents").arg(GetParam().expected.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdvancedSearch,
    ::testing::Values(
        SearchAdvancedCase{"TagsAnyOne", [](SearchFrame& s) { s.tags_entry->setText("red, blue"); },
                     {"DOC-3", "DOC-2", "DOC-1"}},
        SearchAdvancedCase{"TagsAll",
                     [](SearchFrame& s) {
                         // Spaces around each tag are trimmed, and the tick requires every tag,
                         // leaving only DOC-3.
                         s.tags_entry->setText(" red , blue ");
                         s.match_all_tags_check->setChecked(true);
                     },
                     {"DOC-3"}},
        SearchAdvancedCase{"TagsAreTextInTheList", [](SearchFrame& s) { s.tags_entry->setText("art"); }, {"DOC-4"}},
        SearchAdvancedCase{"CategoryExactAndTrimmed", [](SearchFrame& s) { s.category_combo->setCurrentText(" Invoice "); },
                     {"DOC-5", "DOC-3", "DOC-1"}},
        SearchAdvancedCase{"SearchTextInSummary", [](SearchFrame& s) { s.search_text_entry->setText("PAID"); }, {"DOC-3"}},
        SearchAdvancedCase{"SearchTextPercent", [](SearchFrame& s) { s.search_text_entry->setText("r%ce"); },
                     {"DOC-2", "DOC-1"}},
        SearchAdvancedCase{"VendorPart", [](SearchFrame& s) { s.vendor_entry->setText("acme"); }, {"DOC-4", "DOC-1"}},
        SearchAdvancedCase{"AmountRange",
                     [](SearchFrame& s) {
                         // Both bounds are inclusive: "$1,200.00" reads as 1200 and stays in,
                         // while 99.99 falls below 100. Documents with no total are not listed.
                         s.min_total_entry->setText(" 100 ");
                         s.max_total_entry->setText("1200");
                     },
                     {"DOC-3", "DOC-1"}},
        SearchAdvancedCase{"AmountBoundsReadLikeTheAmounts",
                     [](SearchFrame& s) {
                         // Bounds are read with the same rules as stored amounts, so "$100" and
                         // "1,200" mean 100 and 1200.
                         s.min_total_entry->setText("$100");
                         s.max_total_entry->setText("1,200");
                     },
                     {"DOC-3", "DOC-1"}},
        SearchAdvancedCase{"MaximumWithCurrencySign", [](SearchFrame& s) { s.max_total_entry->setText("$100"); },
                     {"DOC-2"}},
        SearchAdvancedCase{"DateFilterLeftAtToday", [](SearchFrame& s) { s.filter_by_date_check->setChecked(true); },
                     {"DOC-5", "DOC-3"}},
        SearchAdvancedCase{"DatesIgnoredWithoutTheTick",
                     [](SearchFrame& s) { s.adv_start_date_entry->setDate({2030, 1, 1}); },
                     {"DOC-5", "DOC-4", "DOC-3", "DOC-2", "DOC-1"}},
        SearchAdvancedCase{"NothingMatches", [](SearchFrame& s) { s.vendor_entry->setText("Nobody"); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchTabTest, AdvancedSearchListsTheNewest10000AndSaysHowManyMatched)
{
    {
        // Rows go straight into the table so 10001 documents need no source files; the inner scope
        // closes this connection before the tab queries.
        SQLite::Database db(store->db_file().string(), SQLite::OPEN_READWRITE);
        // One transaction around all inserts avoids a separate commit per row.
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, "INSERT INTO documents (name, control_number, category, date, file_path, "
                                     "created_at) VALUES ('n', ?, 'Invoice', '2024-01-01', 'p', ?)");
        for (int i = 0; i < 10001; ++i) {
            char created[32];
            // Microsecond suffixes make `created_at` rise with `i`, so DOC-10000 is the newest and
            // DOC-0 the oldest.
            std::snprintf(created, sizeof created, "2024-01-01T10:00:00.%06d", i);
            insert.bind(1, "DOC-" + std::to_string(i));
            insert.bind(2, created);
            insert.exec();
            // Reset lets the same prepared statement run again with the next bindings.
            insert.reset();
        }
        transaction.commit();
    }
    search->search_by_advanced();
    // The list stops at 10000 rows and drops DOC-0, the oldest, while the status text still
    // reports all 10001 matches.
    ASSERT_EQ(search->doc_model->rowCount(), 10000);
    EXPECT_EQ(result_rows().first(), "DOC-10000");
    EXPECT_EQ(result_rows().last(), "DOC-1");
    EXPECT_EQ(status_text(), "Found 10001 documents; showing the newest 10000");
}

TEST_F(SearchTabTest, AnAmountBoundThatIsNoNumberIsNamedAndKeepsTheList)
{
    file("Priced", "DOC-1", "2024-01-10", {.total_amount = "150"});
    search->search_by_advanced();
    ASSERT_EQ(result_rows(), QStringList{"DOC-1"});
    // Each entry gets one bad bound. The warning quotes the text trimmed (" 1.2.3 " becomes
    // "1.2.3") and names the field, and the previous results stay.
    const struct {
        QLineEdit* entry;
        const char* typed;
        const char* text;
    } cases[] = {
        {search->min_total_entry, "abc", R"(Min Total must be a number, not "abc")"},
        {search->max_total_entry, " 1.2.3 ", R"(Max Total must be a number, not "1.2.3")"},
    };
    for (const auto& c : cases) {
        c.entry->setText(c.typed);
        search->search_by_advanced();
        ASSERT_FALSE(ui.boxes.isEmpty()) << c.typed;
        EXPECT_EQ(last_box().kind, "warning");
        EXPECT_EQ(last_box().title, "Warning");
        EXPECT_EQ(last_box().text, c.text);
        EXPECT_EQ(result_rows(), QStringList{"DOC-1"});
        // Clearing the entry makes the next case the only bad bound, so each round adds exactly
        // one box, two in total.
        c.entry->clear();
    }
    EXPECT_EQ(ui.boxes.size(), 2);
}

TEST_F(SearchTabTest, AdvancedSearchFailureShowsItsBox)
{
    // Dropping the table makes the query fail inside the store, so the tab's error path shows the
    // database message.
    SQLite::Database(store->db_file().string(), SQLite::OPEN_READWRITE).exec("DROP TABLE documents");
    search->search_by_advanced();
    ASSERT_EQ(ui.boxes.size(), 1);
    EXPECT_EQ(last_box().kind, "error");
    EXPECT_EQ(last_box().title, "Error");
    EXPECT_TRUE(last_box().text.startsWith("Advanced search failed: ")) << last_box().text.toStdString();
    // The database's error text names the missing table, so the box passes through the underlying
    // message.
    EXPECT_TRUE(last_box().text.contains("documents")) << last_box().text.toStdString();
}

TEST_F(SearchTabTest, CategoryChoosersOfEveryTabKeepWhatIsTyped)
{
    // The tab's chooser starts with an empty entry selected, followed by the store's categories.
    ASSERT_GT(search->category_combo->count(), 1);
    EXPECT_EQ(search->category_combo->itemText(0), "");
    EXPECT_EQ(search->category_combo->currentText(), "");
    EXPECT_EQ(search->category_combo->itemText(1), "Contract");

    // "Inv" must stay "Inv" in every tab's chooser: no completion to "Invoice", and Enter adds
    // nothing to the list.
    window->show();
    // Typed keys only reach a visible, active window, hence the show and the wait for exposure.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    search->search_notebook->setCurrentIndex(2);
    for (auto [page, chooser] : {std::pair<QWidget*, QComboBox*>{search, search->category_combo},
                                 std::pair<QWidget*, QComboBox*>{tab, tab->category_combo},
                                 std::pair<QWidget*, QComboBox*>{window->scan_tab, window->scan_tab->category_combo}}) {
        // Each tab is made current before its chooser takes focus. The count taken before typing
        // shows that Enter inserts no new item.
        window->notebook->setCurrentWidget(page);
        chooser->setFocus();
        chooser->lineEdit()->clear();
        const int count = chooser->count();
        QTest::keyClicks(chooser->lineEdit(), "Inv");
        QTest::keyClick(chooser->lineEdit(), Qt::Key_Return);
        EXPECT_EQ(chooser->currentText().toStdString(), "Inv");
        EXPECT_EQ(chooser->count(), count);
    }
}

// ---- Showing a document

struct SearchPreviewCase {
    const char* name;
    QSize original;
    QSize shown;
};

void PrintTo(const SearchPreviewCase& c, std::ostream* os) { *os << c.name; }

class PreviewSize : public SearchTabTest, public ::testing::WithParamInterface<SearchPreviewCase> {};

// The preview fits inside 400 by 400 without enlarging smaller images; each side is the product of
// the side and the scale, truncated to an integer.
TEST_P(PreviewSize, FitsInto400With400TruncatedProducts)
{
    image("IMG-1", GetParam().original);
    search->view_document("IMG-1");
    EXPECT_EQ(preview_pixmap_size(), GetParam().shown);
    EXPECT_TRUE(search->preview_label->text().isEmpty());
    EXPECT_TRUE(search->print_button->isEnabled());
    EXPECT_EQ(search->details_label->text(),
              "Document: Picture IMG-1 (Control #: IMG-1, Category: Receipt, Date: 2024-05-06)");
}

// 401x400 scales by 400/401, and 400 times that is 399.0025, so 399. For 539x539 the ratio times
// 539 lands just under 400 and truncates to 399. 800x600 halves to 400x300, and 300x200 already
// fits.
INSTANTIATE_TEST_SUITE_P(Cases, PreviewSize,
                         ::testing::Values(SearchPreviewCase{"OneOverWide", {401, 400}, {400, 399}},
                                           SearchPreviewCase{"SquareRatioBelowOne", {539, 539}, {399, 399}},
                                           SearchPreviewCase{"Landscape", {800, 600}, {400, 300}},
                                           SearchPreviewCase{"SmallKept", {300, 200}, {300, 200}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchTabTest, NonImagesAndMissingFilesShowNoPreviewAndDisablePrint)
{
    image("IMG-1", {500, 500});
    write_test_pdf(temp / "page.pdf", {QSizeF(300, 400)});
    // The PDF bytes are stored as the document's file with a ".pdf" name, so the preview tries to
    // load a file that is not an image.
    file("Scan", "PDF-1", "2024-01-01", {.document_type = "pdf"}, "Invoice", read_text_file(temp / "page.pdf"), ".pdf");
    const auto gone = file("Gone", "DOC-9", "2024-01-01");
    fs::remove(gone.file_path);

    search->view_document("IMG-1");
    ASSERT_TRUE(search->print_button->isEnabled());

    search->view_document("PDF-1");
    // Loading a non-image sets the label to a reason after the fixed prefix, clears the pixmap and
    // disables print, yet `current_doc` still moves to PDF-1.
    EXPECT_TRUE(search->preview_label->text().startsWith("Error loading image: ")) <<
        search->preview_label->text().toStdString();
    EXPECT_GT(search->preview_label->text().size(), QString("Error loading image: ").size());
    EXPECT_TRUE(search->preview_label->pixmap().isNull());
    EXPECT_FALSE(search->print_button->isEnabled());
    EXPECT_EQ(search->current_doc->control_number, "PDF-1");

    // IMG-1 is shown first so the missing-file case has to clear a real pixmap and a print button
    // that is enabled.
    search->view_document("IMG-1");
    search->view_document("DOC-9");
    EXPECT_EQ(search->preview_label->text(), "Image file not found");
    EXPECT_TRUE(search->preview_label->pixmap().isNull());
    EXPECT_FALSE(search->print_button->isEnabled());

    // Clearing the boxes makes the next check count only the box from the unknown control number.
    ui.boxes.clear();
    search->view_document("NOPE");
    ASSERT_EQ(ui.boxes.size(), 1);
    EXPECT_EQ(last_box().kind, "warning");
    EXPECT_EQ(last_box().title, "Error");
    EXPECT_EQ(last_box().text, "Failed to retrieve document");
    // A failed lookup leaves `current_doc` on the last document that was found.
    EXPECT_EQ(search->current_doc->control_number, "DOC-9");
}

// A PNG header that claims 30000 x 30000 pixels in front of a few bytes: a decompression bomb needs
// no more to be taken for a huge image. It must be refused before any pixel is decoded.
TEST_F(SearchTabTest, ImageClaimingTooManyPixelsIsRefusedBeforeDecoding)
{
    const QByteArray png = png_claiming(30000, 30000);
    file("Bomb", "BOMB-1", "2024-01-01", {}, "Invoice", png.toStdString());

    // The claimed size is 30000 x 30000 = 900000000 pixels, above the quoted limit, and the
    // message repeats both numbers.
    search->view_document("BOMB-1");
    EXPECT_EQ(search->preview_label->text().toStdString(),
              "Error loading image: image of 30000x30000 pixels exceeds the preview limit of 536870912 pixels");
    EXPECT_FALSE(search->print_button->isEnabled());
}

TEST_F(SearchTabTest, DoubleClickShowsTheFirstSelectedRow)
{
    image("IMG-1", {100, 80});
    image("IMG-2", {100, 80});
    search->search_by_advanced();
    // With nothing selected a double-click shows nothing, even on a valid index: the tab reads the
    // selection, not the clicked index.
    Q_EMIT search->doc_tree->doubleClicked(search->doc_model->index(0, 0));
    EXPECT_FALSE(search->current_doc);
    search->doc_tree->selectionModel()->select(search->doc_model->index(1, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
    Q_EMIT search->doc_tree->doubleClicked(search->doc_model->index(1, 0));
    ASSERT_TRUE(search->current_doc);
    // Results are newest first, so row 1 holds IMG-1, the older of the two pictures.
    EXPECT_EQ(search->current_doc->control_number, "IMG-1");
    EXPECT_EQ(preview_pixmap_size(), QSize(100, 80));
}

// ---- Print Document

struct SearchPrintCase {
    const char* name;
    // Otherwise `stub` installs an `lpr` that exits with this code and logs its arguments.
    int lpr_exit;  // -1: no lpr on PATH
    bool open_succeeds;
    ShownBox expected;
};

void PrintTo(const SearchPrintCase& c, std::ostream* os) { *os << c.name; }

class SearchPrint : public SearchTabTest, public ::testing::WithParamInterface<SearchPrintCase> {};

TEST_P(SearchPrint, LprThenTheOpenerThenTheErrorBox)
{
    const SearchPrintCase& c = GetParam();
    fs::path lpr_log;
    if (c.lpr_exit >= 0)
        lpr_log = stub("lpr", c.lpr_exit);
    else
        ::setenv("PATH", (temp / "no-programs").c_str(), 1);
    // Decides whether the fake UI reports success when asked to open the file in its default
    // application.
    ui.open_succeeds = c.open_succeeds;
    const auto doc = image("IMG-1", {50, 50});
    search->view_document("IMG-1");
    // Answers Yes to the confirmation box that `print_document` shows first.
    ui.yes_no_answers.enqueue(true);
    search->print_document();

    // Every path shows exactly two boxes: the confirmation, then the outcome.
    ASSERT_EQ(ui.boxes.size(), 2);
    EXPECT_EQ(ui.boxes[0].title, "Print");
    EXPECT_EQ(ui.boxes[0].text, "Open document for printing?");
    EXPECT_EQ(last_box().kind, c.expected.kind);
    EXPECT_EQ(last_box().title, c.expected.title);
    EXPECT_EQ(last_box().text, c.expected.text);
    if (c.lpr_exit >= 0) {
        // lpr receives the stored file as one absolute path.
        EXPECT_EQ(read_text_file(lpr_log), fs::absolute(doc.file_path).string() + "\n");
    }
    // The opener is asked only when lpr did not print.
    EXPECT_EQ(ui.opened.size(), c.lpr_exit == 0 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchPrint,
    ::testing::Values(
        SearchPrintCase{"LprPrints", 0, true, {"information", "Print", "Sending Picture IMG-1 to printer using lpr command."}},
        SearchPrintCase{"LprFailsOpenerWorks", 1, true,
                        {"information", "Print",
                         "Document opened in default application. \nPlease use the application's print function to "
                         "print the document."}},
        SearchPrintCase{"NoLprNoOpener", -1, false,
                        {"error", "Error", "Could not find a suitable print command on your system."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchTabTest, PrintWarnsWithoutADocumentOrFileAndStopsOnNo)
{
    // With no document shown yet, printing stops at a warning before any confirmation.
    search->print_document();
    EXPECT_EQ(last_box().kind, "warning");
    EXPECT_EQ(last_box().title, "Warning");
    EXPECT_EQ(last_box().text, "No document selected for printing");

    const auto lpr_log = stub("lpr");
    const auto doc = image("IMG-1", {50, 50});
    search->view_document("IMG-1");
    ui.boxes.clear();
    // No answer is queued, so the fake UI answers No and nothing else runs; the missing lpr log
    // proves lpr was never started.
    search->print_document();  // answered No
    ASSERT_EQ(ui.boxes.size(), 1);
    EXPECT_EQ(last_box().text, "Open document for printing?");
    EXPECT_FALSE(fs::exists(lpr_log));

    // With the file gone, printing warns before it asks for confirmation, unlike the No case
    // above.
    fs::remove(doc.file_path);
    search->print_document();
    EXPECT_EQ(last_box().kind, "warning");
    EXPECT_EQ(last_box().title, "Error");
    EXPECT_EQ(last_box().text, "Document image file not found");
}

// ---- Refresh and export

TEST_F(SearchTabTest, RefreshEmptiesTheResultsButKeepsFieldsPreviewAndTypedCategory)
{
    image("IMG-1", {120, 60});
    search->name_entry->setText("Picture");
    search->search_by_name();
    search->view_document("IMG-1");
    search->category_combo->setCurrentText("Rec");
    search->tags_entry->setText("a,b");
    // A category added after the tab was built should appear once the list is refreshed.
    ASSERT_TRUE(store->add_category("Zeta", ""));

    // Refresh empties the results and disables export, but keeps every field, the preview and
    // `current_doc`. The chooser is refilled from the store while the text typed into it, "Rec",
    // is kept.
    search->refresh_document_list();
    EXPECT_TRUE(result_rows().isEmpty());
    EXPECT_TRUE(search->current_search_results().empty());
    EXPECT_FALSE(search->export_button->isEnabled());
    EXPECT_EQ(status_text(), "Ready to search");
    EXPECT_EQ(search->category_combo->currentText(), "Rec");
    EXPECT_EQ(search->category_combo->itemText(0), "");
    EXPECT_EQ(search->category_combo->itemText(search->category_combo->count() - 1), "Zeta");
    EXPECT_EQ(search->name_entry->text(), "Picture");
    EXPECT_EQ(search->tags_entry->text(), "a,b");
    EXPECT_EQ(preview_pixmap_size(), QSize(120, 60));
    EXPECT_TRUE(search->print_button->isEnabled());
    ASSERT_TRUE(search->current_doc);
    EXPECT_TRUE(search->details_label->text().startsWith("Document: Picture IMG-1"));

    // Switching to the tab is a refresh.
    search->search_by_name();
    window->notebook->setCurrentWidget(search);
    EXPECT_TRUE(result_rows().isEmpty());
    EXPECT_EQ(preview_pixmap_size(), QSize(120, 60));
}

TEST_F(SearchTabTest, ExportResultsExportsTheSearchResults)
{
    // A stub stands in for xdg-open, so any attempt to open the export location after success runs
    // no real program.
    stub("xdg-open");
    search->export_results();
    EXPECT_EQ(last_box().title, "No Results");
    EXPECT_EQ(last_box().text, "There are no search results to export.");

    file("Bill", "DOC-1", "2024-01-01");
    file("Other", "DOC-2", "2024-01-01");
    search->name_entry->setText("Bill");
    search->search_by_name();
    const fs::path target = temp / "exports";
    // `click()` only returns once the export dialog is closed, so a zero timer fills in and
    // confirms the dialog after it has opened.
    QTimer::singleShot(0, search, [&] {
        auto* dialog = search->findChild<ExportDialog*>();
        ASSERT_TRUE(dialog);
        dialog->location_entry->setText(QString::fromStdString(target.string()));
        dialog->on_export();
    });
    search->export_button->click();
    EXPECT_EQ(last_box().title, "Export Complete");
    // Only DOC-1 matched "Bill", so one document is exported and DOC-2 is left out.
    EXPECT_TRUE(last_box().text.startsWith("1 documents exported successfully to:\n")) << last_box().text.toStdString();
    EXPECT_TRUE(fs::exists(target / "exported_documents.zip"));
}
