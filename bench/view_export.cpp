// View tab refresh and scroll to the end over 50,000, 100,000 and 1,000,000 documents (filled by
// sqlite3) against a bare SELECT of the same rows through SQLiteCpp, and an export of 1,000 files of 1 MB into a ZIP archive against
// `zip -q -6 -j` on the same files.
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
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace {

void bench_refresh(const fs::path& base)
{
    set_appdata_base(base / "appdata");
    fs::current_path(base);
    AppStartOptions options;
    options.start_web_server = false;
    options.schedule_startup_disclaimer = false;
    QuillboxApp window(options);
    window.notebook->setCurrentWidget(window.view_tab);
    window.show();
    ViewerFrame* tab = window.view_tab;
    const std::string db_file = tab->db->db_file().string();

    // The same rows as the tab lists, in its order, every column read as text, nothing kept.
    const auto bare_select = [&] {
        SQLite::Database db(db_file, SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT * FROM documents ORDER BY id");
        // The connection's lock held through the rows, as the store's list reader does.
        sqlite3_mutex* lock = sqlite3_db_mutex(db.getHandle());
        sqlite3_mutex_enter(lock);
        std::size_t bytes = 0;
        while (query.executeStep()) {
            for (int c = 0; c < query.getColumnCount(); ++c)
                bytes += std::strlen(query.getColumn(c).getText());
        }
        sqlite3_mutex_leave(lock);
        volatile std::size_t sink = bytes;
        (void)sink;
    };
    // A refresh, then the list scrolled to its end the way the user drags it there: to the bottom,
    // the view reads the next batch, again, until there is no more.
    QTreeView* view = tab->doc_tree;
    const auto refresh_and_scroll = [&] {
        tab->refresh_document_list();
        QApplication::processEvents();
        while (tab->doc_model->canFetchMore({})) {
            view->scrollToBottom();
            QApplication::processEvents();
        }
        view->scrollToBottom();
        QApplication::processEvents();  // the last rows laid out and painted
    };

    std::printf("View tab refresh and scroll to the end (new store, categories, every row read and shown) against\n"
                "the same rows bare (reference: SELECT * FROM documents ORDER BY id through SQLiteCpp, every column\n"
                "read as text, the connection's lock held through the rows as the store's reader holds it);\n"
                "alternating rounds\n");
    long filled = 0;
    for (const long size : {50000L, 100000L, 1000000L}) {
        if (!bench::fill_documents_with_sqlite3(db_file, filled + 1, size))
            return;
        filled = size;
        refresh_and_scroll();  // warm: both sides read a file already in the page cache
        const bench::SideBySide t = bench::side_by_side(7, refresh_and_scroll, bare_select);
        std::printf("  %7ld documents: refresh and scroll %8.1f ms, bare SELECT * %8.1f ms, median ratio %.2fx "
                    "(spread %.2f-%.2fx, target <= 3x), rows shown %d, load %.1f\n",
                    size, t.ours * 1000, t.reference * 1000, t.median_ratio(), t.lowest_ratio(), t.highest_ratio(),
                    tab->doc_model->rowCount(), bench::load_average());
        if (tab->doc_model->rowCount() != size)
            std::printf("  the tab listed %d rows of %ld\n", tab->doc_model->rowCount(), size);
    }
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

    const double reference = bench::seconds_of([&] {
        QProcess zip;
        zip.start(QStringLiteral("zip"), zip_arguments);
        zip.waitForFinished(-1);
    });
    ExportManager exporter;
    std::string archive;
    const double ours = bench::seconds_of([&] { archive = exporter.export_documents(documents, (base / "out").string()); });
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
