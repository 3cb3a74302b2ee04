// Loading the account file: a UserDatabase built over 50,000 and 100,000 accounts (the file read,
// parsed in its order and checked) against Python's json.load of the same file, which keeps the order
// of the members too, timed inside the interpreter so its start-up is left out. The time must grow with
// the file, not with its square: at 100,000 accounts the ratio stays near the one at 50,000.
#include "accounts/rosterbook/rosterbook.h"
#include "bench/bench_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 7;
const char* const kReference =
    "import json, sys, time; t = time.perf_counter(); json.load(open(sys.argv[1])); print(time.perf_counter() - t)";

// An account file as the store writes it, `count` accounts of the usual shape.
void write_accounts(const fs::path& file, int count)
{
    nlohmann::ordered_json users = nlohmann::ordered_json::object();
    auto& members = users.get_ref<nlohmann::ordered_json::object_t&>();
    for (int i = 0; i < count; ++i) {
        nlohmann::ordered_json record = {
            {"name", "User " + std::to_string(i)},
            {"password", std::string(64, 'a') + ":" + std::string(32, 'b')},
            {"created_at", "2024-03-05T10:15:00.123456"},
            {"verified", i % 2 == 0},
            {"verification_time", nullptr},
            {"last_login", "2024-03-06T08:00:00"},
            {"login_count", i % 17},
            {"doc_count", 0},
            {"user_settings", {{"theme", "default"}, {"language", "en"}, {"notifications_enabled", true}}}};
        members.emplace_back("user" + std::to_string(i) + "@example.com", std::move(record));
    }
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << users.dump(4, ' ', true);
}

double python_seconds(const fs::path& file)
{
    QProcess python;
    python.start("python3", {"-c", kReference, QString::fromStdString(file.string())});
    if (!python.waitForFinished(600000) || python.exitCode() != 0)
        throw std::runtime_error("python3 failed: " + python.readAllStandardError().toStdString());
    return python.readAllStandardOutput().trimmed().toDouble();
}

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const fs::path folder = dir.path().toStdString();
    std::printf("UserDatabase construction against the reference: python3 -c '%s' rosterbook.json\n", kReference);
    std::printf("medians of %d alternating rounds, load %.1f\n", kRounds, bench::load_average());
    std::printf("%10s %10s %12s %12s %8s %16s\n", "accounts", "file MB", "ours ms", "python ms", "ratio",
                "ratio spread");
    for (const int count : {50000, 100000}) {
        const fs::path program = folder / std::to_string(count);
        const fs::path file = program / "data" / "rosterbook.json";
        write_accounts(file, count);
        std::vector<double> ours;
        std::vector<double> reference;
        std::vector<double> ratios;
        for (int round = 0; round < kRounds; ++round) {
            reference.push_back(python_seconds(file));
            QElapsedTimer timer;
            timer.start();
            const UserDatabase store({program, {}});
            ours.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e9);
            if (store.users.size() != static_cast<std::size_t>(count))
                std::printf("  the store loaded %zu accounts\n", store.users.size());
            ratios.push_back(ours.back() / reference.back());
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("%10d %10.1f %12.1f %12.1f %7.2fx %7.2f - %5.2f\n", count,
                    static_cast<double>(fs::file_size(file)) / 1e6, median_of(ours) * 1000,
                    median_of(reference) * 1000, median_of(ratios), ratios.front(), ratios.back());
    }
    return 0;
}
