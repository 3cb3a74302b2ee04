// Web server figures: requests per second of /api/status and /api/documents over 100,000 documents,
// and the server process's peak memory while it takes a 200 MB upload. The server runs as its own
// process (the real executable), so its memory is measured alone.
#include "store/document_db.h"
#include "store/paths.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDocuments = 100000;
constexpr std::size_t kUploadBytes = 200u * 1024 * 1024;

long status_kib(qint64 pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

void fill_database(const fs::path& db_file)
{
    { DocumentDatabase schema(db_file); }  // tables and categories
    SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
        "INSERT INTO documents (name, control_number, category, date, file_path, summary, document_type, "
        "created_at, tags, total_amount, vendor) VALUES (?, ?, ?, ?, ?, ?, 'pdf', '2024-01-01T00:00:00', ?, ?, ?)");
    const char* categories[] = {"Invoice", "Receipt", "Contract", "Letter", "Report"};
    for (int i = 0; i < kDocuments; ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "DOC-%08X", i);
        insert.bind(1, "Document " + std::to_string(i));
        insert.bind(2, number);
        insert.bind(3, categories[i % 5]);
        insert.bind(4, "2024-" + std::to_string(1 + i % 12 + 100).substr(1) + "-15");
        insert.bind(5, std::string("/nowhere/") + number + ".pdf");
        insert.bind(6, "Summary of document " + std::to_string(i) + " with some words in it");
        insert.bind(7, i % 3 ? "red, blue" : "green");
        insert.bind(8, std::to_string(i % 1000) + ".50");
        insert.bind(9, i % 7 ? "" : "ACME");
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

double requests_per_second(int port, const std::string& target, double seconds)
{
    int count = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        httplib::Client client("127.0.0.1", port);
        const auto res = client.Get(target);
        if (!res || res->status != 200) {
            std::cerr << "request failed: " << target << "\n";
            return 0;
        }
        ++count;
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    const fs::path home = scratch.path().toStdString();
    set_appdata_base(home / ".quillbox");
    fs::create_directories(home / ".quillbox" / "database");
    const auto fill_start = Clock::now();
    fill_database(home / ".quillbox" / "database" / "documents.db");
    std::printf("database: %d documents filled in %.1f s\n", kDocuments,
                std::chrono::duration<double>(Clock::now() - fill_start).count());

    const int port = 18000 + static_cast<int>(QCoreApplication::applicationPid() % 2000);
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    server.setProcessEnvironment(env);
    server.setWorkingDirectory(QString::fromStdString(home.string()));
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(QString::fromStdString((program_folder() / "quillbox").string()),
                 {"--run-web-server", "--port", QString::number(port)});
    if (!server.waitForStarted())
        return 1;
    for (int i = 0; i < 100; ++i) {
        httplib::Client probe("127.0.0.1", port);
        if (auto res = probe.Get("/api/status"); res && res->status == 200)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::printf("GET /api/status                          %8.0f requests/s\n",
                requests_per_second(port, "/api/status", 3.0));
    std::printf("GET /api/documents (page 1, 12 per page) %8.0f requests/s\n",
                requests_per_second(port, "/api/documents", 3.0));
    std::printf("GET /api/documents?page=8000&limit=12    %8.0f requests/s\n",
                requests_per_second(port, "/api/documents?page=8000&limit=12", 3.0));
    std::printf("GET /api/documents?q=document+99&category=Invoice %8.0f requests/s\n",
                requests_per_second(port, "/api/documents?q=document+99&category=Invoice", 3.0));

    const long rss_before = status_kib(server.processId(), "VmRSS");
    {
        // The peak-usage counter starts afresh here, so the figure belongs to the upload alone.
        std::ofstream reset("/proc/" + std::to_string(server.processId()) + "/clear_refs");
        reset << "5";
    }
    std::string chunk(1024 * 1024, 'x');
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(600, 0);
    client.set_write_timeout(600, 0);
    httplib::MultipartFormDataItems fields = {
        {"name", "Big upload", "", ""}, {"category", "Other", "", ""}, {"date", "2024-01-01", "", ""}};
    httplib::MultipartFormDataProviderItems files = {
        {"file",
         [&](std::size_t offset, httplib::DataSink& sink) {
             if (offset >= kUploadBytes) {
                 sink.done();
                 return true;
             }
             return sink.write(chunk.data(), std::min(chunk.size(), kUploadBytes - offset));
         },
         "big.bin", "application/octet-stream"}};
    const auto upload_start = Clock::now();
    const auto res = client.Post("/api/upload", {}, fields, files);
    const double upload_seconds = std::chrono::duration<double>(Clock::now() - upload_start).count();
    const long peak = status_kib(server.processId(), "VmHWM");
    const double upload_mib = kUploadBytes / (1024.0 * 1024.0);
    std::printf("POST /api/upload of %.0f MiB: %s in %.1f s\n", upload_mib,
                res ? std::to_string(res->status).c_str() : "no answer", upload_seconds);
    std::printf("server memory: %.1f MiB before, peak %.1f MiB during the upload = %.2fx the upload (target 1.5x)\n",
                rss_before / 1024.0, peak / 1024.0, (peak / 1024.0) / upload_mib);

    server.kill();
    server.waitForFinished(5000);
    return 0;
}
