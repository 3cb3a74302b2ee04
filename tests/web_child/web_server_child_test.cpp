// The main window's web server child on the fixed ports 8080 and 9090 (these tests hold a CTest lock).
#include "desktop/main_window.h"
#include "store/paths.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <thread>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Signal 0 only checks the pid. EPERM means the process exists under another user, so only ESRCH
// counts as gone. A pid of 0 or less would not name a single process, hence the guard.
bool process_exists(qint64 pid)
{
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// The port is free when a fresh listen on any address succeeds; the probe stops listening when it
// is destroyed at return.
bool port_is_free(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, port);
}

class WebServerChildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips instead of failing when a program outside the test holds either fixed port.
        if (!port_is_free(8080) || !port_is_free(9090))
            GTEST_SKIP() << "port 8080 or 9090 is used by another program on this machine";
        set_program_folder(QUILLBOX_PROGRAM_DIR);
        set_appdata_base(dir / "appdata");
        // The child inherits the environment: its per-user folder lies in the temp folder too.
        m_old_home = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString((dir / "home").string()));
    }
    void TearDown() override
    {
        // Puts HOME back only when it was set before; isNull tells unset apart from empty.
        if (!m_old_home.isNull())
            qputenv("HOME", m_old_home);
    }

    std::unique_ptr<QuillboxApp> open_window()
    {
        AppStartOptions options;
        options.schedule_startup_disclaimer = false;
        options.account_folder = dir / "accounts";
        options.server_executable = QStringLiteral(QUILLBOX_PROGRAM_DIR "/quillbox");
        return std::make_unique<QuillboxApp>(options);
    }

    // Declaration order matters: dir exists before cwd enters it, and cwd leaves before dir is
    // removed. boxes, installed on construction, records every box the window shows, so tests can
    // expect none.
    TempFolder dir;
    ScopedWorkingDirectory cwd{dir.path()};
    ScriptedUi boxes;

private:
    QByteArray m_old_home;
};

TEST_F(WebServerChildTest, ComesUpOn8080AndClosingTheWindowEndsIt)
{
    auto window = open_window();
    ASSERT_NE(window->web_server_process, nullptr);
    EXPECT_EQ(window->web_server_port, 8080);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillbox | Web: ON (8080)"));
    EXPECT_EQ(window->web_server_process->arguments(),
              (QStringList{"--run-web-server", "--port", "8080"}));
    // Read before close, which resets web_server_process to null.
    const qint64 pid = window->web_server_process->processId();
    ASSERT_TRUE(process_exists(pid));

    window->close();
    EXPECT_EQ(window->web_server_process, nullptr);
    EXPECT_FALSE(process_exists(pid));
    EXPECT_TRUE(port_is_free(8080));
    // The exit hook afterwards finds nothing to end.
    window->terminate_web_server();
    EXPECT_TRUE(boxes.boxes.isEmpty());
}

TEST_F(WebServerChildTest, FallsBackTo9090WhileAnotherSocketHolds8080)
{
    // A socket that accepts connections and never answers: only a child of our own counts as up.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 8080));
    auto window = open_window();
    ASSERT_NE(window->web_server_process, nullptr);
    // With 8080 held, the window must settle on 9090 and show that port in the title.
    EXPECT_EQ(window->web_server_port, 9090);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillbox | Web: ON (9090)"));
    const qint64 pid = window->web_server_process->processId();

    window->close();
    EXPECT_FALSE(process_exists(pid));
    EXPECT_TRUE(port_is_free(9090));
    // The child that lost 8080 has gone as well: no child of the window remains.
    for (QProcess* child : window->findChildren<QProcess*>()) {
        child->waitForFinished(3000);
        EXPECT_EQ(child->state(), QProcess::NotRunning);
    }
}

TEST_F(WebServerChildTest, NoChildWhenNeitherPortComesUp)
{
    AppStartOptions options;
    options.schedule_startup_disclaimer = false;
    options.account_folder = dir / "accounts";
    // /bin/true exits at once, so neither port ever answers. Three retries 50 ms apart keep the
    // failed probing short, and that failure is expected to show no box.
    options.server_executable = QStringLiteral("/bin/true");
    options.probe_retries = 3;
    options.probe_delay_ms = 50;
    QuillboxApp window(options);
    EXPECT_EQ(window.web_server_process, nullptr);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillbox | Web: OFF"));
    EXPECT_TRUE(boxes.boxes.isEmpty());
}

TEST_F(WebServerChildTest, AChildThatCannotStartShowsTheErrorBox)
{
    AppStartOptions options;
    options.schedule_startup_disclaimer = false;
    options.account_folder = dir / "accounts";
    // A path that does not exist in the temp folder, so the start fails and exactly one error box
    // is recorded.
    options.server_executable = (dir / "missing-program").string().c_str();
    QuillboxApp window(options);
    EXPECT_EQ(window.web_server_process, nullptr);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Web Server Error"));
    EXPECT_TRUE(boxes.boxes[0].text.startsWith(QStringLiteral("Could not start the web server: "))) << boxes.boxes[0].text.toStdString();
}

// The real program with its window (offscreen) as a process of its own, its child on 8080.
class WindowProcess {
public:
    explicit WindowProcess(const std::filesystem::path& folder)
    {
        // The window process runs in this folder, so this settings file turns its disclaimer off;
        // offscreen lets it run without a display.
        write_text_file(folder / "settings.json", R"({"show_disclaimer": false})");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString((folder / "home").string()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(QString::fromStdString(folder.string()));
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(QStringLiteral(QUILLBOX_PROGRAM_DIR "/quillbox"), {});
    }
    ~WindowProcess()
    {
        // Killed and reaped even when a test already ended it, so no window outlives the test.
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // The child's process id once it answers on 8080, or 0.
    qint64 wait_for_child()
    {
        // Up to 300 rounds. When connects time out, each round takes 200 ms plus the 100 ms pause,
        // about 90 s in all.
        for (int i = 0; i < 300; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, 8080);
            if (socket.waitForConnected(200)) {
                // HTTP/1.0 asks the server to close after its reply; reading stops once 2 s pass
                // with nothing new.
                socket.write("GET /api/status HTTP/1.0\r\n\r\n");
                QByteArray answer;
                while (socket.waitForReadyRead(2000))
                    answer += socket.readAll();
                const qsizetype body = answer.indexOf("\r\n\r\n");
                // Without a blank line, indexOf gives -1 and mid(3) is not valid JSON, so the
                // object is empty and the next round tries again.
                const QJsonObject status = QJsonDocument::fromJson(answer.mid(body + 4)).object();
                if (status.contains(QStringLiteral("pid")))
                    return static_cast<qint64>(status.value(QStringLiteral("pid")).toDouble());
            }
            // A 100 ms pause that also returns early if the window process has exited.
            m_process.waitForFinished(100);
        }
        return 0;
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
};

// Whether the child ended within `limit`; one that did not is ended here, so it cannot hold 8080.
bool gone_within(qint64 pid, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (process_exists(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!process_exists(pid))
        return true;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    return false;
}

TEST_F(WebServerChildTest, TheChildEndsWithTheWindowOnSigtermAsOnAClose)
{
    WindowProcess window(dir.path());
    const qint64 child = window.wait_for_child();
    ASSERT_GT(child, 0) << "the window's child did not come up on 8080";
    ::kill(static_cast<pid_t>(window.process().processId()), SIGTERM);
    ASSERT_TRUE(window.process().waitForFinished(10000));
    // A normal close, not death by the signal.
    EXPECT_EQ(window.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(window.process().exitCode(), 0);
    EXPECT_TRUE(gone_within(child, std::chrono::seconds(5)));
    EXPECT_TRUE(port_is_free(8080));
}

TEST_F(WebServerChildTest, TheChildEndsWhenTheWindowIsKilled)
{
    WindowProcess window(dir.path());
    const qint64 child = window.wait_for_child();
    ASSERT_GT(child, 0) << "the window's child did not come up on 8080";
    ::kill(static_cast<pid_t>(window.process().processId()), SIGKILL);
    // SIGKILL cannot be caught, so the child has to notice its parent's death by itself.
    ASSERT_TRUE(window.process().waitForFinished(5000));
    EXPECT_TRUE(gone_within(child, std::chrono::seconds(5)));
}

}  // namespace
