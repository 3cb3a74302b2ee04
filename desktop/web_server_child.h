#pragma once
// The web server child of the desktop window: this program's own executable run as the web server,
// started on the first port of a list where it answers with its status, and ended on demand. It only
// runs the executable: the desktop never links the web server. GUI thread only.
#include <QString>
#include <QStringList>
#include <vector>

class AppShell;
class QObject;
class QProcess;

// The window's start options (AppStartOptions) hold the program's values.
struct WebServerChildOptions {
    QString executable;  // empty: this program's own executable
    std::vector<int> ports;
    int probe_retries = 0;
    int probe_timeout_ms = 0;
    int probe_delay_ms = 0;
};

class WebServerChild {
public:
    // The child's process objects are children of `owner`; status lines and the error box go to `shell`.
    WebServerChild(QObject* owner, AppShell& shell, WebServerChildOptions options);
    WebServerChild(const WebServerChild&) = delete;
    WebServerChild& operator=(const WebServerChild&) = delete;

    // First removes, on a thread of its own, the temporary files of writers that are gone; then tries
    // each port in turn until a child answers there. The running child (also kept in `process`, its
    // port in `port`), or nullptr when none came up.
    QProcess* start();
    QStringList launch_on(int child_port) const;  // program and arguments
    // True once the port answers with this program's status answer (of the child, when there is one).
    bool probe(int probed_port, int retries, int delay_ms);
    // Ends the child if one runs and forgets it.
    void terminate();

    int port = 8080;
    QProcess* process = nullptr;

private:
    void remove_start_up_leftovers();

    QObject* m_owner;
    AppShell& m_shell;
    WebServerChildOptions m_options;
};
