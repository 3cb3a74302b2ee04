#include "store/paths.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> g_program_folder;
std::optional<fs::path> g_appdata_base;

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
    const QDateTime now = QDateTime::currentDateTime();
    // Qt keeps milliseconds only; the microsecond digits are the milliseconds followed by three zeros.
    const int ms = now.time().msec();
    QString text = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (ms != 0)
        text += QLatin1Char('.') + QString::number(ms).rightJustified(3, QLatin1Char('0')) + QStringLiteral("000");
    return text.toStdString();
}

fs::path private_temp_folder()
{
    const fs::path folder = fs::temp_directory_path() / ("quillbox-" + std::to_string(::getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + folder.string());
    struct stat st {};
    // Somebody else's folder (or a link) under that name is not ours to write into.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw std::runtime_error("unsafe temporary folder " + folder.string());
    ::chmod(folder.c_str(), 0700);
    return folder;
}
