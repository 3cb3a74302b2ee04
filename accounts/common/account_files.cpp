#include "accounts/common/account_files.h"

#include "accounts/common/account_time.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace account_files {
namespace {

// Far above any real account file (100,000 accounts take some 45 MB), far below what would exhaust memory.
constexpr std::uint64_t MAX_FILE_BYTES = 128ull << 20;

// How long a change waits for another process's change to finish before it gives up.
constexpr std::chrono::seconds LOCK_PATIENCE{10};

// Its address lies inside the library that this file is compiled into.
const char g_library_anchor = 0;

std::runtime_error os_error(const std::string& what, const fs::path& file, int err)
{
    return std::runtime_error(what + " " + file.string() + ": " + std::strerror(err));
}

// Where the parser stopped, as line and column; the parser's own text would quote the file.
std::string parse_failure_text(const std::string& bytes, std::size_t byte_position)
{
    const std::size_t end = std::min(byte_position == 0 ? 0 : byte_position - 1, bytes.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < end; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Builds the document from the parser's events. The library's own builder looks up every key of an
// ordered object among the keys before it, which makes an account file of n accounts cost n² steps;
// here a large object gets a hash index while it is read. A repeated key keeps its first place and
// takes the last value, as the library's builder does.
class OrderedBuilder {
public:
    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(ordered_json::number_integer_t value) { return put(value); }
    bool number_unsigned(ordered_json::number_unsigned_t value) { return put(value); }
    bool number_float(ordered_json::number_float_t value, const std::string&) { return put(value); }
    bool string(std::string& value) { return put(std::move(value)); }
    bool binary(ordered_json::binary_t& value) { return put(ordered_json::binary(value)); }
    bool start_object(std::size_t) { return open(ordered_json::object()); }
    bool key(std::string& name)
    {
        m_stack.back().key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(ordered_json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const ordered_json::exception&)
    {
        m_error_position = position;
        return false;
    }

    ordered_json& result() { return m_root; }
    std::size_t error_position() const { return m_error_position; }

private:
    static constexpr std::size_t INDEX_FROM = 16;  // below this many keys a scan is quicker than a hash

    struct Level {
        ordered_json value;
        std::string key;
        std::unordered_map<std::string, std::size_t> index;
    };

    bool open(ordered_json value)
    {
        m_stack.push_back({std::move(value), {}, {}});
        return true;
    }
    bool close()
    {
        ordered_json done = std::move(m_stack.back().value);
        m_stack.pop_back();
        return put(std::move(done));
    }
    bool put(ordered_json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return true;
        }
        Level& level = m_stack.back();
        if (level.value.is_array()) {
            level.value.get_ref<ordered_json::array_t&>().push_back(std::move(value));
            return true;
        }
        auto& members = level.value.get_ref<ordered_json::object_t&>();
        std::optional<std::size_t> at;
        if (members.size() < INDEX_FROM) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if ((members.begin() + static_cast<std::ptrdiff_t>(i))->first == level.key)
                    at = i;
        } else {
            if (level.index.empty())
                for (std::size_t i = 0; i < members.size(); ++i)
                    level.index.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
            if (const auto it = level.index.find(level.key); it != level.index.end())
                at = it->second;
            else
                level.index.emplace(level.key, members.size());
        }
        if (at)
            (members.begin() + static_cast<std::ptrdiff_t>(*at))->second = std::move(value);
        else
            members.emplace_back(std::move(level.key), std::move(value));
        return true;
    }

    std::vector<Level> m_stack;
    ordered_json m_root;
    std::size_t m_error_position = 0;
};

// The bytes of a regular file of at most MAX_FILE_BYTES; none when it does not exist. Opened without
// blocking, so a pipe without a writer is refused instead of waited for.
std::optional<std::string> read_regular_file(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw os_error("cannot open", file, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw os_error("cannot look at", file, errno);
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error(file.string() + " is not a regular file");
    const std::string too_large = file.string() + " is larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB";
    if (static_cast<std::uint64_t>(st.st_size) > MAX_FILE_BYTES)
        throw std::runtime_error(too_large);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > MAX_FILE_BYTES)
                throw std::runtime_error(too_large);
            bytes.resize(bytes.size() * 2);
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw os_error("cannot read", file, errno);
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// A temporary file beside the target; removed unless it was moved into place.
class TempFile {
public:
    explicit TempFile(const fs::path& target)
        : m_name((target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string())
    {
        m_fd = ::mkstemp(m_name.data());  // created with mode 0600
        if (m_fd < 0)
            throw os_error("cannot create a temporary file beside", target, errno);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_placed)
            ::unlink(m_name.c_str());
    }

    void write_all(const std::string& bytes, const fs::path& target)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw os_error("cannot write", target, errno);
            done += static_cast<std::size_t>(n);
        }
        // On disk before the rename, so a crash cannot leave an empty file under the final name.
        if (::fsync(m_fd) != 0)
            throw os_error("cannot write", target, errno);
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            throw os_error("cannot write", target, errno);
    }

    void move_to(const fs::path& target)
    {
        if (::rename(m_name.c_str(), target.c_str()) != 0)
            throw os_error("cannot replace", target, errno);
        m_placed = true;
        // The rename itself reaches the disk with the folder's entry.
        const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }

private:
    std::string m_name;
    int m_fd = -1;
    bool m_placed = false;
};

// Renames `file` to "<name>.unreadable-<time>[-n]" without replacing anything; none when it cannot.
std::optional<fs::path> set_aside(const fs::path& file, LocalTime now)
{
    const std::string base = file.string() + ".unreadable-" + account_time::file_stamp(now);
    for (int n = 1; n < 100; ++n) {
        const fs::path target = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

enum class Loaded { yes, missing, failed };

// See load_store_file; `into` is set only when the file was loaded.
Loaded load_into(const fs::path& file, std::string_view error_prefix, LocalTime now, bool& kept_in_place,
                 const JsonCheck& check, ordered_json& into)
{
    kept_in_place = false;
    try {
        std::optional<ordered_json> value = read_json_file(file);
        if (!value)
            return Loaded::missing;
        if (check)
            check(*value);
        into = std::move(*value);
        return Loaded::yes;
    } catch (const std::exception& e) {
        std::cout << error_prefix << e.what() << std::endl;
    }
    if (const auto kept = set_aside(file, now))
        std::cout << "The file that could not be loaded was kept as " << kept->string() << std::endl;
    else
        kept_in_place = true;
    return Loaded::failed;
}

// The exclusive lock of one store file, on a file of its own beside it: the store file itself is
// replaced by every write, so a lock on it would be left behind on the replaced copy.
class FileLock {
public:
    explicit FileLock(const fs::path& file) : m_path(file.string() + ".lock")
    {
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (m_fd < 0)
            throw os_error("cannot open the lock", m_path, errno);
        struct stat st {};
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(m_fd);
            throw std::runtime_error(m_path.string() + " is not a regular file");
        }
        // Polled rather than waited for, so a process that hangs while it holds the lock cannot
        // freeze this one for good.
        const auto deadline = std::chrono::steady_clock::now() + LOCK_PATIENCE;
        auto pause = std::chrono::milliseconds(1);
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
                ::close(m_fd);
                if (err == EWOULDBLOCK)
                    throw std::runtime_error(file.string() + " is being changed by another program");
                throw os_error("cannot lock", m_path, err);
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { ::close(m_fd); }  // closing lets the lock go

private:
    fs::path m_path;
    int m_fd = -1;
};

}  // namespace

fs::path library_folder()
{
    Dl_info info{};
    if (::dladdr(&g_library_anchor, &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("cannot find the account library's own file");
    return fs::weakly_canonical(fs::absolute(info.dli_fname)).parent_path();
}

std::optional<ordered_json> read_json_file(const fs::path& file)
{
    const std::optional<std::string> bytes = read_regular_file(file);
    if (!bytes)
        return std::nullopt;
    OrderedBuilder builder;
    if (!ordered_json::sax_parse(*bytes, &builder))
        throw std::runtime_error(parse_failure_text(*bytes, builder.error_position()));
    return std::move(builder.result());
}

void write_json_file(const fs::path& file, const ordered_json& value)
{
    const std::string text = value.dump(4, ' ', true, ordered_json::error_handler_t::replace);
    TempFile temp(file);
    temp.write_all(text, file);
    temp.move_to(file);
}

std::optional<ordered_json> load_store_file(const fs::path& file, std::string_view error_prefix, LocalTime now,
                                            bool& kept_in_place, const JsonCheck& check)
{
    ordered_json value;
    if (load_into(file, error_prefix, now, kept_in_place, check, value) != Loaded::yes)
        return std::nullopt;
    return value;
}

std::optional<std::string> save_store_file(const fs::path& file, const ordered_json& value, bool kept_in_place)
{
    if (kept_in_place)
        return "the file " + file.string() + " could not be loaded nor moved aside and is kept as it is";
    try {
        write_json_file(file, value);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

SharedJsonFile::SharedJsonFile(fs::path file, std::string load_error_prefix, LocalClock clock, Check check)
    : m_file(std::move(file)),
      m_load_error_prefix(std::move(load_error_prefix)),
      m_clock(std::move(clock)),
      m_check(std::move(check))
{
}

std::optional<std::string> SharedJsonFile::write_locked(const ordered_json& content)
{
    std::optional<std::string> failure = save_store_file(m_file, content, m_kept_in_place);
    if (!failure)
        m_unwritten.clear();
    return failure;
}

std::optional<ordered_json> SharedJsonFile::load()
{
    // Without the lock (a folder this user may not write) the file is still read: a writer replaces it
    // in one step, so a reader sees a whole file either way.
    std::optional<FileLock> lock;
    try {
        lock.emplace(m_file);
    } catch (const std::exception&) {
    }
    return load_store_file(m_file, m_load_error_prefix, m_clock(), m_kept_in_place, m_check);
}

SharedJsonFile::Outcome SharedJsonFile::change(ordered_json& content, const Change& change, const Change& undo)
{
    auto unwritten = [&](bool changed, std::string failure) {
        if (changed) {
            if (undo)
                undo(content);
            else
                m_unwritten.push_back(change);
        }
        return Outcome{changed, std::move(failure)};
    };
    std::optional<FileLock> lock;
    try {
        lock.emplace(m_file);
    } catch (const std::exception& e) {
        return unwritten(change(content), e.what());
    }
    ordered_json fresh;
    if (load_into(m_file, m_load_error_prefix, m_clock(), m_kept_in_place, m_check, fresh) == Loaded::yes) {
        // Changes that failed to be written before go onto the file as it is now; one that no longer
        // applies (the file was edited by hand) is dropped.
        std::erase_if(m_unwritten, [&](const Change& earlier) {
            try {
                earlier(fresh);
                return false;
            } catch (const std::exception&) {
                return true;
            }
        });
        content = std::move(fresh);
    }
    const bool earlier_unwritten = !m_unwritten.empty();
    const bool changed = change(content);
    if (!changed && !earlier_unwritten)
        return {false, std::nullopt};
    if (auto failure = write_locked(content))
        return unwritten(changed, std::move(*failure));
    return {changed, std::nullopt};
}

std::optional<std::string> SharedJsonFile::write(const ordered_json& content)
{
    std::optional<FileLock> lock;
    try {
        lock.emplace(m_file);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return write_locked(content);
}

}  // namespace account_files
