#pragma once
// The window process's log on the error stream at level INFO: "2026-01-31 09:15:02,137 - INFO - text".
#include <QDateTime>
#include <QString>
#include <QtGlobal>

// Installs the message handler; the first call in the process wins, later calls change nothing.
void install_process_log();

// One log line without its line break; empty for messages below INFO.
QString format_log_line(QtMsgType type, const QString& message, const QDateTime& when);
