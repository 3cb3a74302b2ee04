// The two copies of a backup set against the usual tools on the same input:
// - backup_documents on a 1 GB document folder of JPEG photos and PDF files against `zip -r -q -6`
//   (targets: at most 1.3x the time and 1.05x the archive's size);
// - backup_database on a 100,000-document database against `sqlite3 db ".backup out.db"` (target: 1.2x).
// Prints the best of a few runs of each: the machine is shared, and slow runs measure the neighbours.
#include "bench/bench_support.h"
#include "store/backup_manager.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "store/settings_file.h"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One binary gigabyte; make_document_folder keeps copying until its copies reach at least this, so
// the folder overshoots by less than one sample file.
constexpr std::uintmax_t kFolderBytes = 1024ull * 1024 * 1024;
constexpr int kDocuments = 100000;

// Times each of the `runs` calls on the steady clock and keeps the fastest; the 1e99 start is
// replaced by the first run, and with no runs at all it is returned as it is.
double best_seconds(int runs, const std::function<void()>& run)
{
    double best = 1e99;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Runs the tool in `folder` with no time-out; a failed start, a crash or a nonzero exit throws,
// carrying the tool's error output.
void run_tool(const QString& program, const QStringList& arguments, const fs::path& folder)
{
    QProcess tool;
    tool.setWorkingDirectory(QString::fromStdString(folder.string()));
    tool.start(program, arguments);
    if (!tool.waitForFinished(-1) || tool.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " failed: " + tool.readAllStandardError().toStdString());
}

// A photo-like picture: smooth shapes with sensor noise, so its JPEG is about as dense as a real one.
QImage photo(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    QPainter painter(&image);
    // The base hue follows the seed, so each picture differs: seed 2 gives 74 degrees (2 * 37 %
    // 360).
    painter.fillRect(image.rect(), QColor::fromHsv(static_cast<int>(seed * 37 % 360), 90, 200));
    for (int i = 0; i < 40; ++i) {
        painter.setBrush(QColor::fromHsv(random.bounded(360), random.bounded(255), random.bounded(255)));
        // Every ellipse is at least 20 pixels across, so none vanishes when the image is small.
        painter.drawEllipse(random.bounded(width), random.bounded(height), random.bounded(width / 2) + 20,
                            random.bounded(height / 2) + 20);
    }
    painter.end();
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // One offset from -12 to 11 is added to all three channels and clamped to 0..255,
            // which gives grey noise that JPEG cannot smooth away.
            const int n = random.bounded(24) - 12;
            const QRgb p = line[x];
            line[x] = qRgb(std::clamp(qRed(p) + n, 0, 255), std::clamp(qGreen(p) + n, 0, 255),
                           std::clamp(qBlue(p) + n, 0, 255));
        }
    }
    return image;
}

// A scanned-looking PDF page: a photo and a few paragraphs of text.
void write_pdf(const fs::path& file, const QImage& picture, int pages)
{
    QPdfWriter writer(QString::fromStdString(file.string()));
    // The painter's coordinates below count in this resolution's dots, so the page layout depends
    // on it.
    writer.setResolution(150);
    QPainter painter(&writer);
    for (int page = 0; page < pages; ++page) {
        // The writer opens with one page already, so only the later pages need newPage.
        if (page)
            writer.newPage();
        painter.drawImage(QRect(50, 50, 1100, 800), picture);
        for (int line = 0; line < 40; ++line)
            painter.drawText(60, 900 + line * 25,
                             QStringLiteral("Invoice line %1: 3 items at 12.50 EUR, delivered on 2024-03-%2, ref. %3")
                                 .arg(line)
                                 .arg(1 + line % 28)
                                 .arg(page * 1000 + line));
    }
}

// Draws six JPEG photos and six PDF scans into a "samples" folder beside `folder`, then copies
// them in turn as DOC-n files until the copies add up to kFolderBytes; the result is the copies'
// total size.
std::uintmax_t make_document_folder(const fs::path& folder)
{
    fs::create_directories(folder);
    const fs::path samples = folder.parent_path() / "samples";
    fs::create_directories(samples);
    std::vector<fs::path> kinds;
    for (quint32 i = 0; i < 6; ++i) {
        const fs::path jpeg = samples / ("photo" + std::to_string(i) + ".jpg");
        // Widths grow by 100 pixels per sample (2400 to 2900), so the copies are not all the same
        // size.
        photo(2400 + static_cast<int>(i) * 100, 1800, i + 1).save(QString::fromStdString(jpeg.string()), "JPEG", 88);
        kinds.push_back(jpeg);
        const fs::path pdf = samples / ("scan" + std::to_string(i) + ".pdf");
        // The page counts run 1, 2, 3, 1, 2, 3 over the six scans.
        write_pdf(pdf, photo(1600, 1200, i + 100), 1 + static_cast<int>(i % 3));
        kinds.push_back(pdf);
    }
    std::uintmax_t total = 0;
    for (int n = 0; total < kFolderBytes; ++n) {
        const fs::path& sample = kinds[static_cast<std::size_t>(n) % kinds.size()];
        const fs::path copy = folder / ("DOC-" + std::to_string(n) + sample.extension().string());
        // copy_file throws when the target exists, so the folder must start empty.
        fs::copy_file(sample, copy);
        total += fs::file_size(copy);
    }
    return total;
}

void report(const char* label, double ours, double theirs, double target)
{
    // A ratio below 1 means ours was faster or smaller.
    std::printf("%-44s %8.3f s  reference %8.3f s  ratio %.3f (target <= %.2f)\n", label, ours, theirs,
                ours / theirs, target);
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QTemporaryDir temp(QString::fromStdString((fs::temp_directory_path() / "quillbox_bench_backup_XXXXXX").string()));
    const fs::path root = temp.path().toStdString();
    // The per-user and program folders and the working directory all point inside the temporary
    // root before the manager is built, so nothing outside it is touched.
    set_appdata_base(root / "appdata");
    set_program_folder(root / "program");
    fs::current_path(root);
    const fs::path images = root / "appdata" / "images";
    const fs::path sets = root / "sets";
    BackupManager manager(sets);

    const std::uintmax_t folder_bytes = make_document_folder(images);
    std::printf("document folder: %.1f MB in %zu files\n", static_cast<double>(folder_bytes) / 1e6,
                static_cast<std::size_t>(std::distance(fs::directory_iterator(images), fs::directory_iterator())));
    const fs::path zip_out = root / "reference.zip";
    std::uintmax_t our_zip = 0;
    // This untimed run fills the file cache, so both timed sides read the same warm files; its
    // archive is removed by the first timed run.
    run_tool("zip", {"-r", "-q", "-6", QString::fromStdString(zip_out.string()), "images"}, images.parent_path());  // warm the cache
    const double zip_time = best_seconds(2, [&] {
        // zip adds to an archive that already exists, so each run must start without one.
        fs::remove(zip_out);
        run_tool("zip", {"-r", "-q", "-6", QString::fromStdString(zip_out.string()), "images"}, images.parent_path());
    });
    const double ours_time = best_seconds(2, [&] {
        const auto archive = manager.backup_documents();
        if (!archive)
            throw std::runtime_error("no archive was made");
        // Only the last run's archive size is kept; the archive is removed so the next run writes
        // a fresh one.
        our_zip = fs::file_size(*archive);
        fs::remove(*archive);
    });
    report("documents: backup_documents vs zip -r -q -6", ours_time, zip_time, 1.3);
    std::printf("%-44s %8.1f MB reference %8.1f MB ratio %.4f (target <= 1.05)\n", "documents: archive size",
                static_cast<double>(our_zip) / 1e6, static_cast<double>(fs::file_size(zip_out)) / 1e6,
                static_cast<double>(our_zip) / static_cast<double>(fs::file_size(zip_out)));
    // The gigabyte folder goes before the database part, leaving the disk as it was for the second
    // comparison.
    fs::remove_all(images);
    fs::remove(zip_out);

    const fs::path db_file = root / "appdata" / "database" / "documents.db";
    // A temporary store, made and dropped at once, creates the file with its tables before
    // fill_documents opens it read-write.
    DocumentDatabase(db_file, root / "settings.json");
    fill_documents(db_file, kDocuments);
    std::printf("database: %d documents, %.1f MB\n", kDocuments, static_cast<double>(fs::file_size(db_file)) / 1e6);
    const fs::path db_out = root / "reference.db";
    const double sqlite_time = best_seconds(3, [&] {
        fs::remove(db_out);
        // The whole ".backup" command goes to sqlite3 as one argument, as its command line
        // expects.
        run_tool("sqlite3", {QString::fromStdString(db_file.string()), ".backup " + QString::fromStdString(db_out.string())},
                 root);
    });
    const double copy_time = best_seconds(3, [&] {
        const auto copy = manager.backup_database();
        if (!copy)
            throw std::runtime_error("no copy was made");
        fs::remove(*copy);
    });
    report("database: backup_database vs sqlite3 .backup", copy_time, sqlite_time, 1.2);
    // Stepping out of the temporary folder before main returns lets QTemporaryDir remove it while
    // it is no longer the working directory.
    fs::current_path(temp.path().toStdString() + "/..");
    return 0;
}
