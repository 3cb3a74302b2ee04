// The mail import of 200 messages with a 1 MB PDF each from a local dovecot, against the curl command
// fetching the same 200 messages over one connection. The store's own time (200 adds of the same PDFs)
// is measured apart. Target: import <= 1.5 x curl + store.
#include "desktop/engine/email_processor.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/mail_samples.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kMessages = 200;
constexpr size_t kPdfBytes = 1024 * 1024;
constexpr int kRuns = 3;

double seconds(const std::function<void()>& run)
{
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string random_pdf(std::mt19937& random, int index)
{
    std::string bytes = "%PDF-1.4\n% message " + std::to_string(index) + "\n";
    bytes.reserve(kPdfBytes);
    while (bytes.size() < kPdfBytes)
        bytes += static_cast<char>(random() & 0xFF);
    return bytes;
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TempFolder dir;
    DovecotServer server;
    std::mt19937 random(12345);
    std::vector<std::string> pdfs;
    for (int i = 1; i <= kMessages; ++i) {
        pdfs.push_back(random_pdf(random, i));
        server.add_message(mail_samples::simple_pdf_message("Statement " + std::to_string(i), "statement.pdf", pdfs.back()));
    }

    const QString url = QStringLiteral("imaps://localhost:%1/INBOX;MAILINDEX=[1-%2]").arg(server.port()).arg(kMessages);
    const auto run_curl = [&] {
        const fs::path out = dir / "curl";
        fs::remove_all(out);
        fs::create_directories(out);
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {"-s", "--cacert", QString::fromStdString(server.ca_file()), "-u",
                    QString::fromStdString(server.user() + ":" + server.password()), url, "-o",
                    QString::fromStdString((out / "m#1.eml").string())});
        if (!curl.waitForFinished(600000) || curl.exitCode() != 0)
            std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
    };

    int run = 0;
    const auto run_import = [&] {
        const fs::path appdata = dir / ("import-" + std::to_string(++run));
        set_appdata_base(appdata);
        EmailProcessorOptions options;
        options.port = server.port();
        options.ca_file = server.ca_file();
        options.settings_file = dir / "settings.json";
        EmailProcessor processor("localhost", server.user(), server.password(), "INBOX", "download", options);
        size_t stored = 0;
        if (processor.connect()) {
            for (const std::string& number : processor.search_emails("ALL", 0))
                stored += processor.process_email(number).size();
            processor.disconnect();
        }
        if (stored != kMessages)
            std::fprintf(stderr, "import stored %zu of %d\n", stored, kMessages);
        fs::remove_all(appdata);
    };

    const auto run_store = [&] {
        const fs::path appdata = dir / ("store-" + std::to_string(++run));
        set_appdata_base(appdata);
        std::vector<fs::path> files;
        for (int i = 0; i < kMessages; ++i) {
            files.push_back(dir / ("pdf-" + std::to_string(i) + ".pdf"));
            write_text_file(files.back(), pdfs[static_cast<size_t>(i)]);
        }
        double stored_seconds = seconds([&] {
            DocumentDatabase db(std::nullopt, dir / "settings.json");
            for (int i = 0; i < kMessages; ++i)
                (void)db.add_document("Statement", "EMAIL-" + std::to_string(i + 1), "download", "2025-03-04",
                                      files[static_cast<size_t>(i)].string(), {.document_type = "pdf"});
        });
        for (const fs::path& file : files)
            fs::remove(file);
        fs::remove_all(appdata);
        return stored_seconds;
    };

    // Quiet the processor's per-message log lines while timing.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // The store prints a line per document: out of the way while timing.
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    run_curl();  // warms the server's cache and indexes
    std::vector<double> curl_times, import_times, store_times;
    for (int i = 0; i < kRuns; ++i) {
        curl_times.push_back(seconds(run_curl));
        import_times.push_back(seconds(run_import));
        store_times.push_back(run_store());
    }
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(null_fd);
    ::close(saved_stdout);
    const double curl_s = *std::min_element(curl_times.begin(), curl_times.end());
    const double import_s = *std::min_element(import_times.begin(), import_times.end());
    const double store_s = *std::min_element(store_times.begin(), store_times.end());
    std::printf("email import: %d messages with a 1 MB PDF each (best of %d)\n", kMessages, kRuns);
    std::printf("  curl command fetch:  %.2f s\n", curl_s);
    std::printf("  store alone (adds):  %.2f s\n", store_s);
    std::printf("  EmailProcessor:      %.2f s\n", import_s);
    std::printf("  import / (curl + store) = %.2f; budget 1.5 x curl + store = %.2f s -> %s\n",
                 import_s / (curl_s + store_s), 1.5 * curl_s + store_s,
                 import_s <= 1.5 * curl_s + store_s ? "within" : "OVER");
    return 0;
}
