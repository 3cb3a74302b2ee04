/*
 * A GoogleTest listener gives each test a fresh mkdtemp folder as TMPDIR in OnTestStart, after
 * saving the environment and working folder. OnTestEnd goes back to that folder, restores the
 * saved environment and deletes the temp folder, forcing owner permissions on when a plain removal
 * fails. test_run_exit_code turns a passing run with skipped tests into the exit code named by
 * QUILLBOX_SKIPPED_EXIT_CODE.
 */
#include "tests/support/test_isolation.h"

#include <QByteArray>
#include <QtGlobal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// An entry without '=' is dropped; if a name appears twice, emplace keeps the first.
std::map<std::string, std::string> environment()
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

// Only the variables that differ are touched, and through Qt's calls, which hold the lock Qt's own
// threads read the environment under.
void restore_environment(const std::map<std::string, std::string>& saved)
{
    // Unsets names added since the snapshot, then puts back saved names that are now missing or
    // changed. TMPDIR, which OnTestStart set after the snapshot, thereby returns to its earlier
    // value or is unset.
    for (const auto& [name, value] : environment())
        if (!saved.contains(name))
            qunsetenv(name.c_str());
    const auto now = environment();
    for (const auto& [name, value] : saved)
        if (const auto it = now.find(name); it == now.end() || it->second != value)
            qputenv(name.c_str(), QByteArray::fromStdString(value));
}

void remove_folder(const fs::path& folder)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec)
        return;
    // A test that made a folder read-only and failed before undoing it.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The walk covers only the folder's contents, so the top folder gets its owner rights here
    // before the second removal.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(folder, ec);
    // Only reported, not thrown, so the run goes on.
    if (ec)
        std::cerr << "cannot remove the test's temp folder " << folder << ": " << ec.message() << std::endl;
}

class TestIsolation final : public ::testing::EmptyTestEventListener {
public:
    // Runs before the fixture is built, so its members' temp folders land in the new TMPDIR.
    void OnTestStart(const ::testing::TestInfo&) override
    {
        m_environment = environment();
        std::error_code ec;
        m_working_folder = fs::current_path(ec);
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; mkdtemp replaces XXXXXX in place, so pattern then names
        // the created folder.
        std::string pattern = (fs::path(base && *base ? base : "/tmp") / "test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "cannot create a temp folder for the test from " << pattern << std::endl;
            std::abort();
        }
        m_folder = pattern;
        qputenv("TMPDIR", QByteArray::fromStdString(m_folder.string()));
    }

    // Runs after the fixture is gone.
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::error_code ec;
        // Empty only when current_path failed at test start; the working folder is then left as it
        // is.
        if (!m_working_folder.empty())
            fs::current_path(m_working_folder, ec);
        restore_environment(m_environment);
        remove_folder(m_folder);
    }

private:
    std::map<std::string, std::string> m_environment;
    fs::path m_working_folder;
    fs::path m_folder;
};

}  // namespace

void install_test_isolation()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestIsolation);
}

int test_run_exit_code(int gtest_result)
{
    const char* code = std::getenv("QUILLBOX_SKIPPED_EXIT_CODE");
    // Applies only to a passing run with at least one skip; a failing run keeps GoogleTest's
    // result.
    if (gtest_result == 0 && code && *code && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return std::atoi(code);
    return gtest_result;
}
