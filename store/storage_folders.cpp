#include "store/storage_folders.h"

#include "store/paths.h"
#include "store/settings_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The window and the web server child both add folders: each holds this while it re-reads and
// rewrites the record. The lock file stays; removing it would let a third writer lock a new one.
class RecordLock {
public:
    explicit RecordLock(const fs::path& file) : m_fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd < 0)
            throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(m_fd);
            throw std::runtime_error("cannot lock " + file.string() + ": " + std::strerror(err));
        }
    }
    ~RecordLock() { ::close(m_fd); }  // closing gives the lock back
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int m_fd;
};

// The record's list; an empty one when there is no record. Throws when the file exists and holds no
// list.
ordered_json read_record(const fs::path& file)
{
    std::error_code ec;
    if (!fs::exists(file, ec))
        return ordered_json::array();
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            throw std::runtime_error("it cannot be opened");
        ordered_json list = ordered_json::parse(in);
        if (!list.is_array())
            throw std::runtime_error("it holds no list");
        return list;
    } catch (const std::exception& e) {
        throw std::runtime_error("the record of storage folders " + file.string() + " cannot be read: " + e.what());
    }
}

// A recorded entry is used as written, never resolved again: a recorded folder replaced by a link
// later must not widen what is trusted. Entries that are no absolute path are passed over.
std::optional<fs::path> recorded_folder(const ordered_json& entry)
{
    if (!entry.is_string())
        return std::nullopt;
    const fs::path folder = fs::path(entry.get<std::string>()).lexically_normal();
    if (!folder.is_absolute())
        return std::nullopt;
    return folder.has_filename() ? folder : folder.parent_path();
}

bool holds(const ordered_json& list, const fs::path& folder)
{
    return std::any_of(list.begin(), list.end(), [&](const ordered_json& entry) { return recorded_folder(entry) == folder; });
}

}  // namespace

fs::path storage_folders_file()
{
    return appdata_base() / "storage_folders.json";
}

fs::path canonical_folder(const fs::path& folder)
{
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec)
        canonical = fs::absolute(folder).lexically_normal();
    // "/a/b/" has an empty last element and would not compare equal to "/a/b".
    return canonical.has_filename() || canonical == canonical.root_path() ? canonical : canonical.parent_path();
}

void record_storage_folder(const fs::path& folder)
{
    const fs::path wanted = canonical_folder(folder);
    const fs::path file = storage_folders_file();
    // The record is only ever replaced whole, so reading it without the lock sees an old or a new list.
    if (holds(read_record(file), wanted))
        return;
    fs::create_directories(file.parent_path());
    const RecordLock lock(fs::path(file.string() + ".lock"));
    ordered_json list = read_record(file);
    if (holds(list, wanted))
        return;
    list.push_back(wanted.string());
    write_json_file_atomically(file, list);
}

std::vector<fs::path> trusted_storage_folders(const fs::path& current)
{
    std::vector<fs::path> folders;
    const auto add = [&](fs::path folder) {
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    };
    add(canonical_folder(current));
    try {
        for (const ordered_json& entry : read_record(storage_folders_file()))
            if (const auto folder = recorded_folder(entry))
                add(*folder);
    } catch (const std::exception& e) {
        std::cout << "Error reading the storage folders: " << e.what() << std::endl;
    }
    add(canonical_folder(appdata_base() / "images"));
    return folders;
}
