#pragma once
// A fresh folder under the system's temp folder, removed with everything in it when the object goes.
#include <QTemporaryDir>
#include <filesystem>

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

// Writes `text` into `file`, creating its folders.
void write_text_file(const std::filesystem::path& file, const std::string& text);
std::string read_text_file(const std::filesystem::path& file);
