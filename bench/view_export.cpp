// View tab refresh over 50,000 documents against a bare SELECT through SQLiteCpp, and an export of
// 1,000 files of 1 MB into a ZIP archive against `zip -q -6 -j` on the same files.
#include "bench/bench_support.h"
#include "desktop/documents/document_viewer.h"
#include "desktop/main_window.h"
#include "store/document_db.h"
#include "store/export_manager.h"
#include "store/paths.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTreeView>
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_of(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(seconds(work));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void bench_refresh(const fs::path& base)
{
    constexpr int kDocuments = 50000;
    const auto window = quiet_window(base);
    ViewerFrame* tab = window->view_tab;
    fill_documents(tab->db->db_file(), kDocuments);

    const double bare = median_of(7, [&] {
        SQLite::Database db(tab->db->db_file().string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT * FROM documents");
        // Every column of every row is read, nothing is kept: the floor for any listing of the table.
        std::size_t bytes = 0;
        while (query.executeStep()) {
            for (int c = 0; c < query.getColumnCount(); ++c)
                bytes += std::strlen(query.getColumn(c).getText());
        }
        volatile std::size_t sink = bytes;
        (void)sink;
    });
    const double refresh = median_of(7, [&] {
        tab->refresh_document_list();
        QApplication::processEvents();  // lets the tree view lay out and paint the new rows
    });
    const double bare_kept = median_of(7, [&] {
        SQLite::Database db(tab->db->db_file().string(), SQLite::OPEN_READONLY);
        (void)keep_rows(db, "SELECT * FROM documents");
    });
    const double store_only = median_of(7, [&] {
        DocumentDatabase db;
        volatile std::size_t n = db.get_all_documents().size();
        (void)n;
    });
    std::printf("  of which a new store object and get_all_documents: %.1f ms\n", store_only * 1000);
    std::printf("  bare SELECT * keeping every row as strings: %.1f ms; ratio to it %.2fx\n", bare_kept * 1000,
                refresh / bare_kept);
    std::printf("View tab refresh, %d documents: %.1f ms; bare SELECT * through SQLiteCpp: %.1f ms; "
                "ratio %.2fx (target <= 2x); rows listed %d\n",
                kDocuments, refresh * 1000, bare * 1000, refresh / bare, tab->doc_model->rowCount());
}

void bench_export(const fs::path& base)
{
    constexpr int kFiles = 1000;
    constexpr std::size_t kSize = 1 << 20;
    const fs::path sources = base / "sources";
    fs::create_directories(sources);
    // Text-like content (compressible like a typical scanned-text or office file), different in every file.
    static const char* words[] = {"invoice", "total", "amount", "date", "customer", "number", "payment",
                                  "due", "tax", "account", "reference", "order", "item", "quantity"};
    std::mt19937 random(42);
    std::vector<DocumentRecord> documents;
    QStringList zip_arguments{QStringLiteral("-q"), QStringLiteral("-6"), QStringLiteral("-j"),
                              QString::fromStdString((base / "reference.zip").string())};
    std::string buffer;
    for (int i = 0; i < kFiles; ++i) {
        buffer.clear();
        while (buffer.size() < kSize) {
            buffer += words[random() % 14];
            buffer += ' ';
            buffer += std::to_string(random() % 100000);
            buffer += (random() % 12 == 0) ? '\n' : ' ';
        }
        buffer.resize(kSize);
        const fs::path file = sources / ("DOC-" + std::to_string(i) + ".txt");
        std::ofstream(file, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        DocumentRecord record;
        record.name = "Document " + std::to_string(i);
        record.control_number = "DOC-" + std::to_string(i);
        record.category = "Invoice";
        record.date = "2024-01-01";
        record.file_path = file.string();
        documents.push_back(record);
        zip_arguments << QString::fromStdString(file.string());
    }

    const double reference = seconds([&] {
        QProcess zip;
        zip.start(QStringLiteral("zip"), zip_arguments);
        zip.waitForFinished(-1);
    });
    ExportManager exporter;
    std::string archive;
    const double ours = seconds([&] { archive = exporter.export_documents(documents, (base / "out").string()); });
    const double our_size = static_cast<double>(fs::file_size(archive));
    const double reference_size = static_cast<double>(fs::file_size(base / "reference.zip"));
    std::printf("Export of %d files of 1 MB to ZIP (copies + metadata + archive): %.2f s; zip -q -6 -j: %.2f s; "
                "time ratio %.2fx (target <= 1.3x)\n",
                kFiles, ours, reference, ours / reference);
    std::printf("Archive size: %.1f MB; zip's: %.1f MB; size ratio %.3fx (target <= 1.05x); files exported %zu\n",
                our_size / 1e6, reference_size / 1e6, our_size / reference_size, exporter.exported_count());
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir scratch;
    const fs::path base = scratch.path().toStdString();
    fs::create_directories(base / "view");
    fs::create_directories(base / "export");
    // "refresh" or "export" runs one part alone.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (only.isEmpty() || only == QLatin1String("refresh"))
        bench_refresh(base / "view");
    if (only.isEmpty() || only == QLatin1String("export"))
        bench_export(base / "export");
    fs::current_path(fs::temp_directory_path());
    return 0;
}
