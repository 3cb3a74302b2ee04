/*
 * Checks the pre-fill one piece at a time: the extraction from OCR text into form values, the
 * choice of vendor, the entity step loaded from a script beside the program, image loading,
 * preview sizing and preprocessing, and the call to the OCR program. The extraction and preview
 * checks are parameterised tables whose case names become the test names. The program folder and
 * the tesseract command are process-wide settings. Tests that change them set them back at the
 * end, so tests that run later find the defaults again.
 */
#include "desktop/engine/capture/imaging.h"
#include "desktop/engine/capture/ocr_prefill.h"
#include "desktop/engine/capture/tesseract_path.h"
#include "store/paths.h"
#include "tests/support/captured_output.h"
#include "tests/support/page_render.h"
#include "tests/support/temp_folder.h"

#include <QFile>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// ---- OCR text in, form values out

struct PrefillCase {
    // name labels the case in test names and failure output. summary is the complete expected
    // summary, and total is the form's string, which is "0.00" when no amount is found.
    const char* name;
    QString text;
    QString summary;
    std::optional<QDate> date;
    QString total;
    std::optional<QString> doc_id;
};

// gtest uses this overload to print the parameter. Printing only the name keeps failure messages
// short instead of dumping the whole text.
void PrintTo(const PrefillCase& c, std::ostream* os)
{
    *os << c.name;
}

class FormValues : public ::testing::TestWithParam<PrefillCase> {};

TEST_P(FormValues, FromOcrText)
{
    const PrefillCase& c = GetParam();
    // No entities are passed, so the vendor must stay empty, as the last check requires. A vendor
    // found here could only have come from the text patterns.
    const ocr::FormUpdate update = ocr::form_update(c.text, {});
    // The strings are compared as std::string so that gtest prints both values readably when they
    // differ.
    EXPECT_EQ(update.summary.toStdString(), c.summary.toStdString());
    EXPECT_EQ(update.date, c.date);
    EXPECT_EQ(update.total_amount.toStdString(), c.total.toStdString());
    EXPECT_EQ(update.doc_id, c.doc_id);
    EXPECT_FALSE(update.vendor.has_value());
}

// Each summary lists the found values by kind, for example "Totals: 10.80, 10.00, 0.80", then
// "\n---\n", then the text with its blank runs collapsed to single spaces. A text with nothing
// found is only that collapsed text. The last argument names each case after its name field, which
// gtest accepts only when it is made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Extraction, FormValues,
    ::testing::Values(
        // "Subtotal" is no label ("total" does not begin a word); the labelled amount leads the list
        // and fills the field, not the tax at its end.
        PrefillCase{"ReceiptTotalsInListOrder", "Subtotal $10.00 Tax $0.80 Total $10.80",
                    "Totals: 10.80, 10.00, 0.80\n---\nSubtotal $10.00 Tax $0.80 Total $10.80", {}, "10.80", {}},
        PrefillCase{"InvoiceTotalBeforeItsLineItems", "Widget $40.00\nTotal Due: $1,101.60\nTax $81.60",
                    "Totals: 1,101.60, 40.00, 81.60\n---\nWidget $40.00 Total Due: $1,101.60 Tax $81.60", {},
                    "1101.60", {}},
        PrefillCase{"CurrencyAmountNotCutBeforeADigit", "Paid $1234.56 and $12,345",
                    "Totals: 1234.56, 12,345\n---\nPaid $1234.56 and $12,345", {}, "1234.56", {}},
        PrefillCase{"FourDigitsWithoutSeparatorIsNoAmount", "Total: 1234", "Total: 1234", {}, "0.00", {}},
        PrefillCase{"ThousandsComma", "Total: 1,234", "Totals: 1,234\n---\nTotal: 1,234", {}, "1234.00", {}},
        PrefillCase{"ThousandsBlankAndLabelDue", "Amount due: 12 345.60",
                    "Totals: 12 345.60\n---\nAmount due: 12 345.60", {}, "12345.60", {}},
        PrefillCase{"LabelledAndCurrencyDuplicateDropped", "BALANCE - $1,234,567.89",
                    "Totals: 1,234,567.89\n---\nBALANCE - $1,234,567.89", {}, "1234567.89", {}},
        PrefillCase{"DateFormsInFormOrder", "Paid March 3, 2024 on 2024-03-15 and 04/01/2024",
                    "Dates: 2024-03-15, 04/01/2024, March 3, 2024\n---\nPaid March 3, 2024 on 2024-03-15 and 04/01/2024",
                    QDate(2024, 3, 15), "0.00", {}},
        PrefillCase{"ImpossibleDateSkipped", "2024-02-30 or 2024-03-01",
                    "Dates: 2024-02-30, 2024-03-01\n---\n2024-02-30 or 2024-03-01", QDate(2024, 3, 1), "0.00", {}},
        PrefillCase{"DayFirstWhenFirstCannotBeAMonth", "Issued 31/12/23", "Dates: 31/12/23\n---\nIssued 31/12/23",
                    QDate(2023, 12, 31), "0.00", {}},
        PrefillCase{"MonthFirstWhenSecondCannotBeAMonth", "Issued 02-13-2024",
                    "Dates: 02-13-2024\n---\nIssued 02-13-2024", QDate(2024, 2, 13), "0.00", {}},
        PrefillCase{"AbbreviatedMonthNoBlankAfterComma", "sept 5,2023", "Dates: sept 5,2023\n---\nsept 5,2023",
                    QDate(2023, 9, 5), "0.00", {}},
        PrefillCase{"WordThatIsNoMonthName", "Marching 3, 2024", "Dates: Marching 3, 2024\n---\nMarching 3, 2024", {},
                    "0.00", {}},
        // A label followed by a letter is none: "Received", "Police" yield nothing; "INV12345" does.
        PrefillCase{"LongLabelsAndWholeWords", "Received by Police. INVOICE 12345. Receipt: R2024001 INV98765",
                    "IDs: 12345, R2024001, 98765\n---\nINVOICE 12345. Receipt: R2024001 INV98765", {}, "0.00",
                    QString("12345")},
        PrefillCase{"IdentifierSeparatorsAndRepeats", "PO#-4411 and po 4411 then ID:ab12",
                    "IDs: 4411, ab12\n---\nPO#-4411 and po 4411 then ID:ab12", {}, "0.00", QString("4411")},
        // A heading over its labelled number: the word under it is no identifier.
        PrefillCase{"HeadingOverLabelledNumber", "INVOICE\nInvoice #: 10482",
                    "IDs: 10482\n---\nINVOICE Invoice #: 10482", {}, "0.00", QString("10482")},
        PrefillCase{"LabelWordsBelongToTheLabel",
                    "Invoice Number: TVC-0392\nOrder No. 2024-0315\nReceipt No 55821 Ref ID # A1/B2",
                    "IDs: TVC-0392, 2024-0315, 55821\n---\nInvoice Number: TVC-0392 Order No. 2024-0315 Receipt No "
                    "55821 Ref ID # A1/B2",
                    {}, "0.00", QString("TVC-0392")},
        PrefillCase{"LabelsBeforeWordsGiveNothing", "Invoice Number\nInvoice Date\nOrder details\nID card",
                    "Invoice Number Invoice Date Order details ID card", {}, "0.00", {}},
        PrefillCase{"EmailsAtMostThreeListed",
                    "Mail a.b@example.com, sales@shop.co.uk, c@d.org, e@f.net or x@y.z again a.b@example.com",
                    "Emails: a.b@example.com, sales@shop.co.uk, c@d.org\n---\nMail a.b@example.com, sales@shop.co.uk, "
                    "c@d.org, e@f.net or x@y.z again a.b@example.com",
                    {}, "0.00", {}},
        PrefillCase{"NoSentenceEndIsOneLine", "Hello world\nthis   is\ta page", "Hello world this is a page", {}, "0.00",
                    {}},
        PrefillCase{"SentencesByCueScoreThenTextOrder",
                    "Welcome to our shop. Your order is on its way! Thanks. The invoice sum is $5.00. Call us? Due soon.",
                    "Totals: 5.00\n---\nThe invoice sum is $5.00. Your order is on its way! Due soon.", {}, "5.00", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormValues, AmountsDatesAndSummaryJoin)
{
    // Blanks and commas are dropped and the amount is padded to two decimals: " 1,234.5 " becomes
    // "1234.50" and "$ 1 000" becomes "1000.00".
    EXPECT_EQ(ocr::normalize_amount_string(" 1,234.5 "), "1234.50");
    EXPECT_EQ(ocr::normalize_amount_string("500"), "500.00");
    EXPECT_EQ(ocr::normalize_amount_string("$ 1 000"), "1000.00");
    // A string with two decimal points is returned as given instead of being normalised.
    EXPECT_EQ(ocr::normalize_amount_string("12.3.4"), "12.3.4");
    // The candidates are tried in order and the first real date wins. 13/13 is no date in either
    // order, "1/2/202" has a three-digit year and February 29, 2023 does not exist, so "Feb 29,
    // 24" gives 2024-02-29.
    EXPECT_EQ(ocr::parse_first_valid_date({"13/13/2024", "1/2/202", "Feb 29, 2023", "Feb 29, 24"}), QDate(2024, 2, 29));
    EXPECT_EQ(ocr::parse_first_valid_date({}), std::nullopt);
    // Both readings valid: the locale's order; one valid: that one, whatever the locale.
    const QLocale uk(QLocale::English, QLocale::UnitedKingdom);
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    // 12/03 is valid both day-first and month-first, so the locale decides: the UK reads it as 12
    // March and the US as 3 December.
    EXPECT_EQ(ocr::parse_first_valid_date({"12/03/2026"}, uk), QDate(2026, 3, 12));
    EXPECT_EQ(ocr::parse_first_valid_date({"12/03/2026"}, us), QDate(2026, 12, 3));
    EXPECT_EQ(ocr::parse_first_valid_date({"12-03-26"}, uk), QDate(2026, 3, 12));
    // 31 cannot be a month, so 31/12 is read day-first even in the US locale, and 12/31 is read
    // month-first even in the UK locale.
    EXPECT_EQ(ocr::parse_first_valid_date({"31/12/2026"}, us), QDate(2026, 12, 31));
    EXPECT_EQ(ocr::parse_first_valid_date({"12/31/2026"}, uk), QDate(2026, 12, 31));

    // The existing text is trimmed and joined to the summary with "\n---\n". A blank existing text
    // gives the summary alone.
    EXPECT_EQ(ocr::append_summary("  typed by hand \n", "Totals: 1.00"), "typed by hand\n---\nTotals: 1.00");
    EXPECT_EQ(ocr::append_summary(" \n", "Totals: 1.00"), "Totals: 1.00");
    // Surrounding blanks are trimmed, and an empty value counts as replaceable. The lowercase
    // "doc-" form and "MY-42" are kept.
    EXPECT_TRUE(ocr::should_replace_control_number(" DOC-1234abcd "));
    EXPECT_TRUE(ocr::should_replace_control_number(""));
    EXPECT_FALSE(ocr::should_replace_control_number("doc-1234abcd"));
    EXPECT_FALSE(ocr::should_replace_control_number("MY-42"));

    ocr::Entities entities;
    entities.organizations = {"Acme Corp", "Globex", "Initech", "Umbrella"};
    entities.places = {"Paris"};
    // At most three organisations are listed, in the given order, so the fourth is dropped. Places
    // are listed under "Locations".
    EXPECT_EQ(ocr::build_summary(std::nullopt, entities), "Organizations: Acme Corp, Globex, Initech\nLocations: Paris");
    const ocr::FormUpdate update = ocr::form_update("Thanks", entities);
    // The vendor comes from the first organisation even though the text "Thanks" never contains
    // it.
    EXPECT_EQ(update.vendor, QString("Acme Corp"));
}

struct VendorCase {
    const char* name;
    QString text;
    QStringList organizations;
    std::optional<QString> vendor;
};

void PrintTo(const VendorCase& c, std::ostream* os)
{
    *os << c.name;
}

class Vendor : public ::testing::TestWithParam<VendorCase> {};

// vendor_name chooses the organisation that appears earliest in the text and widens it to the name
// around it on the same line.
TEST_P(Vendor, EarliestOrganisationWidenedOnItsLine)
{
    const VendorCase& c = GetParam();
    EXPECT_EQ(ocr::vendor_name(c.text, c.organizations), c.vendor);
}

// The cases fix these rules: the match is widened over neighbouring words, the "To:" label is
// dropped, an ampersand joins words, a final period is dropped except on "Co.", the widening stops
// at a line break, a name absent from the text is returned as given, and an empty list gives
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Extraction, Vendor,
    ::testing::Values(
        VendorCase{"WidenedWithAbbreviationPeriod", "Northwind Supply Co.\n1200 Harbor Road", {"Supply Co"},
                   QString("Northwind Supply Co.")},
        // The library lists "To: Acme Corporation" first, but the letterhead comes earlier on the page.
        VendorCase{"EarliestOnThePageAndLabelDropped", "Contoso Ltd, Seattle\nBill To: Acme Corporation",
                   {"To: Acme Corporation", "Ltd"}, QString("Contoso Ltd")},
        VendorCase{"LabelInsideTheMatch", "Invoice\nBill To: Acme Corporation", {"To: Acme Corporation"},
                   QString("Acme Corporation")},
        VendorCase{"AmpersandJoinsAndSentenceEndDropped", "Thanks from Sterling & Hale Partners.",
                   {"Sterling & Hale"}, QString("Sterling & Hale Partners")},
        VendorCase{"NameAcrossALineBreakStaysOnItsLine", "Harbor Legal\nServices LLP", {"Legal Services"},
                   QString("Harbor Legal")},
        VendorCase{"NotInTheTextTakenAsGiven", "Thanks", {"Acme Corp"}, QString("Acme Corp")},
        VendorCase{"NoneFound", "Thanks", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Entity step

TEST(Entities, CompromiseNamesOrganisationsPersonsAndPlaces)
{
    set_program_folder(QUILLBOX_PROGRAM_DIR);
    if (!ocr::nlp_available())
        GTEST_SKIP() << "compromise is not installed beside the program";
    // Repeated names in the text appear once in each list.
    const ocr::Entities found = ocr::extract_entities(
        "John Smith of Acme Corporation flew to Paris. Acme Corporation paid. John Smith stayed in Paris.");
    EXPECT_EQ(found.organizations, QStringList{"Acme Corporation"});
    EXPECT_EQ(found.persons, QStringList{"John Smith"});
    EXPECT_EQ(found.places, QStringList{"Paris"});
    // Empty text gives an empty result.
    EXPECT_TRUE(ocr::extract_entities("").empty());
}

TEST(Entities, OneLoadedLibraryServesEveryThread)
{
    set_program_folder(QUILLBOX_PROGRAM_DIR);
    if (!ocr::nlp_available())
        GTEST_SKIP() << "compromise is not installed beside the program";
    // A program folder of its own, so the library's file can be spoilt once it is loaded.
    TempFolder dir;
    const std::filesystem::path script = dir / "nlp" / "node_modules" / "compromise" / "builds" / "compromise.js";
    std::filesystem::create_directories(script.parent_path());
    std::filesystem::copy_file(ocr::compromise_script_path().toStdString(), script);
    set_program_folder(dir.path());
    // warm_entity_model loads the library now. The extraction that follows confirms that the load
    // worked before the file is spoilt.
    ocr::warm_entity_model();
    const QString text = QStringLiteral("John Smith of Acme Corporation flew to Paris.");
    ASSERT_EQ(ocr::extract_entities(text).organizations, QStringList{"Acme Corporation"});

    // Loaded once: a file spoilt afterwards changes nothing, for pre-fills on several threads at once.
    write_text_file(script, "this is not javascript (");
    // found is never resized after the threads start, so the reference each thread holds to its
    // own element stays valid until the join.
    std::vector<ocr::Entities> found(4);
    std::vector<std::thread> threads;
    for (auto& entities : found)
        threads.emplace_back([&entities, &text] { entities = ocr::extract_entities(text); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& entities : found) {
        EXPECT_EQ(entities.organizations, QStringList{"Acme Corporation"});
        EXPECT_EQ(entities.places, QStringList{"Paris"});
    }
    // The program folder is set back so that later tests find the real library again.
    set_program_folder(QUILLBOX_PROGRAM_DIR);
}

TEST(Entities, MissingOrBrokenLibraryIsSkipped)
{
    TempFolder dir;
    // An empty folder has no library, so nlp_available is false and extraction returns an empty
    // result instead of failing.
    set_program_folder(dir.path());
    EXPECT_FALSE(ocr::nlp_available());
    EXPECT_TRUE(ocr::extract_entities("Acme Corporation").empty());
    write_text_file(dir / "broken.js", "this is not javascript (");
    // A script that does not parse gives a null model from load instead of an exception.
    EXPECT_EQ(ocr::EntityModel::load(QString::fromStdString((dir / "broken.js").string())), nullptr);
    set_program_folder(QUILLBOX_PROGRAM_DIR);
}

// ---- Imaging

struct PreviewCase {
    const char* name;
    QSize original;
    const char* format;
    QSize expected;
};

void PrintTo(const PreviewCase& c, std::ostream* os)
{
    *os << c.name;
}

class Preview : public ::testing::TestWithParam<PreviewCase> {};

// The preview size is checked twice: as computed from the dimensions alone, and as actually loaded
// from a saved file. load_page must return the full-size image together with the same preview. The
// colour tolerance of 3 allows for scaling and JPEG loss.
TEST_P(Preview, TruncatedSizeFromTheFile)
{
    const PreviewCase& c = GetParam();
    EXPECT_EQ(imaging::preview_size(c.original), c.expected);
    TempFolder dir;
    QImage image(c.original, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    const QString file = QString::fromStdString((dir / (std::string("in.") + c.format)).string());
    ASSERT_TRUE(image.save(file, c.format));
    const QImage preview = imaging::load_preview(file);
    EXPECT_EQ(preview.size(), c.expected);
    const imaging::LoadedPage page = imaging::load_page(file);
    EXPECT_EQ(page.image.size(), c.original);
    EXPECT_EQ(page.preview.size(), c.expected);
    const QColor centre = preview.pixelColor(preview.width() / 2, preview.height() / 2);
    EXPECT_NEAR(centre.red(), 30, 3);
    EXPECT_NEAR(centre.blue(), 200, 3);
}

// The longest side is capped at 400 and the other side is scaled in proportion and truncated. 800
// x 1200 gives 800 * 400 / 1200 = 266.7, so 266 x 400. 401 x 300 gives 299.25, so 400 x 299. An
// image of 400 or less stays as it is.
INSTANTIATE_TEST_SUITE_P(Imaging, Preview,
                         ::testing::Values(PreviewCase{"SmallStays", {400, 300}, "png", {400, 300}},
                                           PreviewCase{"TallTruncated", {800, 1200}, "png", {266, 400}},
                                           PreviewCase{"OnePixelOverBmp", {401, 300}, "bmp", {400, 299}},
                                           PreviewCase{"PhotoJpeg", {4000, 3000}, "jpg", {400, 300}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Imaging, PreprocessStretchesSharpensAndThresholds)
{
    // Grey 60..140 stretches to 0..255: 100 -> 127 (black), 120 -> 191 (white). Beside that, a
    // flat 200 block on a 255 field with one 0 pixel (stretch stays the identity): its rim turns
    // black only through the sharpen kernel ((32*200 - 2*(3*255 + 5*200)) / 16 = 179).
    QImage bands(80, 20, QImage::Format_Grayscale8);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 80; ++x)
            bands.scanLine(y)[x] = static_cast<uchar>(x < 20 ? 60 : x < 40 ? 100 : x < 60 ? 120 : 140);
    // The result is 8-bit grey. Only pure black 0 and pure white 255 are checked here.
    const QImage a = imaging::preprocess_for_ocr(bands);
    ASSERT_EQ(a.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(a.pixelColor(10, 10).red(), 0);
    EXPECT_EQ(a.pixelColor(30, 10).red(), 0);
    EXPECT_EQ(a.pixelColor(50, 10).red(), 255);
    EXPECT_EQ(a.pixelColor(70, 10).red(), 255);

    QImage block(60, 20, QImage::Format_RGB32);
    block.fill(Qt::white);
    for (int y = 5; y < 15; ++y)
        for (int x = 20; x < 40; ++x)
            block.setPixelColor(x, y, QColor(200, 200, 200));
    block.setPixelColor(0, 0, Qt::black);
    const QImage b = imaging::preprocess_for_ocr(block);
    EXPECT_EQ(b.pixelColor(30, 10).red(), 255);
    EXPECT_EQ(b.pixelColor(20, 10).red(), 0);
    EXPECT_EQ(b.pixelColor(39, 10).red(), 0);
    EXPECT_EQ(b.pixelColor(50, 10).red(), 255);

    // A flat image has no range to stretch. A uniform 200 comes out white instead of black.
    QImage flat(10, 10, QImage::Format_Grayscale8);
    flat.fill(200);
    EXPECT_EQ(imaging::preprocess_for_ocr(flat).pixelColor(5, 5).red(), 255);
}

TEST(Imaging, UnreadableOrTruncatedFilesFailQuietly)
{
    TempFolder dir;
    write_text_file(dir / "not.png", "no image here");
    // A file that is not an image throws std::runtime_error instead of returning an empty preview.
    EXPECT_THROW(imaging::load_preview(QString::fromStdString((dir / "not.png").string())), std::runtime_error);

    // Half a file decodes only in part; libvips would grey out the rest and warn per row.
    const QImage page = render_page({"INVOICE 48213", "Total: $1,234.50"}, {900, 1200});
    for (const char* format : {"png", "jpg", "bmp"}) {
        const auto whole = dir / (std::string("whole.") + format);
        ASSERT_TRUE(page.save(QString::fromStdString(whole.string()), format));
        // read_text_file gives the raw bytes, so cutting the string in half keeps exactly the
        // first half of the encoded image.
        const std::string bytes = read_text_file(whole);
        const auto cut = dir / (std::string("cut.") + format);
        write_text_file(cut, bytes.substr(0, bytes.size() / 2));
        const QString file = QString::fromStdString(cut.string());
        // CapturedStderr collects what is written to standard error while it lives. Every loader
        // must throw on the cut file and print nothing.
        CapturedStderr console;
        EXPECT_THROW(imaging::load_page(file), std::runtime_error) << format;
        EXPECT_THROW(imaging::load_image(file), std::runtime_error) << format;
        EXPECT_THROW(imaging::load_preview(file), std::runtime_error) << format;
        EXPECT_EQ(console.text(), "") << format;
    }
}

// ---- The engine

TEST(OcrEngine, ReadsARenderedPage)
{
    // The check looks for substrings in the OCR text, so line breaks and spacing around the three
    // lines may differ.
    const QImage page = render_page({"INVOICE 48213", "Date: 2024-03-15", "Total: $1,234.50"});
    const QString text = ocr::ocr_image(page);
    EXPECT_TRUE(text.contains("INVOICE 48213")) << text.toStdString();
    EXPECT_TRUE(text.contains("2024-03-15")) << text.toStdString();
    EXPECT_TRUE(text.contains("1,234.50")) << text.toStdString();
}

TEST(OcrEngine, UnusableProgramGivesEmptyText)
{
    TempFolder dir;
    // The script exists but is not executable, so the engine reports a problem and never runs it.
    write_text_file(dir / "tesseract", "#!/bin/sh\necho should never run\n");  // not executable
    // The current command is saved so it can be put back at the end. The last check confirms that
    // restoring it clears the problem.
    const QString previous = ocr::tesseract_program();
    set_tesseract_cmd(QString::fromStdString((dir / "tesseract").string()));
    EXPECT_TRUE(ocr::tesseract_program_problem().startsWith("not an executable file"));
    // An unusable program yields empty text instead of an exception, both when the file cannot be
    // executed and when it does not exist.
    EXPECT_EQ(ocr::ocr_image(render_page({"Total: 5.00"})), "");
    set_tesseract_cmd(QString::fromStdString((dir / "missing").string()));
    EXPECT_TRUE(ocr::tesseract_program_problem().startsWith("no such file"));
    EXPECT_EQ(ocr::ocr_image(render_page({"Total: 5.00"})), "");
    set_tesseract_cmd(previous);
    EXPECT_EQ(ocr::tesseract_program_problem(), "");
}

}  // namespace
