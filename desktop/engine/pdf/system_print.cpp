/*
 * Runs lpr on one file and waits for it, turning each way it can end (not started, timed out,
 * failed with or without output, succeeded) into an LprResult.
 */
#include "desktop/engine/pdf/system_print.h"

#include <QFileInfo>
#include <QProcess>

LprResult print_with_lpr(const QString& file, int timeout_ms)
{
    QProcess lpr;
    lpr.setProcessChannelMode(QProcess::MergedChannels);
    lpr.start(QStringLiteral("lpr"), {QFileInfo(file).absoluteFilePath()});
    if (!lpr.waitForStarted())
        return {false, QStringLiteral("cannot start lpr: ") + lpr.errorString()};
    if (!lpr.waitForFinished(timeout_ms)) {
        lpr.kill();
        // After the kill this wait has no limit, so the killed process has ended before the
        // QProcess object goes away.
        lpr.waitForFinished();
        return {false, QStringLiteral("lpr did not finish")};
    }
    if (lpr.exitStatus() != QProcess::NormalExit || lpr.exitCode() != 0) {
        const QString output = QString::fromLocal8Bit(lpr.readAll()).trimmed();
        return {false, output.isEmpty() ? QStringLiteral("lpr failed") : QStringLiteral("lpr failed: ") + output};
    }
    return {true, {}};
}
