/*
 * Registers a daily run of "quillbox --run-backup" with the system scheduler and reports the
 * outcome as a ResultPair. The time "HH:MM" is checked first. On Windows a schtasks task named
 * QuillboxBackup is created or overwritten. On Linux and macOS the user's crontab is read, any
 * earlier Quillbox entry is stripped, and the new entry is appended and installed from a temporary
 * file. Every thrown failure ends in register_daily_backup's catch, which logs it under "backup"
 * and returns false with the text.
 */
#include "store/backup_schedule.h"

#include "store/backup_manager.h"
#include "store/paths.h"
#include "store/store_files.h"

#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>

#include <cctype>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The marker line that without_quillbox_entry searches for. The entry follows it on the next line,
// so registering again replaces the entry instead of adding a second one.
constexpr const char* kCronComment = "# Quillbox Daily Backup";

void log_info(const std::string& text)
{
    qCInfo(backup_log).noquote() << QString::fromStdString(text);
}

void log_error(const std::string& text)
{
    qCCritical(backup_log).noquote() << QString::fromStdString(text);
}

// Inside single quotes /bin/sh expands nothing, so spaces and "$" in paths stay literal. Each
// embedded quote closes the string, adds an escaped quote and reopens it, e.g. it's becomes
// 'it'\''s'.
std::string sh_quote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

struct ProcessResult {
    int exit_code = 0;
    QByteArray out;
    QByteArray err;
};

// A failed start, a run past 30 s (the process is killed) and a crash all throw. A nonzero exit
// code is returned, not thrown, and callers check it. Closing stdin means a program that reads
// input sees its end at once.
ProcessResult run_program(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        throw std::runtime_error(program.toStdString() + " could not be started: " + process.errorString().toStdString());
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(1000);
        throw std::runtime_error(program.toStdString() + " did not finish within 30 s");
    }
    if (process.exitStatus() != QProcess::NormalExit)
        throw std::runtime_error(program.toStdString() + " crashed");
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// (hour, minute) of "HH:MM"; throws otherwise.
std::pair<int, int> parse_time(const std::string& time)
{
    if (const auto parsed = parse_clock_time(time))
        return *parsed;
    throw std::invalid_argument("the time \"" + time + "\" is not of the form HH:MM (00:00 to 23:59)");
}

// The table without the Quillbox entry (the comment line, the line after it, and the blank line put
// before the comment when it was added); every other line stays as it was.
std::string without_quillbox_entry(const std::string& table)
{
    // Each piece keeps its own "\n", so the kept lines join back byte for byte, including a last
    // line with no line feed.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t line_feed = table.find('\n', at);
        const std::size_t end = line_feed == std::string::npos ? table.size() : line_feed + 1;
        lines.push_back(table.substr(at, end - at));
        at = end;
    }
    // Strips "\r" too, so a table with CRLF line endings still matches the marker.
    auto text_of = [](std::string line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (text_of(lines[i]) == kCronComment) {
            // Drops the blank line that registration writes before the marker. For example,
            // "A\n\n# Quillbox Daily Backup\n<entry>\n" gives back "A\n", so repeated
            // registrations do not pile up blank lines.
            if (!out.empty() && text_of(out.back()).empty())
                out.pop_back();
            // If the marker is the last line, this steps past the end and the loop stops.
            ++i;  // the entry itself
            continue;
        }
        out.push_back(lines[i]);
    }
    std::string kept;
    for (const std::string& line : out)
        kept += line;
    return kept;
}

std::string current_crontab(const QString& crontab)
{
    const ProcessResult listed = run_program(crontab, {QStringLiteral("-l")});
    if (listed.exit_code == 0)
        return listed.out.toStdString();
    // "no crontab for user" is an empty table; any other failure must not lead to a table that has
    // lost the user's own lines.
    if (listed.err.contains("no crontab"))
        return {};
    throw std::runtime_error("crontab -l failed: " + listed.err.trimmed().toStdString());
}

}  // namespace

// Accepts exactly two digits, a colon and two digits. "07:05" gives (7, 5), while "7:05" and
// "24:00" give none. The size check runs first, so digit never reads past the string.
std::optional<std::pair<int, int>> parse_clock_time(const std::string& time)
{
    const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(time[i])) != 0; };
    if (time.size() != 5 || time[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
        return std::nullopt;
    const int hour = (time[0] - '0') * 10 + (time[1] - '0');
    const int minute = (time[3] - '0') * 10 + (time[4] - '0');
    if (hour > 23 || minute > 59)
        return std::nullopt;
    return std::pair{hour, minute};
}

// Cron fields are minute then hour, so "07:05" gives "5 7 * * * cd '<dir>' && '<program>'
// --run-backup --retention-days 30". The cd matters because the backup reads settings.json of its
// working directory.
std::string backup_cron_entry(const std::string& time, const fs::path& working_dir, const fs::path& program,
                              const std::optional<fs::path>& backup_dir, int retention_days)
{
    const auto [hour, minute] = parse_time(time);
    std::string command = "cd " + sh_quote(working_dir.string()) + " && " + sh_quote(program.string()) + " --run-backup";
    if (backup_dir)
        command += " --backup-dir " + sh_quote(backup_dir->string());
    command += " --retention-days " + std::to_string(retention_days);
    // A line break would end the entry and start another command; cron turns a bare "%" into one.
    if (command.find_first_of("\n\r") != std::string::npos)
        throw std::invalid_argument("a path of the backup command holds a line break");
    // A bare "%" would end the command in cron, so each "%" is written as "\%".
    std::string escaped;
    for (const char c : command) {
        if (c == '%')
            escaped += '\\';
        escaped += c;
    }
    return std::to_string(minute) + " " + std::to_string(hour) + " * * * " + escaped;
}

ResultPair register_daily_backup(std::optional<fs::path> backup_dir, int retention_days, const std::string& time)
{
    try {
        const auto [hour, minute] = parse_time(time);
        const fs::path program = program_folder() / "quillbox";
#ifdef _WIN32
        // Paths are wrapped in double quotes as they are, with no escaping.
        std::string command = "\"" + program.string() + "\" --run-backup";
        if (backup_dir)
            command += " --backup-dir \"" + backup_dir->string() + "\"";
        command += " --retention-days " + std::to_string(retention_days);
        // /st gets zero-padded "HH:MM". /f overwrites an existing task of the same name, so
        // registering again replaces it.
        const QString at = QString::asprintf("%02d:%02d", hour, minute);
        const ProcessResult created =
            run_program(QStringLiteral("schtasks"),
                        {QStringLiteral("/create"), QStringLiteral("/tn"), QStringLiteral("QuillboxBackup"),
                         QStringLiteral("/tr"), QString::fromStdString(command), QStringLiteral("/sc"),
                         QStringLiteral("daily"), QStringLiteral("/st"), at, QStringLiteral("/f")});
        if (created.exit_code != 0)
            throw std::runtime_error("schtasks failed: " + created.err.trimmed().toStdString());
        log_info("Scheduled task created: QuillboxBackup");
        return {true, {}};
#elif defined(__linux__) || defined(__APPLE__)
        (void)hour;
        (void)minute;
        const QString crontab = QStandardPaths::findExecutable(QStringLiteral("crontab"));
        if (crontab.isEmpty())
            throw std::runtime_error("the crontab command was not found on the PATH");
        // The current directory becomes the entry's cd target, so the scheduled run reads the same
        // settings.json as this process.
        const std::string entry = backup_cron_entry(time, fs::current_path(), program, backup_dir, retention_days);
        const std::string table =
            without_quillbox_entry(current_crontab(crontab)) + "\n" + kCronComment + "\n" + entry + "\n";
        const fs::path table_file = program_folder() / "temp_crontab";
        store_files::place_bytes(table_file, table, /*replace=*/true);
        // Deletes the temporary table on every exit, including throws from run_program. The
        // error_code form keeps the destructor from throwing.
        struct Remover {
            fs::path file;
            ~Remover()
            {
                std::error_code ec;
                fs::remove(file, ec);
            }
        } remover{table_file};
        // "crontab FILE" replaces the user's whole table, which is why every existing line was
        // read back first and kept.
        const ProcessResult installed = run_program(crontab, {QString::fromStdString(table_file.string())});
        if (installed.exit_code != 0)
            throw std::runtime_error("crontab failed: " + installed.err.trimmed().toStdString());
        log_info("Crontab entry created");
        return {true, {}};
#else
        (void)hour;
        (void)minute;
        const std::string reason = "Unsupported system: " + QSysInfo::productType().toStdString();
        log_error(reason);
        return {false, reason};
#endif
    } catch (const std::exception& e) {
        log_error(std::string("Error setting up scheduled backup: ") + e.what());
        return {false, e.what()};
    }
}

// Keeps only the success flag and drops the reason text.
bool setup_scheduled_backup(std::optional<fs::path> backup_dir, int retention_days, const std::string& time)
{
    return register_daily_backup(std::move(backup_dir), retention_days, time).ok;
}
