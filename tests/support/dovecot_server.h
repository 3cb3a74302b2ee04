#pragma once
// A real IMAP server for tests: dovecot on 127.0.0.1 and a free port, implicit TLS with a certificate
// for "localhost" signed by a CA made here, one user, everything in its own folder. Nothing of the
// machine's own mail set-up is read or touched; the server stops when the object goes.
#include <string>
#include <vector>

class DovecotServer {
public:
    DovecotServer();  // throws std::runtime_error when the server cannot be started
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    int port() const { return m_port; }
    const std::string& ca_file() const { return m_ca_file; }
    std::string user() const { return "tester@example.com"; }
    std::string password() const { return "imap-test-pw"; }

    void create_folder(const std::string& folder);
    // Stores the message at the end of `folder`; its sequence number is the folder's message count.
    void add_message(const std::string& message, const std::string& folder = "INBOX");
    void add_flag(int sequence, const std::string& flag, const std::string& folder = "INBOX");
    // Removes the message with that sequence number, as another mail program would: the ones after it
    // move up by one.
    void expunge(int sequence, const std::string& folder = "INBOX");
    // The flags of each message in sequence order, e.g. "\Seen \Deleted".
    std::vector<std::string> flags(const std::string& folder = "INBOX");
    bool folder_exists(const std::string& folder);
    // The server's own log (logins, logouts, expunges).
    std::string log() const;
    // A CA certificate of its own, made now, that did not sign the server's certificate.
    std::string unrelated_ca_file();

private:
    void make_ca(const std::string& key_file, const std::string& certificate_file);
    std::string doveadm(const std::vector<std::string>& arguments, const std::string& input_file = {});
    void start();
    void stop();

    std::string m_folder;
    std::string m_config;
    std::string m_ca_file;
    int m_port = 0;
    int m_messages = 0;
};
