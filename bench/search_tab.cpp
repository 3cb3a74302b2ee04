// The Search tab's two costs measured against the bare tools:
//  1. the empty advanced search over 10,000 documents, from the query to the filled and laid-out
//     table, against the sqlite3 shell running the same two statements (count and page; target <= 2x);
//  2. the tab's preview of a 6000x4000 JPEG (lookup, decode, scale, shown) against vipsthumbnail
//     making the same 400-pixel thumbnail (target <= 1.5x).
// Each figure is the median of several runs.
#include "bench/bench_support.h"
#include "desktop/documents/document_search.h"
#include "store/document_db.h"

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr int kDocuments = 10000;
constexpr int kRuns = 9;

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
    fill_documents(db_file, kDocuments);

    const double search = median_ms(kRuns, [&] {
        tab->search_by_advanced();
        QApplication::processEvents();  // lets the table lay out and paint the new rows
    });
    const int rows = tab->doc_model->rowCount();
    const double query = median_ms(kRuns, [&] { (void)tab->db->get_paginated_documents({}, 1, kDocuments); });
    const double bare = median_ms(kRuns, [&] {
        SQLite::Database raw(db_file.string(), SQLite::OPEN_READONLY);
        (void)raw.execAndGet("SELECT COUNT(*) FROM documents WHERE 1=1").getInt64();
        (void)keep_rows(raw, "SELECT * FROM documents WHERE 1=1 ORDER BY created_at DESC LIMIT 10000 OFFSET 0");
    });
    const QString statements = QStringLiteral(
        "SELECT COUNT(*) FROM documents WHERE 1=1; "
        "SELECT * FROM documents WHERE 1=1 ORDER BY created_at DESC LIMIT 10000 OFFSET 0;");
    bool shell_ok = true;
    const double shell = median_ms(kRuns, [&] {
        shell_ok = run(QStringLiteral("sqlite3"), {QString::fromStdString(db_file.string()), statements}) && shell_ok;
    });
    if (!shell_ok || rows != kDocuments) {
        std::fprintf(stderr, "the search or the sqlite3 shell failed (rows %d)\n", rows);
        return 1;
    }
    std::printf("empty advanced search, %d documents, to the filled table: %.1f ms\n", kDocuments, search);
    std::printf("  of which get_paginated_documents:                     %.1f ms\n", query);
    std::printf("  the same two statements through SQLiteCpp, rows kept:  %.1f ms\n", bare);
    std::printf("sqlite3 shell running the same count and page:          %.1f ms\n", shell);
    std::printf("ratio %.2fx (target <= 2x)\n", search / shell);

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
