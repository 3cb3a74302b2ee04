#include "desktop/app_entry.h"



EntryMode parse_command_line(const QStringList& arguments)
{
    EntryMode mode;
    mode.run_web_server = arguments.contains(QStringLiteral("--run-web-server"));
    const qsizetype at = arguments.indexOf(QStringLiteral("--port"));
    if (at >= 0 && at + 1 < arguments.size()) {
        bool ok = false;
        const int port = arguments.at(at + 1).toInt(&ok, 10);
        if (ok)
            mode.port = port;
    }
    return mode;
}
