/*
 * Writes timestamped lines to the error stream and, once setup_logging has opened it, to an
 * appended file. Both writers share one function-local state, whose mutex keeps lines from
 * different threads apart and keeps a set-up from racing a write. Before set-up, or when the
 * folder or file cannot be made, lines reach the error stream only.
 */
#include "webserver/web_log.h"

#include "store/paths.h"

#include <QDateTime>
#include <QString>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

namespace fs = std::filesystem;

namespace {

struct LogState {
    std::mutex mutex;
    std::ofstream file;
};

LogState& log_state()
{
    // A function-local static is built on first use, so logging before setup_logging works and
    // writes to the error stream alone.
    static LogState state;
    return state;
}

void write_log(const char* level, const std::string& message, const std::string& trace)
{
    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    std::string text = now.toStdString() + " " + level + " " + message + "\n";
    if (!trace.empty())
        text += trace + (trace.back() == '\n' ? "" : "\n");
    LogState& state = log_state();
    const std::lock_guard lock(state.mutex);
    std::cerr << text << std::flush;
    if (state.file.is_open())
        state.file << text << std::flush;
}

}  // namespace

void web_upload_server::setup_logging()
{
    LogState& state = log_state();
    const std::lock_guard lock(state.mutex);
    if (state.file.is_open())
        state.file.close();
    state.file.clear();
    std::error_code ec;
    const fs::path folder = appdata_base() / "logs";
    fs::create_directories(folder, ec);
    if (ec)
        return;
    state.file.open(folder / "web_server.log", std::ios::app | std::ios::binary);
    if (!state.file)
        state.file.close();
}

void web_upload_server::log_info(const std::string& message)
{
    write_log("INFO", message, {});
}

void web_upload_server::log_error(const std::string& message, const std::string& trace)
{
    write_log("ERROR", message, trace);
}
