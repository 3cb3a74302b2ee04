#pragma once
// MockEmailServer: a local imitation of a mail box. It keeps mails in data/mock_emails.json of the
// program folder (loaded once at construction, rewritten whole after every change), points a stored
// mail's verification link at itself, and serves an inbox, a view of one mail and a verification page
// on 127.0.0.1 only: the pages carry verification tokens and mark mails verified, so they are never
// offered to the network. The server runs on its own thread, one request at a time; the mail list is
// guarded, so send_email may run while it serves.
#include "accounts/account_types.h"
#include "http/http_server.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct MockEmailServerOptions {
    int port = 8000;                       // 0: a free port chosen by the system (tests)
    std::filesystem::path program_folder;  // empty: the folder that holds the program
    LocalClock clock;                      // empty: the local wall clock
};

class MockEmailServer final {
public:
    // Creates `data_dir` (throws std::filesystem::filesystem_error when it cannot) and loads the mail box.
    // Starts no server.
    explicit MockEmailServer(MockEmailServerOptions options = {});
    // Stops this object's server when it runs.
    ~MockEmailServer();
    MockEmailServer(const MockEmailServer&) = delete;
    MockEmailServer& operator=(const MockEmailServer&) = delete;

    // Replaces the mail list with the file's; a file that cannot be loaded is reported, set aside and
    // left out, so no later save replaces it.
    void load_emails();
    // Rewrites the file from the list; a failure is reported and the list keeps its changes.
    void save_emails();
    // Stores a mail (`body` is HTML), rewrites its verification link to this server and starts the
    // server when a token was found. Always true.
    bool send_email(const std::string& from_addr, const std::string& to_addr, const std::string& subject,
                    const std::string& body);
    // True when started, false when starting failed, none when it already ran.
    std::optional<bool> start_server();
    // True when stopped, none when it was not running.
    std::optional<bool> stop_server();
    // Starts the server unless it runs (the outcome does not matter: another object may serve the
    // port) and opens the inbox in the default browser.
    void open_inbox();

    // One request, as the server thread hands it over.
    http::Reply handle(const http::Request& request);

    // Keeps an object whose server runs, and so its server, until the program ends.
    static void keep_until_exit(std::shared_ptr<MockEmailServer> server);
    // Stops and drops the kept servers (the end of the program; tests).
    static void stop_kept_servers();

    int port() const { return m_port; }
    bool running() const { return m_running; }
    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    // A copy of the mail list, oldest first.
    nlohmann::ordered_json emails() const;

    const std::filesystem::path data_dir;
    const std::filesystem::path emails_file;

private:
    http::Reply verification_page(const std::string& query);
    http::Reply inbox_page();
    http::Reply mail_view(const std::string& query);
    // Both with m_mutex held.
    void save_locked();
    std::string now_text() const;

    int m_port;
    LocalClock m_clock;
    mutable std::mutex m_mutex;
    nlohmann::ordered_json m_emails = nlohmann::ordered_json::array();
    bool m_file_kept_in_place = false;
    std::unique_ptr<http::HttpServer> m_server;
    std::thread m_server_thread;
    std::atomic<bool> m_running{false};
};
