#pragma once
// A fresh folder under the system's temp folder, removed with everything in it when the object goes.
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <string>

class TempFolder {
public:
    TempFolder();
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return m_path / child; }

private:
    QTemporaryDir m_dir;
    std::filesystem::path m_path;
};

// Runs the test body inside a temp working directory and restores the old one afterwards.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path& folder);
    ~ScopedWorkingDirectory();

private:
    std::filesystem::path m_previous;
};

// A recording stand-in for a program, started detached by the code under test: the shell line that
// marks its log complete (after the last write), and the wait for that mark, bounded by `limit`.
// Returns the log, empty when the mark did not come.
std::string stub_done_line(const std::filesystem::path& log);
std::string wait_for_stub_log(const std::filesystem::path& log, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Writes `text` into `file`, creating its folders.
void write_text_file(const std::filesystem::path& file, const std::string& text);
std::string read_text_file(const std::filesystem::path& file);
