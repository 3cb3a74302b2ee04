// The Search tab's two costs measured against the bare tools:
//  1. the empty advanced search at 10,000, 100,000 and 1,000,000 documents, from the query to the
//     filled and laid-out table, against the store's own two statements (the count, and the page of
//     10,000 through the listing index) run bare through SQLiteCpp on a connection kept open like the
//     store's, every column of the page read; alternating rounds (target <= 1.5x);
//  2. the tab's preview of a 6000x4000 JPEG (lookup, decode, scale, shown) against vipsthumbnail
//     making the same 400-pixel thumbnail (target <= 1.5x).
#include "bench/bench_support.h"
#include "desktop/documents/document_search.h"
#include "store/document_db.h"

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 9;
// A search is tens of milliseconds: more rounds for a steadier median on a busy machine.
constexpr int kSearchRounds = 15;

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir temp;
    const fs::path base = temp.path().toStdString();
    const auto window = quiet_window(base);
    window->notebook->setCurrentWidget(window->search_tab);
    SearchFrame* tab = window->search_tab;
    const fs::path db_file = tab->db->db_file();

    std::printf("empty advanced search to the filled table, against the store's count and page of %d rows run "
                "bare\n(reference: SELECT COUNT(*) FROM documents; SELECT documents.* FROM (SELECT id, created_at "
                "FROM documents\n ORDER BY created_at DESC, id DESC LIMIT %d) JOIN documents ...; through SQLiteCpp, "
                "every column read,\n the connection's lock held through both as the store holds it)\n",
                SearchFrame::kAdvancedLimit, SearchFrame::kAdvancedLimit);
    long filled = 0;
    bool all_within = true;
    for (const long size : {10000L, 100000L, 1000000L}) {
        if (!bench::fill_documents_with_sqlite3(db_file, filled + 1, size))
            return 1;
        filled = size;
        SQLite::Database bare(db_file.string(), SQLite::OPEN_READONLY);
        bench::match_store_cache(bare);
        std::int64_t counted = 0;
        const auto search = [&] {
            tab->search_by_advanced();
            QApplication::processEvents();  // lets the table lay out and paint the new rows
        };
        const auto bare_statements = [&] {
            // The connection's lock held through the statements, as the store's page reader holds it.
            sqlite3_mutex* lock = sqlite3_db_mutex(bare.getHandle());
            sqlite3_mutex_enter(lock);
            counted = bench::bare_count_and_page(bare, "", 0, SearchFrame::kAdvancedLimit);
            sqlite3_mutex_leave(lock);
        };
        // Warm: both sides read a file already in the page cache, each connection with its cache filled.
        search();
        bare_statements();
        const bench::SideBySide t = bench::side_by_side(kSearchRounds, search, bare_statements);
        const int rows = tab->doc_model->rowCount();
        if (rows != SearchFrame::kAdvancedLimit || counted != size) {
            std::fprintf(stderr, "the search listed %d rows, the bare count %lld\n", rows,
                         static_cast<long long>(counted));
            return 1;
        }
        all_within = all_within && t.median_ratio() <= 1.5;
        std::printf("  %7ld documents: search %7.1f ms, bare statements %7.1f ms, median ratio %.2fx "
                    "(spread %.2f-%.2fx, target <= 1.5x), load %.1f\n",
                    size, t.ours * 1000, t.reference * 1000, t.median_ratio(), t.lowest_ratio(), t.highest_ratio(),
                    bench::load_average());
    }
    std::printf("%s\n", all_within ? "all sizes within 1.5x" : "some size above 1.5x");

    const QString photo = QString::fromStdString((base / "photo.jpg").string());
    const QString thumb = QString::fromStdString((base / "thumb.jpg").string());
    if (!noisy_photo(6000, 4000).save(photo, "JPEG", 90)) {
        std::fprintf(stderr, "cannot write the photo\n");
        return 1;
    }
    if (!tab->db->add_document("Photo", "PHOTO-1", "Receipt", "2024-05-06", photo.toStdString())) {
        std::fprintf(stderr, "cannot store the photo\n");
        return 1;
    }
    const double preview = median_ms(kRuns, [&] {
        tab->view_document(QStringLiteral("PHOTO-1"));
        QApplication::processEvents();
    });
    const QSize shown = tab->preview_label->pixmap().size();
    bool thumb_ok = true;
    const double thumbnail = median_ms(kRuns, [&] {
        thumb_ok = run(QStringLiteral("vipsthumbnail"),
                       {photo, QStringLiteral("--size"), QStringLiteral("400x400"), QStringLiteral("-o"), thumb}) &&
                   thumb_ok;
    });
    if (!thumb_ok || shown != QSize(400, 266)) {
        std::fprintf(stderr, "vipsthumbnail or the preview failed (%dx%d)\n", shown.width(), shown.height());
        return 1;
    }
    std::printf("tab preview of a 6000x4000 JPEG (%dx%d): %.1f ms\n", shown.width(), shown.height(), preview);
    std::printf("vipsthumbnail on the same photo:         %.1f ms\n", thumbnail);
    std::printf("ratio %.2fx (target <= 1.5x)\n", preview / thumbnail);
    return 0;
}
