// The mail import of 200 messages with a 1 MB PDF each from a local dovecot, against the curl command
// fetching the same 200 messages over one connection into files. Ours is the whole run from connect to
// disconnect: the search, every fetch, the MIME work and the store's own work (each PDF on disk and its
// row), into a fresh store each round. Goal: ours within 1.3x of curl. Rounds alternate curl and ours;
// the verdict goes by the median of the rounds' ratios.
#include "bench/bench_support.h"
#include "desktop/engine/mail/email_processor.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/mail_samples.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
constexpr int kMessages = 200;
constexpr size_t kPdfBytes = 1024 * 1024;
constexpr int kRounds = 7;
constexpr double kGoal = 1.3;

std::string random_pdf(std::mt19937& random, int index)
{
    std::string bytes = "%PDF-1.4\n% message " + std::to_string(index) + "\n";
    bytes.reserve(kPdfBytes);
    while (bytes.size() < kPdfBytes)
        bytes += static_cast<char>(random() & 0xFF);
    return bytes;
}

// The store prints a line per document and the processor logs one per step: both out of the way
// while timing.
class Quiet {
public:
    Quiet()
    {
        std::fflush(stdout);
        m_saved = ::dup(1);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::close(null_fd);
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    }
    ~Quiet()
    {
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
        qInstallMessageHandler(nullptr);
    }

private:
    int m_saved = -1;
};
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TempFolder dir;
    DovecotServer server;
    std::mt19937 random(12345);
    for (int i = 1; i <= kMessages; ++i)
        server.add_message(mail_samples::simple_pdf_message("Statement " + std::to_string(i), "statement.pdf",
                                                            random_pdf(random, i)));

    const fs::path curl_out = dir / "curl";
    const QStringList curl_arguments = {
        "-s", "--cacert", QString::fromStdString(server.ca_file()), "-u",
        QString::fromStdString(server.user() + ":" + server.password()),
        QStringLiteral("imaps://localhost:%1/INBOX;MAILINDEX=[1-%2]").arg(server.port()).arg(kMessages), "-o",
        QString::fromStdString((curl_out / "m#1.eml").string())};
    bool failed = false;
    const auto run_curl = [&] {
        fs::remove_all(curl_out);
        fs::create_directories(curl_out);
        QProcess curl;
        curl.start(QStringLiteral("curl"), curl_arguments);
        if (!curl.waitForFinished(600000) || curl.exitCode() != 0) {
            std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
            failed = true;
        }
    };

    // Each round stores into a store of its own, made beforehand as the user's store would be: a
    // second run over the same folder stores nothing.
    int round = 0;
    const auto fresh_store = [&] {
        set_appdata_base(dir / ("import-" + std::to_string(++round)));
        DocumentDatabase(std::nullopt, dir / "settings.json");
    };
    const auto run_import = [&] {
        EmailProcessorOptions options;
        options.port = server.port();
        options.ca_file = server.ca_file();
        options.settings_file = dir / "settings.json";
        size_t stored = 0;
        {
            EmailProcessor processor("localhost", server.user(), server.password(), "INBOX", "download", options);
            if (processor.connect()) {
                for (const std::string& number : processor.search_emails("ALL", 0))
                    stored += processor.process_email(number).stored.size();
                processor.disconnect();
            }
        }
        if (stored != kMessages) {
            std::fprintf(stderr, "import stored %zu of %d\n", stored, kMessages);
            failed = true;
        }
    };

    std::vector<double> curl_times, import_times, ratios;
    {
        Quiet quiet;
        run_curl();  // warms the server's cache and indexes
        for (int i = 0; i < kRounds; ++i) {
            curl_times.push_back(bench::seconds_of(run_curl));
            fresh_store();
            import_times.push_back(bench::seconds_of(run_import));
            ratios.push_back(import_times.back() / curl_times.back());
            fs::remove_all(dir / ("import-" + std::to_string(round)));
        }
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const double ratio = bench::median(ratios);
    std::printf("email import: %d messages with a 1 MB PDF each, %d alternating rounds, load average %.1f\n",
                kMessages, kRounds, bench::load_average());
    std::printf("  reference: curl %s\n", curl_arguments.join(' ').toStdString().c_str());
    std::printf("  curl fetch (median):      %.2f s\n", bench::median(curl_times));
    std::printf("  EmailProcessor (median):  %.2f s  (connect, search, 200 fetches, 200 PDFs stored)\n",
                bench::median(import_times));
    std::printf("  ratio import / curl: median %.2f, spread %.2f to %.2f; goal %.1f -> %s\n", ratio, *low, *high,
                kGoal, failed ? "FAILED RUN" : ratio <= kGoal ? "within" : "OVER");
    return 0;
}
