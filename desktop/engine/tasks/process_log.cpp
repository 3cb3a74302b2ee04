/*
 * Sends Qt's log messages to the error stream as timestamped lines. install_process_log registers
 * write_log_line once per process, and write_log_line formats each message through
 * format_log_line, which drops debug messages.
 */
#include "desktop/engine/tasks/process_log.h"

#include <atomic>
#include <cstdio>

namespace {
const char* level_name(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "DEBUG";
    case QtInfoMsg: return "INFO";
    case QtWarningMsg: return "WARNING";
    // Qt's critical and fatal levels are printed as ERROR and CRITICAL.
    case QtCriticalMsg: return "ERROR";
    case QtFatalMsg: return "CRITICAL";
    }
    return "INFO";
}

void write_log_line(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const QString line = format_log_line(type, message, QDateTime::currentDateTime());
    if (line.isEmpty())
        return;
    // Converted to the local 8-bit encoding; the line break is added here because format_log_line
    // returns none.
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    // Flushed after every line so that no line waits in a buffer.
    std::fflush(stderr);
}
}  // namespace

QString format_log_line(QtMsgType type, const QString& message, const QDateTime& when)
{
    if (type == QtDebugMsg)
        return {};
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + QStringLiteral(" - ") +
           QLatin1String(level_name(type)) + QStringLiteral(" - ") + message;
}

void install_process_log()
{
    static std::atomic<bool> installed{false};
    // exchange both tests and sets the flag, so only one of two concurrent first calls installs
    // the handler.
    if (installed.exchange(true))
        return;
    qInstallMessageHandler(write_log_line);
}
