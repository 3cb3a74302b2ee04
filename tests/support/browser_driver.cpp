#include "tests/support/browser_driver.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {
QString program(const char* name)
{
    return QStandardPaths::findExecutable(QString::fromLatin1(name));
}
}  // namespace

bool browser_driver_available()
{
    return !program("node").isEmpty() && !program("chromium").isEmpty();
}

BrowserDriverRun run_browser_driver(const QString& script, const QString& url, const QStringList& extra,
                                    std::chrono::milliseconds limit)
{
    // Chromium makes its unix sockets below TMPDIR, and a socket path holds at most 107 bytes: a
    // test's own temp folder can be too deep for that (Chromium then dies at start). The browser
    // gets a short folder of its own, which also holds its profile.
    QTemporaryDir browser_temp(QStringLiteral("/tmp/qb-XXXXXX"));
    BrowserDriverRun run;
    if (!browser_temp.isValid()) {
        run.err = "cannot create a temporary folder for the browser";
        return run;
    }
    const QString profile = browser_temp.filePath(QStringLiteral("profile"));
    QDir().mkpath(profile);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), browser_temp.path());
    QProcess driver;
    driver.setProcessEnvironment(environment);
    driver.start(program("node"), QStringList{script, url, program("chromium"), profile} + extra);
    run.finished = driver.waitForFinished(static_cast<int>(limit.count()));
    if (!run.finished) {
        driver.kill();
        driver.waitForFinished(5000);
    }
    run.exit_code = driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
    run.out = driver.readAllStandardOutput().toStdString();
    run.err = driver.readAllStandardError().toStdString();
    return run;
}
