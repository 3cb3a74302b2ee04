// The Search tab's two costs measured against the bare tools:
//  1. the empty advanced search over 10,000 documents, from the query to the filled and laid-out
//     table, against the sqlite3 shell running the same two statements (count and page; target <= 2x);
//  2. the tab's preview of a 6000x4000 JPEG (lookup, decode, scale, shown) against vipsthumbnail
//     making the same 400-pixel thumbnail (target <= 1.5x).
// Each figure is the median of several runs.
#include "bench/bench_support.h"
#include "desktop/documents/document_search.h"
#include "desktop/main_window.h"
#include "store/document_db.h"
#include "store/paths.h"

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

void fill_documents(const fs::path& db_file)
{
    SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db, "INSERT INTO documents (name, control_number, category, date, file_path, summary, "
                                 "document_type, created_at, tags, total_amount, vendor) "
                                 "VALUES (?, ?, ?, ?, ?, ?, 'image', ?, ?, ?, ?)");
    static const char* categories[] = {"Invoice", "Receipt", "Contract", "Letter", "Report"};
    for (int i = 0; i < kDocuments; ++i) {
        const std::string n = std::to_string(i);
        char created[32];
        std::snprintf(created, sizeof created, "2024-01-01T10:%02d:%02d.%06d", i / 3600 % 60, i / 60 % 60, i);
        insert.bind(1, "Document number " + n);
        insert.bind(2, "DOC-" + n);
        insert.bind(3, categories[i % 5]);
        insert.bind(4, "2024-03-" + std::to_string(10 + i % 19));
        insert.bind(5, "/data/images/DOC-" + n + ".png");
        insert.bind(6, "Summary of document " + n + " with a few words of text in it.");
        insert.bind(7, created);
        insert.bind(8, "tag" + std::to_string(i % 7) + ",scan");
        insert.bind(9, std::to_string(i % 1000) + ".50");
        insert.bind(10, "Vendor " + std::to_string(i % 50));
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir temp;
    const fs::path base = temp.path().toStdString();
    set_appdata_base(base / "appdata");
    fs::current_path(base);

    AppStartOptions options;
    options.start_web_server = false;
    options.schedule_startup_disclaimer = false;
    QuillboxApp window(options);
    window.show();
    window.notebook->setCurrentWidget(window.search_tab);
    SearchFrame* tab = window.search_tab;
    const fs::path db_file = tab->db->db_file();
    fill_documents(db_file);

    const double search = median_ms(kRuns, [&] {
        tab->search_by_advanced();
        QApplication::processEvents();  // lets the table lay out and paint the new rows
    });
    const int rows = tab->doc_model->rowCount();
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
