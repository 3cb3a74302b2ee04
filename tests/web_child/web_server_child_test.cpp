// The main window's web server child on the fixed ports 8080 and 9090 (these tests hold a CTest lock).
#include "desktop/main_window.h"
#include "store/paths.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>

namespace {

bool process_exists(qint64 pid)
{
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

bool port_is_free(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, port);
}

class WebServerChildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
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
    options.server_executable = (dir / "missing-program").string().c_str();
    QuillboxApp window(options);
    EXPECT_EQ(window.web_server_process, nullptr);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Web Server Error"));
    EXPECT_TRUE(boxes.boxes[0].text.startsWith(QStringLiteral("Could not start the web server: "))) << boxes.boxes[0].text.toStdString();
}

}  // namespace
