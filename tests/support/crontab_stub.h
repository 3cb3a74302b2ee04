#pragma once
// A `crontab` on PATH that keeps its table in a file of the test's own: `-l` prints it (or says
// "no crontab for tester" and fails when there is none), `crontab FILE` installs FILE. Every call's
// arguments go to args.log and its standard input to stdin.log. The machine's crontab is never reached.
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <string>

class CrontabStub {
public:
    // present=false: a PATH on which no crontab can be found.
    explicit CrontabStub(const std::filesystem::path& folder, bool present = true)
        : m_folder(folder), m_old_path(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        std::filesystem::create_directories(m_folder);
        if (present) {
            write_text_file(m_folder / "crontab",
                            "#!/bin/sh\n"
                            "here=\"$(dirname \"$0\")\"\n"
                            "printf '%s\\n' \"$*\" >> \"$here/args.log\"\n"
                            "cat >> \"$here/stdin.log\"\n"
                            "if [ -n \"$CRONTAB_STUB_FAIL\" ]; then echo \"$CRONTAB_STUB_FAIL\" >&2; exit 2; fi\n"
                            "if [ \"$1\" = \"-l\" ]; then\n"
                            "  [ -f \"$here/table\" ] && exec cat \"$here/table\"\n"
                            "  echo 'no crontab for tester' >&2; exit 1\n"
                            "fi\n"
                            "cp \"$1\" \"$here/table\"\n");
            std::filesystem::permissions(m_folder / "crontab", std::filesystem::perms::owner_all);
        }
        // Only the stub's folder and the system's own: no other crontab can be found.
        ::setenv("PATH", (m_folder.string() + ":/usr/bin:/bin").c_str(), 1);
        if (!present)
            ::setenv("PATH", m_folder.c_str(), 1);
        ::unsetenv("CRONTAB_STUB_FAIL");
    }
    ~CrontabStub()
    {
        ::setenv("PATH", m_old_path.c_str(), 1);
        ::unsetenv("CRONTAB_STUB_FAIL");
    }
    CrontabStub(const CrontabStub&) = delete;
    CrontabStub& operator=(const CrontabStub&) = delete;

    void set_table(const std::string& table) const { write_text_file(m_folder / "table", table); }
    std::string table() const { return read_text_file(m_folder / "table"); }
    bool has_table() const { return std::filesystem::exists(m_folder / "table"); }
    std::string args() const { return read_text_file(m_folder / "args.log"); }
    std::string stdin_text() const { return read_text_file(m_folder / "stdin.log"); }
    // Every later call fails with this text on its error stream.
    void fail_with(const std::string& message) const { ::setenv("CRONTAB_STUB_FAIL", message.c_str(), 1); }

private:
    std::filesystem::path m_folder;
    std::string m_old_path;
};
