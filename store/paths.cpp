#include "store/paths.h"

#include <QDir>
#include <QStandardPaths>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> g_program_folder;
std::optional<fs::path> g_appdata_base;

// A real folder (not a link) of this user.
bool owned_folder(const fs::path& folder)
{
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

std::string env_text(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

fs::path home_folder()
{
    const std::string home = env_text("HOME");
    return home.empty() ? fs::path(QDir::homePath().toStdString()) : fs::path(home);
}
}  // namespace

fs::path program_folder()
{
    if (g_program_folder)
        return *g_program_folder;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    g_program_folder = ec ? fs::current_path() : exe.parent_path();
    return *g_program_folder;
}

void set_program_folder(const fs::path& folder)
{
    g_program_folder = folder;
}

fs::path appdata_base()
{
    if (g_appdata_base)
        return *g_appdata_base;
#ifdef _WIN32
    const std::string local = env_text("LOCALAPPDATA");
    g_appdata_base = (local.empty() ? home_folder() : fs::path(local)) / "Quillbox";
    std::error_code ec;
    fs::create_directories(*g_appdata_base, ec);
#else
    g_appdata_base = home_folder() / ".quillbox";
#endif
    return *g_appdata_base;
}

void set_appdata_base(const fs::path& folder)
{
    g_appdata_base = folder;
}

std::string local_time_text()
{
    // The system clock's own microseconds: Qt's clock keeps milliseconds only, and uploads in one
    // millisecond must still sort by their creation time.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    if (micros != 0)
        length += static_cast<std::size_t>(std::snprintf(text + length, sizeof text - length, ".%06lld",
                                                         static_cast<long long>(micros)));
    return std::string(text, length);
}

fs::path private_temp_folder()
{
    const fs::path base = fs::temp_directory_path();
    const std::string name = "quillbox-" + std::to_string(::getuid());
    const fs::path folder = base / name;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + folder.string());
    if (owned_folder(folder)) {
        ::chmod(folder.c_str(), 0700);
        return folder;
    }
    // Somebody else's folder (or a link) under that name is not ours to write into, and whoever made
    // it may remove it again: a fresh folder of our own instead, the same one for the rest of the run.
    static std::mutex mutex;
    static std::map<fs::path, fs::path> replacements;
    const std::lock_guard lock(mutex);
    if (const auto it = replacements.find(base); it != replacements.end() && owned_folder(it->second))
        return it->second;
    std::string pattern = (base / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("unsafe temporary folder " + folder.string() + ", and cannot create another");
    std::cerr << "Unsafe temporary folder " << folder.string() << " (not a folder of this user): using " << pattern
              << std::endl;
    replacements[base] = pattern;
    return pattern;
}
