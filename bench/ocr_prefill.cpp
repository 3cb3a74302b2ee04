// The capture tab's two costs measured against the bare tools:
//  1. the whole OCR pre-fill of one rendered A4 page at 300 dpi (prepare, engine, extraction, entity
//     step on the library loaded at start) against the tesseract command alone on the same prepared
//     image, in alternating rounds (target <= 1.15x);
//  2. the 400-pixel preview of a 12-megapixel photo against vipsthumbnail (target <= 1.5x).
// Each figure is the median of several runs.
#include "bench/bench_support.h"
#include "desktop/engine/capture/imaging.h"
#include "desktop/engine/capture/ocr_prefill.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

QImage a4_page()
{
    QImage page(2480, 3508, QImage::Format_RGB32);
    // 11811 dots per metre is 300 dpi (300 / 0.0254 ≈ 11811), so the saved PNG carries the same
    // resolution as the 2480x3508 pixel size, which is A4 at 300 dpi.
    page.setDotsPerMeterX(11811);
    page.setDotsPerMeterY(11811);
    page.fill(Qt::white);
    QPainter painter(&page);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(50);  // 12 pt at 300 dpi
    painter.setFont(font);
    const QStringList lines = {
        "ACME SUPPLIES LTD",        "12 Harbour Road, Bristol",      "billing@acme-supplies.example",
        "",                         "INVOICE 48213",                 "Date: 2024-03-15",
        "Order 77812 for Jane Doe", "",                              "Item                 Qty     Price",
        "Paper A4 box              4     $24.00",                    "Toner cartridge           1     $89.50",
        "Desk lamp                 2     $31.00",                    "",
        "Subtotal $175.50",         "Tax $14.04",                    "Total: $1,189.54",
        "",                         "Payment is due within 30 days. Thank you for your business.",
        "Questions? Write to the address above or call our office in Bristol."};
    // There are 19 lines at a 90-pixel pitch, so the baselines run from y = 300 down to 300 + 18 ×
    // 90 = 1920, well inside the 3508-pixel page height.
    int y = 300;
    for (const QString& line : lines) {
        painter.drawText(240, y, line);
        y += 90;
    }
    return page;
}

// The engine's environment as the pre-fill sets it, so both sides run the engine alike.
QProcessEnvironment engine_environment()
{
    // The limit is only added when the caller has not set one, so a value already in the
    // environment is kept for both the pre-fill and the bare engine.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!environment.contains(QStringLiteral("OMP_THREAD_LIMIT")))
        environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    return environment;
}

}  // namespace

int main(int argc, char** argv)
{
    // The offscreen platform lets the benchmark run without a display, but a platform chosen
    // explicitly still wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    imaging::initialise();
    QTemporaryDir dir;
    const QString page_file = dir.filePath(QStringLiteral("page.png"));
    const QString prepared_file = dir.filePath(QStringLiteral("prepared.pbm"));
    const QString photo_file = dir.filePath(QStringLiteral("photo.jpg"));
    const QString thumb_file = dir.filePath(QStringLiteral("thumb.jpg"));
    // The engine alone reads exactly the bytes the pre-fill hands it.
    QFile prepared(prepared_file);
    // The chain stops at the first failure. A write of zero bytes counts as failure, which catches
    // an empty prepared image. The flush makes the prepared bytes reach the file before tesseract
    // reads it in the timed rounds.
    if (!a4_page().save(page_file) || !prepared.open(QIODevice::WriteOnly) ||
        prepared.write(imaging::preprocessed_pnm(page_file)) <= 0 || !prepared.flush() ||
        !noisy_photo(4000, 3000).save(photo_file, "JPEG", 90)) {
        std::fprintf(stderr, "could not write the test images\n");
        return 1;
    }
    const QProcessEnvironment environment = engine_environment();
    // Every figure below is a median over these seven runs.
    const int runs = 7;

    // As in the program: the library loads at start, on its own thread, before any page comes.
    ocr::warm_entity_model();
    (void)ocr::extract_entities(QStringLiteral("Acme Corporation."));

    // This is timed alone so the share of the pre-fill spent preparing the page can be read off
    // against the engine-only reference.
    const double prepare = median_ms(runs, [&] { (void)imaging::preprocessed_pnm(page_file); });
    std::printf("preparing the page alone: %.0f ms\n", prepare);
    const double without_entities = median_ms(runs, [&] { (void)ocr::prefill_file(page_file, false); });
    // The page text is produced once, so the entity timing below measures the entity step on
    // realistic text without the engine's cost.
    const QString page_text = ocr::ocr_image(page_file);
    std::unique_ptr<ocr::EntityModel> model;
    // Each run assigns a new model, destroying the previous one, so a run times one load without
    // the models piling up.
    const double entity_load = median_ms(runs, [&] { model = ocr::EntityModel::load(); });
    const double entity_run = median_ms(runs, [&] { (void)ocr::extract_entities(page_text); });
    std::printf("pre-fill without the entity step: %.0f ms; a library load (once, at start) %.0f ms, the entity step "
                "on the page %.0f ms\n",
                without_entities, entity_load, entity_run);
    std::optional<ocr::FormUpdate> update;
    bool engine_ok = true;
    // Ours runs the entity step only when ocr::nlp_available() reports it, and the printout says
    // whether it was on or off.
    const bench::SideBySide t = bench::side_by_side(
        runs, [&] { update = ocr::prefill_file(page_file, ocr::nlp_available()); },
        [&] {
            // The `&& engine_ok` keeps a failure from any round, so one bad run still fails the
            // whole check.
            engine_ok =
                run(ocr::tesseract_program(), {prepared_file, QStringLiteral("stdout")}, environment) && engine_ok;
        });
    // `update` holds only the last round's result, and a missing one counts as the engine not
    // reading the page.
    if (!update || !engine_ok) {
        std::fprintf(stderr, "the OCR engine did not read the page\n");
        return 1;
    }
    std::printf("OCR pre-fill of an A4 page at 300 dpi (entity step %s): %.0f ms\n",
                ocr::nlp_available() ? "on" : "off", t.ours * 1000);
    std::printf("reference: OMP_THREAD_LIMIT=1 %s prepared.pbm stdout (the pre-fill's own prepared page): %.0f ms\n",
                qPrintable(ocr::tesseract_program()), t.reference * 1000);
    std::printf("median ratio %.2fx of %d alternating rounds (spread %.2f-%.2fx, target <= 1.15x), load %.1f\n",
                t.median_ratio(), runs, t.lowest_ratio(), t.highest_ratio(), bench::load_average());
    // A field the pre-fill did not find prints as "-". The total amount is printed as it stands.
    std::printf("  found: date %s, total %s, id %s, vendor %s\n",
                update->date ? qPrintable(update->date->toString(Qt::ISODate)) : "-", qPrintable(update->total_amount),
                update->doc_id ? qPrintable(*update->doc_id) : "-", update->vendor ? qPrintable(*update->vendor) : "-");

    QSize preview_size;
    // The size shown is the last run's preview, reported as a check on the 400-pixel bound.
    const double preview = median_ms(runs, [&] { preview_size = imaging::load_preview(photo_file).size(); });
    bool thumb_ok = true;
    const double thumbnail = median_ms(runs, [&] {
        // As above, `&& thumb_ok` makes a single failed vipsthumbnail run fail the check.
        thumb_ok = run(QStringLiteral("vipsthumbnail"),
                       {photo_file, QStringLiteral("--size"), QStringLiteral("400x400"), QStringLiteral("-o"), thumb_file},
                       environment) &&
                   thumb_ok;
    });
    if (!thumb_ok) {
        std::fprintf(stderr, "vipsthumbnail failed\n");
        return 1;
    }
    std::printf("400-px preview (%dx%d) of a 12 MP photo: %.0f ms\n", preview_size.width(), preview_size.height(),
                preview);
    std::printf("vipsthumbnail on the same photo:         %.0f ms\n", thumbnail);
    // This ratio divides two medians directly, unlike the pre-fill figure, which is the median of
    // the per-round ratios.
    std::printf("ratio %.2fx (target <= 1.5x)\n", preview / thumbnail);
    return 0;
}
