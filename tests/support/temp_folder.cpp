/*
 * Test file helpers: a QTemporaryDir whose path is cached as a std::filesystem::path, a
 * working-folder switch that its destructor undoes, and binary file reads and writes. They also
 * give a handshake with stub programs: a stub script ends with the stub_done_line, which creates
 * "<log>.done", and wait_for_stub_log polls for that mark before it reads the log.
 */
#include "tests/support/temp_folder.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// m_path reads m_dir in the initializer list, which works because m_dir is declared before it.
TempFolder::TempFolder() : m_path(m_dir.path().toStdString())
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary folder");
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::filesystem::path& folder)
    : m_previous(std::filesystem::current_path())
{
    std::filesystem::current_path(folder);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory()
{
    std::error_code ec;
    // The error-code overload keeps the destructor from throwing when the earlier folder can no
    // longer be entered.
    std::filesystem::current_path(m_previous, ec);
}

namespace {
std::filesystem::path done_mark(const std::filesystem::path& log)
{
    return log.string() + ".done";
}
}  // namespace

std::string stub_done_line(const std::filesystem::path& log)
{
    return ": > '" + done_mark(log).string() + "'\n";
}

std::string wait_for_stub_log(const std::filesystem::path& log, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Checks every 10 ms, so the default 10 s limit allows about 1000 checks before giving up with
    // an empty string.
    while (!std::filesystem::exists(done_mark(log))) {
        if (std::chrono::steady_clock::now() > deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_text_file(log);
}

void write_text_file(const std::filesystem::path& file, const std::string& text)
{
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::string read_text_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
