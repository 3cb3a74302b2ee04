#pragma once
// Everything the process writes to its error stream (fd 2, so C, C++, Qt and GLib output alike)
// while the object lives, collected in `file`.
#include "tests/support/temp_folder.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

class CapturedStderr {
public:
    explicit CapturedStderr(const std::filesystem::path& file)
        : m_file(file), m_saved(dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    std::string text()
    {
        restore();
        return read_text_file(m_file);
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    std::filesystem::path m_file;
    int m_saved;
};
