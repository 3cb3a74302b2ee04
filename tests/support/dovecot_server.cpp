/*
 * Runs a private dovecot IMAP server over TLS on a free loopback port, with a throwaway CA, server
 * certificate, password file and maildir tree in a folder of its own. The constructor builds all
 * of these, writes the config and starts the master, retrying with a new port when the start
 * fails; the destructor kills the master's process group and deletes the folder. Messages are
 * added by writing maildir files directly, while folders, flags and expunges go through doveadm
 * with the same config, so each call reaches this instance. The external programs run through
 * run(), which throws with their error output on failure.
 */
#include "tests/support/dovecot_server.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_socket.h"

#include "tests/support/temp_folder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Runs a program to completion within 30 seconds and returns its standard output. A timeout, crash
// or nonzero exit kills it and throws with the program's error output, which is empty when output
// goes to the null device.
std::string run(const QString& program, const QStringList& arguments, const std::string& input_file = {},
                bool output_to_null = false)
{
    QProcess process;
    if (!input_file.empty())
        process.setStandardInputFile(QString::fromStdString(input_file));
    else
        process.setStandardInputFile(QProcess::nullDevice());
    // dovecot's master keeps a daemon's copy of its output: with a pipe, the reader never sees EOF.
    if (output_to_null) {
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    }
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(5000);
        throw std::runtime_error(program.toStdString() + " " + arguments.join(' ').toStdString() +
                                 " failed: " + process.readAllStandardError().toStdString());
    }
    return output_to_null ? std::string() : process.readAllStandardOutput().toStdString();
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}
}  // namespace

DovecotServer::DovecotServer()
{
    // Under /tmp, not TMPDIR: when the tests run as root, dovecot reads mail as an unprivileged user
    // (it refuses uid 0), who must be able to pass through every parent folder.
    std::string pattern = "/tmp/quillbox-dovecot-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so pattern then holds the created
    // folder's name.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create the dovecot folder");
    m_folder = pattern;
    ::chmod(m_folder.c_str(), 0711);
    try {
        const fs::path base(m_folder);
        m_ca_file = (base / "ca.pem").string();
        const QString ec = QStringLiteral("ec");
        const QString curve = QStringLiteral("ec_paramgen_curve:prime256v1");
        make_ca((base / "ca.key").string(), m_ca_file);
        run(QStringLiteral("openssl"), {"req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
                                        q((base / "server.key").string()), "-out", q((base / "server.csr").string()),
                                        "-subj", "/CN=localhost"});
        write_text_file(base / "server.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
        run(QStringLiteral("openssl"),
            {"x509", "-req", "-in", q((base / "server.csr").string()), "-CA", q(m_ca_file), "-CAkey",
             q((base / "ca.key").string()), "-CAcreateserial", "-out", q((base / "server.pem").string()), "-days", "2",
             "-extfile", q((base / "server.ext").string())});
        write_text_file(base / "passwd", user() + ":{PLAIN}" + password() + "\n");
        fs::create_directories(base / "mail");
        fs::create_directories(base / "run");
        fs::create_directories(base / "state");
        const bool root = ::geteuid() == 0;
        // As root, mail is owned by the fixed unprivileged uid and gid also used in add_message;
        // otherwise it is owned by the caller.
        const uid_t uid = root ? 65534 : ::getuid();
        const gid_t gid = root ? 65534 : ::getgid();
        if (root && ::chown((base / "mail").c_str(), uid, gid) != 0)
            throw std::runtime_error("cannot hand the mail folder to the mail user");
        // free_port only finds a port that is free at that moment, so up to five ports are tried;
        // the last failure is rethrown.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = free_port();
            std::string config;
            config += "protocols = imap\nlisten = 127.0.0.1\n";
            config += "base_dir = " + (base / "run").string() + "\n";
            config += "state_dir = " + (base / "state").string() + "\n";
            config += "log_path = " + (base / "dovecot.log").string() + "\n";
            config += "info_log_path = " + (base / "dovecot.log").string() + "\n";
            config += "ssl = required\n";
            config += "ssl_cert = <" + (base / "server.pem").string() + "\n";
            config += "ssl_key = <" + (base / "server.key").string() + "\n";
            config += "auth_failure_delay = 0\nauth_mechanisms = plain\nfirst_valid_uid = 1\nmail_fsync = never\n";
            config += "mail_location = maildir:" + (base / "mail").string() + "/%n\n";
            // Without root, the internal and login users are the caller itself, since a non-root
            // process cannot switch to another user.
            if (!root) {
                const std::string self = std::getenv("USER") ? std::getenv("USER") : "nobody";
                config += "default_internal_user = " + self + "\ndefault_login_user = " + self + "\n";
            }
            config += "passdb {\n  driver = passwd-file\n  args = " + (base / "passwd").string() + "\n}\n";
            config += "userdb {\n  driver = static\n  args = uid=" + std::to_string(uid) + " gid=" +
                      std::to_string(gid) + " home=" + (base / "mail").string() + "/%n\n}\n";
            // Only the imaps listener is given the chosen port; the plain imap listener is set to
            // port 0.
            config += "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
                      "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " +
                      std::to_string(m_port) + "\n  }\n}\n";
            m_config = (base / "dovecot.conf").string();
            write_text_file(m_config, config);
            try {
                start();
                return;
            } catch (const std::exception&) {
                stop();  // most likely the port was taken in between: try another
                if (attempt == 4)
                    throw;
            }
        }
    } catch (...) {
        // A throwing constructor never reaches the destructor, so the folder is removed here
        // before rethrowing.
        QDir(q(m_folder)).removeRecursively();
        throw;
    }
}

void DovecotServer::make_ca(const std::string& key_file, const std::string& certificate_file)
{
    run(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", q(key_file), "-out", q(certificate_file), "-days", "2",
                                    "-subj", "/CN=Quillbox Test CA"});
}

std::string DovecotServer::unrelated_ca_file()
{
    // The same subject as the server's CA: only the signature tells them apart.
    const fs::path base(m_folder);
    make_ca((base / "unrelated-ca.key").string(), (base / "unrelated-ca.pem").string());
    return (base / "unrelated-ca.pem").string();
}

DovecotServer::~DovecotServer()
{
    stop();
    QDir(q(m_folder)).removeRecursively();
}

void DovecotServer::start()
{
    // Readiness is found by polling the port every 20 ms; after 10 seconds this throws with the
    // server log attached.
    run(QStringLiteral("dovecot"), {"-c", q(m_config)}, {}, true);
    QElapsedTimer clock;
    clock.start();
    while (!accepts_connections(m_port)) {
        if (clock.elapsed() > 10000)
            throw std::runtime_error("dovecot does not listen on port " + std::to_string(m_port) + ": " + log());
        QThread::msleep(20);
    }
}

// Gone, or a zombie its new parent has not reaped yet.
static bool process_ended(pid_t pid)
{
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    // /proc/PID/stat reads "PID (name) STATE ...", and the name may hold ')', so the state letter
    // is taken two places after the last ')': in "42 (dovecot) Z 1" that is the Z.
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

void DovecotServer::stop()
{
    // The master runs in a session of its own with every child in its process group. Its orderly
    // shutdown ("doveadm stop") takes seconds; the folder is thrown away anyway, so the whole group
    // is killed at once.
    const pid_t pid = static_cast<pid_t>(std::atoi(read_text_file(fs::path(m_folder) / "run" / "master.pid").c_str()));
    // A pid of 0 or 1 would make kill(-pid) reach the caller's own group or every process, and a
    // pid now held by some other program is left alone.
    if (pid <= 1 || read_text_file("/proc/" + std::to_string(pid) + "/cmdline").find("dovecot") == std::string::npos)
        return;
    ::kill(-pid, SIGKILL);
    QElapsedTimer clock;
    clock.start();
    // Waits up to 5 seconds for the master to end. The pid file is removed so that a later stop,
    // or a retried start, does not find the old pid.
    while (!process_ended(pid) && clock.elapsed() < 5000)
        QThread::msleep(10);
    fs::remove(fs::path(m_folder) / "run" / "master.pid");
}

std::string DovecotServer::doveadm(const std::vector<std::string>& arguments, const std::string& input_file)
{
    // Each doveadm call gets the instance's config, so it works on this server's users and
    // maildirs.
    QStringList list{"-c", q(m_config)};
    for (const std::string& argument : arguments)
        list << q(argument);
    return run(QStringLiteral("doveadm"), list, input_file);
}

void DovecotServer::create_folder(const std::string& folder)
{
    doveadm({"mailbox", "create", "-u", user(), folder});
}

void DovecotServer::add_message(const std::string& message, const std::string& folder)
{
    // Straight into the folder's maildir, far quicker than a doveadm run per message. The names begin
    // with rising time stamps, which is the order dovecot numbers new files in.
    const fs::path mailbox = fs::path(m_folder) / "mail" / "tester" / (folder == "INBOX" ? std::string() : "." + folder);
    for (const char* sub : {"", "cur", "new", "tmp"}) {
        const fs::path dir = mailbox / sub;
        // When running as root, only folders that were newly made are handed to the mail user, so
        // existing ones are not chowned again.
        if (fs::create_directories(dir) && ::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) != 0)
            throw std::runtime_error("cannot hand " + dir.string() + " to the mail user");
    }
    ++m_messages;
    // The first message gets "1700000001.M1P1.quillbox" and the second gets
    // "1700000002.M2P1.quillbox".
    const std::string name = std::to_string(1700000000 + m_messages) + ".M" + std::to_string(m_messages) + "P1.quillbox";
    // The message is written under tmp and then renamed into new, so the server never sees a
    // partly written message.
    write_text_file(mailbox / "tmp" / name, message);
    fs::rename(mailbox / "tmp" / name, mailbox / "new" / name);
}

void DovecotServer::add_flag(int sequence, const std::string& flag, const std::string& folder)
{
    doveadm({"flags", "add", "-u", user(), flag, "mailbox", folder, std::to_string(sequence)});
}

void DovecotServer::expunge(int sequence, const std::string& folder)
{
    doveadm({"expunge", "-u", user(), "mailbox", folder, std::to_string(sequence)});
}

std::vector<std::string> DovecotServer::flags(const std::string& folder)
{
    std::vector<std::string> result;
    const std::string output = doveadm({"fetch", "-u", user(), "flags", "mailbox", folder});
    size_t at = 0;
    // Each "flags:" line in doveadm's fetch output gives one entry with leading spaces dropped:
    // "flags: \Seen" gives "\Seen", and a message with no flags gives an empty string.
    while ((at = output.find("flags:", at)) != std::string::npos) {
        at += 6;
        const size_t end = output.find('\n', at);
        std::string value = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t start = value.find_first_not_of(' ');
        result.push_back(start == std::string::npos ? std::string() : value.substr(start));
    }
    return result;
}

bool DovecotServer::folder_exists(const std::string& folder)
{
    const std::string output = doveadm({"mailbox", "list", "-u", user()});
    size_t at = 0;
    while (at < output.size()) {
        const size_t end = output.find('\n', at);
        // Each line of the mailbox list is compared whole, so a folder matches only by its exact
        // name and never as a prefix.
        if (output.substr(at, end == std::string::npos ? std::string::npos : end - at) == folder)
            return true;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

std::string DovecotServer::log() const
{
    return read_text_file(fs::path(m_folder) / "dovecot.log");
}
