#pragma once
// Test helpers for the account libraries: a throw-away folder, a clock the test moves, a scripted
// stand-in for the verification service on loopback, and file readers.
#include "accounts/account_types.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace account_tests {

class TempFolder {
public:
    TempFolder()
    {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::string pattern = (base / "accounts-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temp folder");
        m_path = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return m_path / child; }

private:
    std::filesystem::path m_path;
};

inline LocalTime local_time(int year, unsigned month, unsigned day, int hours, int minutes, int seconds,
                            int micros = 0)
{
    namespace chr = std::chrono;
    return LocalTime{chr::local_days{chr::year{year} / chr::month{month} / chr::day{day}}} + chr::hours{hours} +
           chr::minutes{minutes} + chr::seconds{seconds} + chr::microseconds{micros};
}

// A clock that stands still until the test moves it.
class TestClock {
public:
    explicit TestClock(LocalTime start) : m_now(std::make_shared<LocalTime>(start)) {}
    LocalClock clock() const
    {
        return [now = m_now] { return *now; };
    }
    void set(LocalTime time) { *m_now = time; }

private:
    std::shared_ptr<LocalTime> m_now;
};

inline EnvironmentLookup environment(std::map<std::string, std::string> variables)
{
    return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        const auto it = variables.find(name);
        return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

inline std::string read_bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + file.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::filesystem::perms permissions(const std::filesystem::path& file)
{
    return std::filesystem::status(file).permissions() & std::filesystem::perms::mask;
}

// Files in `folder` whose names start with `prefix`.
inline std::vector<std::filesystem::path> files_starting_with(const std::filesystem::path& folder,
                                                              const std::string& prefix)
{
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path());
    return found;
}

// Runs `work` in `count` child processes at once (released together), each given its number; true when
// every child returned true.
inline bool run_in_processes(int count, const std::function<bool(int)>& work)
{
    int gate[2];
    if (::pipe(gate) != 0)
        return false;
    std::vector<pid_t> children;
    for (int n = 0; n < count; ++n) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(gate[1]);
            char go = 0;
            const bool released = ::read(gate[0], &go, 1) == 0;  // end of file: every child is ready
            bool ok = false;
            try {
                ok = released && work(n);
            } catch (...) {
            }
            std::fflush(nullptr);
            ::_exit(ok ? 0 : 1);
        }
        if (child < 0)
            break;
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    bool all_ok = static_cast<int>(children.size()) == count;
    for (const pid_t child : children) {
        int status = 0;
        all_ok = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all_ok;
    }
    return all_ok;
}

// What can stand where a store expects its JSON file: each must be refused at once, not read.
struct NotAFile {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
};

inline std::vector<NotAFile> things_that_are_not_files()
{
    return {
        {"a named pipe without a writer",
         [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to an endless device",
         [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); }},
        {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directories(at / "inner"); }},
        {"a file past the size limit",
         [](const std::filesystem::path& at) {
             write_bytes(at, "{}");
             std::filesystem::resize_file(at, 129ull << 20);  // sparse: no disk space taken
         }},
    };
}

// Runs `build` (a store's construction) and waits at most 10 s; when it is still waiting on a pipe by
// then, the pipe at `fifo` gets a writer so the thread can end, and false is returned.
inline bool finishes_promptly(const std::function<void()>& build, const std::filesystem::path& fifo)
{
    std::future<void> done = std::async(std::launch::async, build);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        done.get();
        return true;
    }
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        ::close(fd);
    done.wait();
    return false;
}

// The verification service's stand-in: answers every POST, and every GET, with the scripted status and
// body of its kind and records what it was sent. Listens on a free loopback port for the test's life.
class ScriptedService {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string content_type;
        std::string body;
        std::string target;  // raw, query included
    };

    ScriptedService()
    {
        // Not httplib's default SO_REUSEPORT, which would let two servers share the port.
        m_server.set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        m_server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({request.method, request.path, request.get_header_value("Content-Type"), request.body,
                                  request.target});
            response.status = m_status;
            response.set_content(m_body, "application/json");
        });
        m_server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({request.method, request.path, "", "", request.target});
            response.status = m_get_status;
            response.set_content(m_get_body, "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("cannot bind the scripted service");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;
    ~ScriptedService()
    {
        m_server.stop();
        m_thread.join();
    }

    void answer(int status, std::string body)
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
    }
    void answer_get(int status, std::string body)
    {
        std::lock_guard lock(m_mutex);
        m_get_status = status;
        m_get_body = std::move(body);
    }
    std::string base_address() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/api"; }
    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    int m_status = 200;
    std::string m_body = "{}";
    int m_get_status = 200;
    std::string m_get_body = "{}";
    std::vector<Request> m_requests;
};

// An address on loopback where nothing listens: connections to it are refused.
inline std::string refusing_base_address()
{
    // A port the system just handed out and took back: nothing listens there.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot find a free port");
    ::close(sock);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api";
}

}  // namespace account_tests
