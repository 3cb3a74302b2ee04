#pragma once
// The program's entry: `--run-web-server [--port N]` runs the web server in this process,
// `--run-backup [--backup-dir DIR] [--retention-days N]` makes one backup set (the scheduled runner),
// anything else opens the main window.
#include <QStringList>
#include <filesystem>
#include <optional>

struct EntryMode {
    bool run_web_server = false;
    std::optional<int> port;  // none: the server's default
    bool run_backup = false;
    std::optional<std::filesystem::path> backup_dir;  // none: the default backups folder
    int retention_days = 30;
};

EntryMode parse_command_line(const QStringList& arguments);
