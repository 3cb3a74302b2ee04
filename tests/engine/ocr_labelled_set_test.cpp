// The whole pre-fill (prepare, tesseract, extraction, entity step) on a labelled set of pages drawn
// here: invoices, receipts, statements, letters and contracts in several fonts and sizes, at 200 and
// 300 dpi, slightly turned, some with JPEG noise or faded print. Expected values are what a person
// reads on the page; a value the patterns cannot express (a date written "14 May 2024", an amount
// in pounds) is expected as nothing. Prints the table of what the pre-fill gave.
#include "desktop/engine/capture/ocr_prefill.h"
#include "store/paths.h"
#include "tests/support/temp_folder.h"

#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Paper {
    double width_in;
    double height_in;
};
constexpr Paper kA4{8.27, 11.69};
constexpr Paper kLetter{8.5, 11.0};
constexpr Paper kReceipt{3.15, 7.5};

// LabelledPage holds the drawing settings of one page and its answer key. A std::nullopt among the
// four expected fields means the pre-fill should return nothing there, and Tally counts any value
// found in such a field as wrong.
struct LabelledPage {
    const char* name;
    const char* font;
    double point_size;
    int dpi;
    Paper paper;
    double rotation;   // degrees, clockwise
    int jpeg_quality;  // 0: PNG
    int noise;         // standard deviation of grey noise
    // A faded page is drawn in grey 128 on an off-white field instead of black on white, which
    // lowers the contrast the reader has to work with.
    bool faded;
    // One entry a line; "#" starts a heading; tabs split columns (the first left, the others
    // right-aligned towards the right margin).
    QStringList lines;
    std::optional<QDate> date;
    // An expected total is written the way the form holds it, with no currency sign or thousands
    // comma and with two decimals, so "$1,101.60" on the page is expected as "1101.60".
    std::optional<QString> total;
    std::optional<QString> doc_id;
    std::optional<QString> vendor;
};

// The set is built once, on the first call, as a function-local static, and callers get it by
// const reference. The worker threads below therefore all read the same vector without copying it.
const std::vector<LabelledPage>& pages()
{
    static const std::vector<LabelledPage> all = {
        {"invoice_northwind", "Liberation Sans", 11, 300, kA4, 0, 0, 0, false,
         {"#Northwind Supply Co.", "1200 Harbor Road, Portland, OR 97201", "billing@northwind-supply.com", "",
          "#INVOICE", "Invoice #: 10482", "Invoice Date: 03/12/2024", "Due Date: 04/11/2024", "",
          "Bill To: Acme Corporation, 55 Elm Street, Salem, OR 97301", "",
          "Description\tQty\tUnit Price\tAmount", "Copy paper, 10 reams\t2\t$45.00\t$90.00",
          "Laser toner cartridge\t6\t$130.00\t$780.00", "Desk organiser\t3\t$50.00\t$150.00", "",
          "Subtotal\t\t\t$1,020.00", "Tax (8%)\t\t\t$81.60", "Total Due: $1,101.60", "",
          "Payment terms: net 30 days. Thank you for your business."},
         QDate(2024, 3, 12), "1101.60", "10482", "Northwind Supply Co."},
        {"receipt_harbor_coffee", "DejaVu Sans Mono", 9, 200, kReceipt, 1.5, 55, 8, false,
         {"#Blue Harbor Coffee Co.", "18 Pier Street", "Monterey, CA 93940", "", "Receipt No. 55821",
          "2024-05-06 14:22", "", "Latte large\t$5.40", "Blueberry muffin\t$3.25", "Cold brew\t$3.25", "",
          "Subtotal\t$11.90", "Tax\t$0.95", "TOTAL $12.85", "", "Card ending 4417", "Thank you! Come again."},
         QDate(2024, 5, 6), "12.85", "55821", "Blue Harbor Coffee Co."},
        {"invoice_fabrikam", "Liberation Serif", 12, 200, kLetter, -2, 0, 0, false,
         {"#Fabrikam Inc.", "400 Lake Avenue, Chicago, IL 60601", "", "#INVOICE", "Invoice Number: FAB-20931",
          "Issued March 28, 2024", "Customer: Tailspin Toys", "", "Consulting services, March\t$3,600.00",
          "Travel expenses\t$650.00", "", "Amount Due: $4,250.00", "Please pay within 14 days."},
         QDate(2024, 3, 28), "4250.00", "FAB-20931", "Fabrikam Inc."},
        {"statement_first_national", "DejaVu Sans", 10, 300, kLetter, 1, 70, 5, true,
         {"#First National Bank", "PO Box 1100, Columbus, OH 43215", "", "#Monthly Statement",
          "Statement Date: 06/30/2024", "Account ID: 4410-2291", "", "Previous Balance: $1,920.10",
          "Deposits\t$2,500.00", "Withdrawals\t$2,101.66", "New Balance: $2,318.44", "",
          "Questions? Call 1-800-555-0199 or write to service@firstnational.com."},
         QDate(2024, 6, 30), "2318.44", "4410-2291", "First National Bank"},
        {"letter_harbor_legal", "Liberation Serif", 11, 300, kA4, 0, 0, 0, false,
         {"#Harbor Legal Services LLP", "9 Quay Lane, Boston, MA 02110", "", "14 May 2024", "",
          "Mr. Daniel Brown", "27 Beacon Street", "Boston, MA 02108", "", "Dear Mr. Brown,", "",
          "Please find enclosed the signed lease for the office at 27 Beacon Street.",
          "We would be grateful if you could return one copy to us by the end of the month.", "",
          "Yours sincerely,", "Jane Doe"},
         std::nullopt, std::nullopt, std::nullopt, "Harbor Legal Services LLP"},
        {"contract_summit", "DejaVu Serif", 10, 200, kA4, 2.5, 60, 10, false,
         {"#Summit Insurance Group", "Service Agreement", "", "Agreement date: 2024-01-15",
          "Contract ID: SIG-88120", "", "This agreement is made between Summit Insurance Group and the client.",
          "The annual premium of $1,980.00 is payable in advance.",
          "Either party may end this agreement with 30 days written notice.", "", "Signed for the insurer:",
          "Signed for the client:"},
         QDate(2024, 1, 15), "1980.00", "SIG-88120", "Summit Insurance Group"},
        {"invoice_metro_office", "Liberation Mono", 10, 300, kLetter, -1.5, 0, 0, true,
         {"#Metro Office Supplies Inc", "77 Commerce Way, Denver, CO 80202", "", "Invoice: MOS-55102",
          "Date: 11/05/2024", "", "Item\tQty\tAmount", "Stapler\t4\t$64.00", "Binder clips, box\t10\t$45.00",
          "Printer paper, case\t5\t$249.00", "", "Tax\t\t$29.20", "Total: $387.20"},
         QDate(2024, 11, 5), "387.20", "MOS-55102", "Metro Office Supplies Inc"},
        {"receipt_green_leaf", "DejaVu Sans", 9, 200, kReceipt, -3, 45, 12, false,
         {"#GREEN LEAF MARKET", "301 Valley Road", "Eugene, OR 97401", "", "Receipt # 300917", "07/19/24 09:41",
          "", "Organic milk\t$4.29", "Sourdough bread\t$5.49", "Apples 2 lb\t$3.98", "Coffee beans\t$9.71", "",
          "TOTAL $23.47", "Cash\t$30.00", "Change\t$6.53"},
         QDate(2024, 7, 19), "23.47", "300917", "GREEN LEAF MARKET"},
        {"invoice_quantum", "DejaVu Sans", 9, 300, kA4, 1, 0, 0, false,
         {"#Quantum Software Solutions Ltd.", "5 King Street, London EC2V 8AU", "", "#INVOICE",
          "Invoice No: QS-2024-0117", "Date: 2024-02-01", "", "Annual licence, 25 seats\t£4,500.00",
          "Support plan\t£900.00", "", "Balance Due: £5,400.00", "Bank transfer to account 20-41-77 61234567."},
         QDate(2024, 2, 1), std::nullopt, "QS-2024-0117", "Quantum Software Solutions Ltd."},
        {"invoice_evergreen", "Liberation Sans", 10, 200, kLetter, 2, 50, 6, false,
         {"#Evergreen Landscaping LLC", "88 Cedar Drive, Austin, TX 78701", "", "Invoice #2024-0315",
          "Date: 04/02/2024", "", "Lawn care, March\t$480.00", "Hedge trimming\t$160.00", "", "Total $640.00",
          "Thank you for choosing Evergreen."},
         QDate(2024, 4, 2), "640.00", "2024-0315", "Evergreen Landscaping LLC"},
        {"receipt_lakeside_vet", "Liberation Serif", 10, 300, kLetter, -1, 0, 0, true,
         {"#Lakeside Veterinary Hospital", "12 Shore Road, Madison, WI 53703", "", "Receipt: R-77310",
          "Visit date: Aug 9, 2024", "Patient: Max (dog)", "", "Examination\t$65.00", "Vaccinations\t$121.50", "",
          "Total $186.50", "Paid by card. Thank you!"},
         QDate(2024, 8, 9), "186.50", "R-77310", "Lakeside Veterinary Hospital"},
        {"invoice_contoso", "DejaVu Sans Mono", 10, 200, kA4, 3, 65, 8, false,
         {"#Contoso Ltd", "1 Market Square, Seattle, WA 98101", "", "#INVOICE", "Invoice #: 20417",
          "Invoice Date: 2024-09-30", "Due Date: 2024-10-30", "", "Cloud hosting, September\t$1,800.00",
          "Backup storage\t$200.00", "", "Subtotal: $2,000.00", "VAT: $400.00", "Total: $2,400.00"},
         QDate(2024, 9, 30), "2400.00", "20417", "Contoso Ltd"},
        {"purchase_order_alpine", "Liberation Sans", 12, 300, kLetter, 0, 75, 4, false,
         {"#Alpine Outfitters Inc.", "240 Summit Road, Boulder, CO 80302", "", "#PURCHASE ORDER",
          "PO Number: 4500-1182", "Order Date: 10/15/2024", "", "Hiking boots\t6\t$540.00",
          "Rain jackets\t3\t$372.75", "", "Total Amount: $912.75", "Deliver to the Boulder store."},
         QDate(2024, 10, 15), "912.75", "4500-1182", "Alpine Outfitters Inc."},
        {"rent_oakridge", "DejaVu Serif", 11, 200, kLetter, -2.5, 0, 0, true,
         {"#Oakridge Property Management Inc.", "600 Pine Street, Portland, OR 97205", "", "Rent Statement",
          "Statement date: Dec 1, 2024", "Account ID: OPM-3307", "", "Rent for December\t$1,400.00",
          "Parking\t$50.00", "", "Amount Due: $1,450.00", "Due by the 5th of the month."},
         QDate(2024, 12, 1), "1450.00", "OPM-3307", "Oakridge Property Management Inc."},
        {"letter_mercy_hospital", "Liberation Sans", 10, 300, kA4, 1.5, 60, 6, false,
         {"#Mercy General Hospital", "2000 River Road, Sacramento, CA 95814", "", "June 12, 2024", "",
          "Patient ID: MGH-004512", "", "Dear Ms. Garcia,", "",
          "Your appointment with the cardiology clinic is confirmed for July 2.",
          "Please bring your insurance card and a list of your medicines.", "", "Kind regards,",
          "Patient Services"},
         QDate(2024, 6, 12), std::nullopt, "MGH-004512", "Mercy General Hospital"},
    };
    return all;
}

// render depends only on its page argument and writes to no shared state, so several workers can
// draw different pages at once. It draws the text, turns the page about its centre and then adds
// grain.
QImage render(const LabelledPage& page)
{
    const int width = static_cast<int>(page.paper.width_in * page.dpi);
    const int height = static_cast<int>(page.paper.height_in * page.dpi);
    QImage image(width, height, QImage::Format_RGB32);
    // One inch is 0.0254 m, so 300 dpi is stored as 11811 dots per metre. The saved file then
    // records the resolution the page was drawn at.
    image.setDotsPerMeterX(static_cast<int>(page.dpi / 0.0254));
    image.setDotsPerMeterY(static_cast<int>(page.dpi / 0.0254));
    image.fill(page.faded ? QColor(246, 243, 234) : QColor(Qt::white));

    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::Antialiasing);
    // Translating to the centre, rotating and translating back turns the text about the middle of
    // the page. A bare rotate would pivot on the top-left corner and swing the lower lines towards
    // or past the edge.
    painter.translate(width / 2.0, height / 2.0);
    painter.rotate(page.rotation);
    painter.translate(-width / 2.0, -height / 2.0);
    painter.setPen(page.faded ? QColor(128, 128, 128) : QColor(Qt::black));

    // There are 72 points to an inch, so 11 pt at 300 dpi gives 11 * 300 / 72 = 45.8, truncated to
    // 45 pixels. A heading on that page is drawn at 45 * 3 / 2 = 67 pixels.
    const int pixel_size = static_cast<int>(page.point_size * page.dpi / 72.0);
    // The margin is 0.6 inch in integer pixels: 180 at 300 dpi and 120 at 200 dpi.
    const int margin = page.dpi * 6 / 10;
    const int text_width = width - 2 * margin;
    // drawText places the baseline at y. Starting one pixel size below the margin keeps the
    // ascenders of the first line inside the margin.
    int y = margin + pixel_size;
    for (const QString& entry : page.lines) {
        const bool heading = entry.startsWith(QLatin1Char('#'));
        // A new font is built for each entry because size and weight change between headings and
        // body lines. A family that is not installed would be replaced by another without error,
        // which is why the test checks every family first.
        QFont font(QString::fromLatin1(page.font));
        font.setPixelSize(heading ? pixel_size * 3 / 2 : pixel_size);
        font.setBold(heading);
        painter.setFont(font);
        // The '#' is removed before splitting, so it is never drawn and never becomes part of the
        // first column.
        const QStringList columns = (heading ? entry.mid(1) : entry).split(QLatin1Char('\t'));
        painter.drawText(margin, y, columns.first());
        for (qsizetype i = 1; i < columns.size(); ++i) {
            // With two columns the second ends at the right margin. With more, the right edges
            // spread evenly from 55% to 100% of the text width: four columns give shares 0.55,
            // 0.775 and 1.0 for columns 1 to 3, and three columns give 0.55 and 1.0.
            const double share = columns.size() == 2 ? 1.0 : 0.55 + 0.45 * double(i - 1) / double(columns.size() - 2);
            const int right = margin + static_cast<int>(text_width * share);
            // Subtracting the column's advance width from its right edge right-aligns the text, so
            // amounts end flush like printed figures.
            painter.drawText(right - painter.fontMetrics().horizontalAdvance(columns.at(i)), y, columns.at(i));
        }
        // Empty entries still advance y, which is how blank lines become vertical gaps. At 45
        // pixels a body line steps 67 pixels and a heading steps 45 * 9 / 4 = 101.
        y += (heading ? pixel_size * 9 / 4 : pixel_size * 3 / 2);
    }
    // The painter is ended before the pixels are written through scanLine, so the two never touch
    // the image at the same time.
    painter.end();

    if (page.noise > 0) {
        // The seed depends only on the image size, so the grain is the same on every run and the
        // printed table stays comparable. Pages with the same paper and dpi get the same grain
        // pattern.
        std::mt19937 random(static_cast<unsigned>(width * 31 + height));
        std::normal_distribution<double> grain(0.0, page.noise);
        for (int row = 0; row < height; ++row) {
            // Format_RGB32 stores one 32-bit QRgb per pixel, so each scan line can be addressed as
            // an array of width QRgb values.
            auto* pixels = reinterpret_cast<QRgb*>(image.scanLine(row));
            for (int x = 0; x < width; ++x) {
                // A single delta is applied to all three channels, so the grain stays grey. The
                // clamp keeps each channel in 0..255: white 255 with delta +7 stays 255, and with
                // delta -12 it becomes 243.
                const int delta = static_cast<int>(grain(random));
                const auto shift = [delta](int value) { return std::clamp(value + delta, 0, 255); };
                pixels[x] = qRgb(shift(qRed(pixels[x])), shift(qGreen(pixels[x])), shift(qBlue(pixels[x])));
            }
        }
    }
    return image;
}

// shown turns a missing value into "-" so every table cell has text; dates are printed in ISO
// form, for example 2024-03-12.
QString shown(const std::optional<QString>& value)
{
    return value ? *value : QStringLiteral("-");
}

QString shown(const std::optional<QDate>& value)
{
    return value ? value->toString(Qt::ISODate) : QStringLiteral("-");
}

// One field of one page: counted when a value is expected or one was given (a value found where
// the page holds none is as wrong as a missed one).
struct Tally {
    int counted = 0;
    int right = 0;
    template <typename T>
    QString add(const std::optional<T>& expected, const std::optional<T>& got)
    {
        if (!expected && !got)
            return QStringLiteral("  ");
        ++counted;
        if (expected == got) {
            ++right;
            return QStringLiteral("ok");
        }
        return QStringLiteral("NO");
    }
    double share() const { return counted == 0 ? 1.0 : double(right) / counted; }
};

// Restores the default locale the test changes.
class ScopedDefaultLocale {
public:
    // m_previous is default-constructed before the constructor body runs, so it captures the
    // default locale in force before setDefault replaces it. The destructor then puts that locale
    // back.
    explicit ScopedDefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~ScopedDefaultLocale() { QLocale::setDefault(m_previous); }
    // Copying is deleted so that only one object restores the locale, and it does so once.
    ScopedDefaultLocale(const ScopedDefaultLocale&) = delete;
    ScopedDefaultLocale& operator=(const ScopedDefaultLocale&) = delete;

private:
    QLocale m_previous;
};

// Renders every labelled page, runs the full pre-fill on each saved file and prints a comparison
// table. Date, total and identifier are scored together against one bar, and the vendor against a
// lower bar of its own.
TEST(LabelledPages, PrefillGetsRealPagesRight)
{
    // Points the engine at the program folder, where it looks for the entity library that the next
    // assertion checks.
    set_program_folder(QUILLBOX_PROGRAM_DIR);
    // The test asserts here instead of skipping, because without the entity step no vendor can be
    // found and the vendor bar would fail for a reason unrelated to OCR.
    ASSERT_TRUE(ocr::nlp_available()) << "compromise is not installed beside the program (scripts/setup)";
    for (const char* family : {"Liberation Sans", "Liberation Serif", "Liberation Mono", "DejaVu Sans", "DejaVu Serif",
                               "DejaVu Sans Mono"})
        ASSERT_TRUE(QFontDatabase::hasFamily(QString::fromLatin1(family))) << family;
    // The pages are American: 03/12/2024 is March 12.
    const ScopedDefaultLocale us(QLocale(QLocale::English, QLocale::UnitedStates));

    TempFolder dir;
    const std::vector<LabelledPage>& set = pages();
    ASSERT_GE(set.size(), 12u);
    // Both vectors are sized before any thread starts and are never resized. Each worker writes
    // only the slots of the indices it draws, so no lock is needed.
    std::vector<QString> files(set.size());
    std::vector<std::optional<ocr::FormUpdate>> results(set.size());

    // Each page is drawn and read on one worker; the engine runs single-threaded per page, so a
    // worker per core (at most four) keeps the machine busy without oversubscribing it.
    const int workers = std::clamp(QThread::idealThreadCount(), 1, 4);
    // next++ on the atomic returns the old value, so each index goes to exactly one worker. A
    // worker stops as soon as the index it draws is past the end of the set.
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
        // The lambda captures by reference. Everything it captures outlives the threads because
        // they are all joined below before the function continues.
        pool.emplace_back([&] {
            for (size_t i = next++; i < set.size(); i = next++) {
                const LabelledPage& page = set[i];
                const QImage image = render(page);
                const bool jpeg = page.jpeg_quality > 0;
                files[i] = QString::fromStdString((dir / (std::string(page.name) + (jpeg ? ".jpg" : ".png"))).string());
                // If saving fails, the page's result stays empty. The assertion after the join
                // then names the page and its file.
                if (!image.save(files[i], jpeg ? "JPEG" : "PNG", jpeg ? page.jpeg_quality : 10))
                    continue;
                // prefill_file runs the whole chain on the saved file, not on the image in memory,
                // so the JPEG or PNG encoding is part of what is being tested.
                results[i] = ocr::prefill_file(files[i]);
            }
        });
    }
    // Every thread is joined before results is read, which makes all the workers' writes visible
    // to this thread.
    for (std::thread& t : pool)
        t.join();

    Tally dates, totals, ids, vendors;
    std::printf("\n%-26s %-17s %4s %4s %5s %-5s | %-10s %-10s %2s | %-8s %-8s %2s | %-12s %-12s %2s | %s\n", "page",
                "font", "pt", "dpi", "turn", "print", "date", "got", "", "total", "got", "", "id", "got", "", "vendor / got");
    for (size_t i = 0; i < set.size(); ++i) {
        const LabelledPage& page = set[i];
        // The first page with no result stops the test, since there would be nothing to score for
        // it.
        ASSERT_TRUE(results[i].has_value()) << page.name << ": no text read from " << files[i].toStdString();
        const ocr::FormUpdate& got = *results[i];
        // No amount found reads "0.00" in the form; here that is "nothing".
        const std::optional<QString> total =
            got.total_amount == QLatin1String("0.00") ? std::nullopt : std::optional<QString>(got.total_amount);
        // A faded page is labelled "faded" even when it also has noise. Otherwise noise decides
        // the label, and in this set every page with noise is also saved as JPEG.
        const QString print = page.faded ? QStringLiteral("faded")
                              : page.noise > 0 ? QStringLiteral("jpeg")
                                               : QStringLiteral("clean");
        const QString date_mark = dates.add(page.date, got.date);
        const QString total_mark = totals.add(page.total, total);
        const QString id_mark = ids.add(page.doc_id, got.doc_id);
        const QString vendor_mark = vendors.add(page.vendor, got.vendor);
        std::printf("%-26s %-17s %4.0f %4d %5.1f %-5s | %-10s %-10s %2s | %-8s %-8s %2s | %-12s %-12s %2s | %s / %s %s\n",
                    page.name, page.font, page.point_size, page.dpi, page.rotation, qPrintable(print),
                    qPrintable(shown(page.date)), qPrintable(shown(got.date)), qPrintable(date_mark),
                    qPrintable(shown(page.total)), qPrintable(shown(total)), qPrintable(total_mark),
                    qPrintable(shown(page.doc_id)), qPrintable(shown(got.doc_id)), qPrintable(id_mark),
                    qPrintable(shown(page.vendor)), qPrintable(shown(got.vendor)), qPrintable(vendor_mark));
    }
    // The vendor tally is kept out of this sum so that it can be held to its own bar.
    const int counted = dates.counted + totals.counted + ids.counted;
    const int right = dates.right + totals.right + ids.right;
    // The vendor share is divided by the number of pages. Every page here expects a vendor, so
    // that equals vendors.counted.
    std::printf("dates %d/%d, totals %d/%d, identifiers %d/%d: %d/%d right (%.0f%%); vendor %d/%zu pages (%.0f%%)\n\n",
                dates.right, dates.counted, totals.right, totals.counted, ids.right, ids.counted, right, counted,
                100.0 * right / counted, vendors.right, set.size(), 100.0 * vendors.right / double(set.size()));
    std::fflush(stdout);

    // At least 90% of the counted date, total and identifier fields must be right: with 40 counted
    // fields, 36 are needed.
    EXPECT_GE(right, 0.9 * counted);
    // With the 15 pages in the set, 0.6 * 15 = 9 vendors must be right.
    EXPECT_GE(vendors.right, 0.6 * double(set.size()));
}

}  // namespace
