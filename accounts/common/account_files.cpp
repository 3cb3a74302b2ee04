#include "accounts/common/account_files.h"

#include "accounts/common/account_time.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace account_files {
namespace {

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
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (ec)
        throw std::runtime_error("cannot look at " + file.string() + ": " + ec.message());
    if (!exists)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw os_error("cannot open", file, errno);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("cannot read " + file.string());
    try {
        return ordered_json::parse(bytes);
    } catch (const ordered_json::parse_error& e) {
        throw std::runtime_error(parse_failure_text(bytes, e.byte));
    }
}

void write_json_file(const fs::path& file, const ordered_json& value)
{
    const std::string text = value.dump(4, ' ', true, ordered_json::error_handler_t::replace);
    TempFile temp(file);
    temp.write_all(text, file);
    temp.move_to(file);
}

std::optional<ordered_json> load_store_file(const fs::path& file, std::string_view error_prefix, LocalTime now,
                                            bool& kept_in_place,
                                            const std::function<void(const ordered_json&)>& check)
{
    kept_in_place = false;
    try {
        std::optional<ordered_json> value = read_json_file(file);
        if (value && check)
            check(*value);
        return value;
    } catch (const std::exception& e) {
        std::cout << error_prefix << e.what() << std::endl;
    }
    if (const auto kept = set_aside(file, now))
        std::cout << "The file that could not be loaded was kept as " << kept->string() << std::endl;
    else
        kept_in_place = true;
    return std::nullopt;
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

}  // namespace account_files
