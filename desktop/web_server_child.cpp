#include "desktop/web_server_child.h"

#include "desktop/app_shell.h"
#include "desktop/engine/tasks/background_threads.h"
#include "store/document_db.h"
#include "ui/ui_services.h"
#include "http/http_client.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

struct ProbeAnswer {
    int status = 0;  // 0: no answer
    std::string body;
};

// One GET with a time-out; the window's constructor blocks here without dispatching any of the GUI
// thread's events.
ProbeAnswer get_with_timeout(const QUrl& url, int timeout_ms)
{
    try {
        http::ClientAnswer answer = http::get(url.toString().toStdString(), std::chrono::milliseconds(timeout_ms));
        return {answer.status, std::move(answer.body)};
    } catch (const http::ExchangeError&) {
        return {};
    }
}

// Whether a 200 came from this program's web server on `port`: its status answer with its keys, and,
// when the window has a child, that child's process id. Another server on the port is not ours.
bool is_our_status_answer(const ProbeAnswer& answer, int port, std::optional<qint64> child_pid)
{
    if (answer.status != 200)
        return false;
    const nlohmann::json status = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    if (!status.is_object())
        return false;
    const auto field = [&status](const char* key) {
        const auto found = status.find(key);
        return found == status.end() ? nlohmann::json() : *found;
    };
    const nlohmann::json resources = field("resources");
    const bool shape = field("success") == true && field("status") == "ok" && field("pid").is_number() &&
                       field("port").is_number() && field("port") == port && field("uptime_seconds").is_number() &&
                       resources.is_object() && resources.contains("database_path");
    if (!shape)
        return false;
    return !child_pid || static_cast<qint64>(field("pid").get<double>()) == *child_pid;
}

bool still_running(QProcess* process)
{
    if (process->state() == QProcess::NotRunning)
        return false;
    // Collects an exit that the event loop (not running yet) has not noticed.
    process->waitForFinished(0);
    return process->state() != QProcess::NotRunning;
}

}  // namespace

WebServerChild::WebServerChild(QObject* owner, AppShell& shell, WebServerChildOptions options)
    : m_owner(owner), m_shell(shell), m_options(std::move(options))
{
}

QStringList WebServerChild::launch_on(int child_port) const
{
    const QString program =
        m_options.executable.isEmpty() ? QCoreApplication::applicationFilePath() : m_options.executable;
    return {program, QStringLiteral("--run-web-server"), QStringLiteral("--port"), QString::number(child_port)};
}

QProcess* WebServerChild::start()
{
    remove_start_up_leftovers();
    QProcess* child = nullptr;
    try {
        for (const int candidate : m_options.ports) {
            const QStringList command = launch_on(candidate);
            child = new QProcess(m_owner);
            // The child's output goes straight to this process's streams; nothing is buffered here.
            child->setProcessChannelMode(QProcess::ForwardedChannels);
            // The child ends with the window however the window ends (kill -9 included). The signal
            // is armed in the child between fork and exec; a window already gone by then is caught
            // by the parent check.
            const pid_t window_pid = ::getpid();
            child->setChildProcessModifier([window_pid] {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (::getppid() != window_pid)
                    ::_exit(1);
            });
            child->start(command.first(), command.mid(1));
            if (!child->waitForStarted())
                throw std::runtime_error(child->errorString().toStdString());
            // The probe trusts an answer only while this child runs: another program on the port is not ours.
            process = child;
            if (probe(candidate, m_options.probe_retries, m_options.probe_delay_ms)) {
                port = candidate;
                m_shell.show_status(QStringLiteral("Web server running on http://127.0.0.1:%1").arg(candidate));
                return child;
            }
            process = nullptr;
            // Not waited for: the object goes once the child has ended (or with the window).
            child->terminate();
            if (child->state() == QProcess::NotRunning)
                child->deleteLater();
            else
                QObject::connect(child, &QProcess::finished, child, &QObject::deleteLater);
            child = nullptr;
        }
        m_shell.show_status(QStringLiteral(
            "Web server failed to start. See logs in %LOCALAPPDATA%/Quillbox/logs/web_server.log"));
        return nullptr;
    } catch (const std::exception& e) {
        process = nullptr;
        if (child)
            child->deleteLater();
        const QString text = QString::fromStdString(e.what());
        m_shell.show_status(QStringLiteral("Failed to start web server: ") + text);
        ui().error(m_shell.dialog_parent(), QStringLiteral("Web Server Error"),
                   QStringLiteral("Could not start the web server: ") + text);
        return nullptr;
    }
}

bool WebServerChild::probe(int probed_port, int retries, int delay_ms)
{
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/api/status").arg(probed_port));
    for (int attempt = 0; attempt < retries; ++attempt) {
        if (process && !still_running(process))
            return false;  // the child is gone (its port was taken): later tries could only reach a stranger
        const ProbeAnswer answer = get_with_timeout(url, m_options.probe_timeout_ms);
        std::optional<qint64> child_pid;
        if (process)
            child_pid = process->processId();
        if (is_our_status_answer(answer, probed_port, child_pid) && (!process || still_running(process)))
            return true;
        QThread::msleep(static_cast<unsigned long>(delay_ms));
    }
    return false;
}

void WebServerChild::remove_start_up_leftovers()
{
    // The window, its child and a second instance share the storage and temporary folders; only what
    // a writer that is gone left behind goes. The folder listing runs on its own thread: the window
    // shows without waiting for it.
    try {
        DocumentDatabase* store = m_shell.view_store();
        if (!store)
            return;
        start_background_thread([folders = store->leftover_folders()] {
            const LeftoverSweep sweep = sweep_leftovers(folders);
            for (const auto& file : sweep.removed)
                qInfo().noquote() << QStringLiteral("Removed the temporary file ") + QString::fromStdString(file.string());
        });
    } catch (const std::exception& e) {
        qInfo().noquote() << QStringLiteral("Could not look for leftover files: ") + QString::fromUtf8(e.what());
    }
}

void WebServerChild::terminate()
{
    QProcess* child = process;
    process = nullptr;
    if (!child)
        return;
    if (still_running(child)) {
        child->terminate();
        if (!child->waitForFinished(3000)) {
            child->kill();
            child->waitForFinished(1000);
        }
        m_shell.show_status(QStringLiteral("Web server terminated."));
    }
    child->deleteLater();
}
