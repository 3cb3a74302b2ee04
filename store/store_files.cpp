#include "store/store_files.h"

#include "store/paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace store_files {
namespace {

// "what file: reason", with the reason also as the error's code, so an answer to a client can give the
// reason without naming the file.
std::system_error os_error(const std::string& what, const fs::path& file, int err)
{
    return std::system_error(err, std::generic_category(), what + " " + file.string());
}

void write_all(int fd, const char* data, std::size_t size, const std::string& temp_name)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw os_error("cannot write", temp_name, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// A hidden temporary file beside `target`, removed again unless commit() moved it into place.
class TempBeside {
public:
    explicit TempBeside(const fs::path& target) : m_target(target)
    {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        m_name = (folder / (temporary_name_prefix(target.filename().string()) + "XXXXXX")).string();
        m_fd = ::mkstemp(m_name.data());
        if (m_fd < 0)
            throw os_error("cannot create a temporary file beside", target, errno);
    }
    ~TempBeside()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_placed)
            ::unlink(m_name.c_str());
    }
    TempBeside(const TempBeside&) = delete;
    TempBeside& operator=(const TempBeside&) = delete;

    int fd() const { return m_fd; }
    const std::string& name() const { return m_name; }

    // Applies mode and times, puts the bytes on disk, then moves the file into place: rename() when
    // replacing, link() otherwise (link fails with EEXIST, never overwrites).
    void commit(bool replace, mode_t mode, const struct stat* times)
    {
        ::fchmod(m_fd, mode);
        if (times) {
            const struct timespec ts[2] = {times->st_atim, times->st_mtim};
            ::futimens(m_fd, ts);
        }
        // On disk before the rename, so a crash cannot leave an empty file under the final name.
        if (::fsync(m_fd) != 0)
            throw os_error("cannot write", m_target, errno);
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            throw os_error("cannot write", m_target, errno);
        if (replace) {
            if (::rename(m_name.c_str(), m_target.c_str()) != 0)
                throw os_error("cannot move into place", m_target, errno);
            m_placed = true;
            return;
        }
        if (::link(m_name.c_str(), m_target.c_str()) == 0)
            return;  // the destructor removes the temporary name
        int err = errno;
        // File systems without hard links: the kernel's no-replace rename gives the same guarantee.
        if (err != EEXIST &&
            ::renameat2(AT_FDCWD, m_name.c_str(), AT_FDCWD, m_target.c_str(), RENAME_NOREPLACE) == 0) {
            m_placed = true;
            return;
        }
        if (err != EEXIST)
            err = errno;
        if (err == EEXIST)
            throw FileExists(os_error("a file already exists at", m_target, err).what());
        throw os_error("cannot create", m_target, err);
    }

private:
    fs::path m_target;
    std::string m_name;
    int m_fd = -1;
    bool m_placed = false;
};

// Streamed in chunks: a copy of a large file never sits in memory whole.
void stream_into(TempBeside& temp, const ChunkReader& read_chunk)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const std::size_t n = read_chunk(buffer.data(), buffer.size());
        if (n == 0)
            return;
        write_all(temp.fd(), buffer.data(), n, temp.name());
    }
}

void place(const fs::path& target, const std::string& bytes, bool replace, mode_t mode = 0644)
{
    TempBeside temp(target);
    write_all(temp.fd(), bytes.data(), bytes.size(), temp.name());
    temp.commit(replace, mode, nullptr);
}

// The writer's process id when `name` follows the temporary pattern.
std::optional<pid_t> temporary_writer(const std::string& name)
{
    constexpr std::size_t kRandom = 6;
    if (name.size() < 1 + 1 + 1 + 1 + 1 + kRandom || name.front() != '.')
        return std::nullopt;
    const std::size_t last_dot = name.size() - kRandom - 1;
    if (name[last_dot] != '.')
        return std::nullopt;
    for (std::size_t i = last_dot + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return std::nullopt;
    const std::size_t pid_dot = name.rfind('.', last_dot - 1);
    if (pid_dot == std::string::npos || pid_dot < 2 || pid_dot + 1 == last_dot || last_dot - pid_dot > 11)
        return std::nullopt;
    long long pid = 0;
    for (std::size_t i = pid_dot + 1; i < last_dot; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return std::nullopt;
        pid = pid * 10 + (name[i] - '0');
    }
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool process_runs(pid_t pid)
{
    // EPERM: it runs, as somebody else.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    // A killed writer whose parent has not collected it yet still answers kill(), but writes nothing
    // any more: a zombie (Z) or a dead entry (X) counts as gone. The state follows the last ')' of the
    // command name, which may itself hold spaces and parentheses.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return true;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace

std::string temporary_name_prefix(const std::string& name)
{
    return "." + name + "." + std::to_string(::getpid()) + ".";
}

std::vector<fs::path> remove_abandoned_temporaries(const fs::path& folder)
{
    std::vector<fs::path> removed;
    std::error_code ec;
    const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto writer = temporary_writer(it->path().filename().string());
        std::error_code entry_error;
        if (!writer || !it->is_regular_file(entry_error))
            continue;
        const auto written = it->last_write_time(entry_error);
        if (entry_error || (process_runs(*writer) && written > day_ago))
            continue;
        if (fs::remove(it->path(), entry_error))
            removed.push_back(it->path());
    }
    return removed;
}

std::string read_file_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("cannot read " + file.string());
    return bytes;
}

void place_bytes(const fs::path& target, const std::string& bytes, bool replace)
{
    place(target, bytes, replace);
}

namespace {

// The process's umask without changing it (umask() itself sets while it reads, a race for threads).
mode_t current_umask()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

// The file a chain of symbolic links ends at (a dangling link's target included).
fs::path link_target(fs::path file)
{
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(file, ec)))
            return file;
        const fs::path next = fs::read_symlink(file, ec);
        if (ec)
            throw os_error("cannot read the link", file, ec.value());
        file = next.is_absolute() ? next : file.parent_path() / next;
    }
    throw os_error("cannot follow", file, ELOOP);
}

}  // namespace

FileReader::FileReader(const fs::path& file) : m_path(file)
{
    m_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        throw os_error("cannot read", file, errno);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        const int err = errno;
        ::close(m_fd);
        throw os_error("cannot read", file, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(m_fd);
        throw std::runtime_error("not a file: " + file.string());
    }
    m_size = static_cast<std::uint64_t>(st.st_size);
}

FileReader::~FileReader()
{
    ::close(m_fd);
}

std::size_t FileReader::read(char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw os_error("cannot read", m_path, errno);
    }
}

std::uint64_t FileReader::size() const
{
    return m_size;
}

namespace {

void copy_open_file(FileReader& in, const fs::path& target, bool replace, std::optional<mode_t> mode)
{
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0)
        throw os_error("cannot read", in.path(), errno);
    TempBeside temp(target);
    stream_into(temp, [&](char* buffer, std::size_t size) { return in.read(buffer, size); });
    temp.commit(replace, mode.value_or(st.st_mode & 07777), &st);
}

}  // namespace

void rewrite_user_file(const fs::path& file, const std::string& bytes)
{
    const fs::path target = link_target(file);
    struct stat st {};
    const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~current_umask());
    place(target, bytes, /*replace=*/true, mode);
}

void place_copy(const fs::path& source, const fs::path& target, bool replace)
{
    FileReader in(source);
    copy_open_file(in, target, replace, std::nullopt);
}

void place_handed_over(const fs::path& source, const fs::path& target, bool replace, mode_t mode)
{
    FileReader in(source);
    // The inode becomes the stored file: its mode first, and its bytes on disk before any name of the
    // storage folder points at it, so a crash cannot leave an empty file under the final name.
    if (::fchmod(in.fd(), mode) != 0 || ::fsync(in.fd()) != 0)
        throw os_error("cannot write", source, errno);
    if (replace) {
        if (::rename(source.c_str(), target.c_str()) == 0)
            return;
    } else {
        if (::link(source.c_str(), target.c_str()) == 0)
            return;
        if (errno == EEXIST)
            throw FileExists(os_error("a file already exists at", target, errno).what());
    }
    // Another file system, or one without hard links: copy.
    if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK)
        throw os_error(replace ? "cannot move into place" : "cannot create", target, errno);
    copy_open_file(in, target, replace, mode);
}

void place_stream(const fs::path& target, const ChunkReader& read_chunk, bool replace, std::optional<std::time_t> mtime)
{
    TempBeside temp(target);
    stream_into(temp, read_chunk);
    struct stat times {};
    if (mtime) {
        times.st_atim.tv_sec = *mtime;
        times.st_mtim.tv_sec = *mtime;
    }
    temp.commit(replace, 0644, mtime ? &times : nullptr);
}

void place_private_bytes(const fs::path& target, const std::string& bytes)
{
    place(target, bytes, /*replace=*/true, 0600);
}

bool lies_within(const fs::path& inner, const fs::path& outer, bool or_same)
{
    // Empty components (a trailing separator) say nothing about where a path lies.
    const auto parts = [](const fs::path& path) {
        std::vector<fs::path> kept;
        for (const fs::path& part : path)
            if (!part.empty())
                kept.push_back(part);
        return kept;
    };
    const std::vector<fs::path> in = parts(inner);
    const std::vector<fs::path> out = parts(outer);
    if (in.size() < out.size() || (!or_same && in.size() == out.size()))
        return false;
    return std::equal(out.begin(), out.end(), in.begin());
}

std::string file_extension(const std::string& file_path)
{
    const std::size_t slash = file_path.find_last_of('/');
    const std::string component = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
    const std::size_t first = component.find_first_not_of('.');
    if (first == std::string::npos)
        return {};
    const std::size_t dot = component.rfind('.');
    if (dot == std::string::npos || dot < first)
        return {};
    return component.substr(dot);
}

}  // namespace store_files
