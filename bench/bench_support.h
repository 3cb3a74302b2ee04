#pragma once
// Timing, data and window helpers shared by the benchmarks.
#include "desktop/main_window.h"
#include "store/paths.h"

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStringList>
#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <functional>
#include <memory>
#include <vector>

// The median wall time of `runs` calls of `work`, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Runs a program to its end, its output read and dropped; true when it exited with 0.
inline bool run(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A photo-like picture: smooth colour ramps under fixed-seed noise, so JPEG has real work to do.
inline QImage noisy_photo(int width, int height)
{
    QImage photo(width, height, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < photo.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x) {
            const int noise = static_cast<int>(random.bounded(40));
            row[x] = qRgb((x / 16 + noise) & 255, (y / 12 + noise) & 255, ((x + y) / 28 + noise) & 255);
        }
    }
    return photo;
}

// `count` documents written straight into the store's file in one transaction, every column filled,
// each created a microsecond after the one before.
inline void fill_documents(const std::filesystem::path& db_file, int count)
{
    SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db, "INSERT INTO documents (name, control_number, category, date, file_path, summary, "
                                 "document_type, created_at, tags, total_amount, vendor) "
                                 "VALUES (?, ?, ?, ?, ?, ?, 'image', ?, ?, ?, ?)");
    static const char* categories[] = {"Invoice", "Receipt", "Contract", "Letter", "Report"};
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        char created[40];
        std::snprintf(created, sizeof created, "2024-01-01T10:00:00.%06d", i % 1000000);
        insert.bind(1, "Document number " + n);
        insert.bind(2, "DOC-" + n);
        insert.bind(3, categories[i % 5]);
        insert.bind(4, "2024-03-" + std::to_string(1 + i % 28));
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

// Every row of `sql` read and kept as strings: what any listing of those rows costs at the least.
inline std::size_t keep_rows(SQLite::Database& db, const char* sql)
{
    SQLite::Statement query(db, sql);
    std::vector<std::vector<std::string>> rows;
    while (query.executeStep()) {
        std::vector<std::string> row;
        for (int c = 0; c < query.getColumnCount(); ++c)
            row.push_back(query.getColumn(c).getString());
        rows.push_back(std::move(row));
    }
    return rows.size();
}

// The main window, shown, over a fresh per-user folder in `base`, which also becomes the working
// directory; no web server child, no start-up disclaimer.
inline std::unique_ptr<QuillboxApp> quiet_window(const std::filesystem::path& base)
{
    set_appdata_base(base / "appdata");
    std::filesystem::current_path(base);
    AppStartOptions options;
    options.start_web_server = false;
    options.schedule_startup_disclaimer = false;
    auto window = std::make_unique<QuillboxApp>(options);
    window->show();
    return window;
}
