#pragma once
// The program's entry: `--run-web-server [--port N]` runs the web server in this process, anything
// else opens the main window.
#include <QStringList>
#include <optional>

struct EntryMode {
    bool run_web_server = false;
    std::optional<int> port;  // none: the server's default
};

EntryMode parse_command_line(const QStringList& arguments);
