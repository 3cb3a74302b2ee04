/*
 * Turns the argument list into an EntryMode: flags count wherever they appear, and an option's
 * value is the argument that follows its first occurrence.
 */
#include "desktop/app_entry.h"

namespace {
// The argument after the first `option`, when there is one.
std::optional<QString> value_after(const QStringList& arguments, const QString& option)
{
    const qsizetype at = arguments.indexOf(option);
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    return arguments.at(at + 1);
}

// Parses in base 10; a missing value or one that is not a whole number gives none, so `--port abc`
// keeps the default.
std::optional<int> number_after(const QStringList& arguments, const QString& option)
{
    const auto text = value_after(arguments, option);
    bool ok = false;
    const int number = text ? text->toInt(&ok, 10) : 0;
    return ok ? std::optional<int>(number) : std::nullopt;
}
}  // namespace

EntryMode parse_command_line(const QStringList& arguments)
{
    EntryMode mode;
    mode.run_web_server = arguments.contains(QStringLiteral("--run-web-server"));
    mode.port = number_after(arguments, QStringLiteral("--port"));
    // When both flags are given, the web server wins.
    mode.run_backup = !mode.run_web_server && arguments.contains(QStringLiteral("--run-backup"));
    if (const auto folder = value_after(arguments, QStringLiteral("--backup-dir")))
        mode.backup_dir = std::filesystem::path(folder->toLocal8Bit().toStdString());
    // A negative or unreadable count keeps the default.
    if (const auto days = number_after(arguments, QStringLiteral("--retention-days")); days && *days >= 0)
        mode.retention_days = *days;
    return mode;
}
