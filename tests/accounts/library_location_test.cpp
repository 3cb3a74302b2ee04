// The libraries find their `data` folder (and the verifier its settings file) beside themselves: a copy
// of this test binary and the two libraries in a fresh folder, run from another working directory.
#include "accounts/rosterbook/rosterbook.h"
#include "accounts/tokenwell/tokenwell.h"
#include "account_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace account_tests;

namespace {

constexpr const char* REPORT_VARIABLE = "ACCOUNTS_TEST_FOLDER_REPORT";

// Runs only inside the copy started below; writes the folders that default construction chose.
TEST(LibraryLocationChild, ReportDefaultFolders)
{
    const char* report = std::getenv(REPORT_VARIABLE);
    if (report == nullptr)
        GTEST_SKIP() << "only run by LibraryLocation.DataFolderLiesBesideTheLibrary";
    const UserDatabase store;
    ::testing::internal::CaptureStdout();
    const EmailVerifier verifier(false, {{}, {}, environment({}), {}});
    ::testing::internal::GetCapturedStdout();
    std::ofstream(report) << store.data_dir.string() << '\n' << verifier.data_dir.string() << '\n';
}

TEST(LibraryLocation, DataFolderLiesBesideTheLibrary)
{
    TempFolder program;
    TempFolder work;
    // The copy's RUNPATH ($ORIGIN/..) finds the libraries in the folder above its own.
    fs::create_directories(program / "bin");
    fs::copy_file(fs::read_symlink("/proc/self/exe"), program / "bin" / "accounts_tests");
    for (const char* library : {"librosterbook.so", "libtokenwell.so"})
        fs::copy_file(fs::path(QUILLBOX_PROGRAM_DIR) / library, program / library);

    const fs::path report = work / "report.txt";
    const std::string command = "cd '" + work.path().string() + "' && " + REPORT_VARIABLE + "='" + report.string() +
                                "' '" + (program / "bin" / "accounts_tests").string() +
                                "' --gtest_filter=LibraryLocationChild.* >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const fs::path expected = fs::canonical(program.path()) / "data";
    std::ifstream lines(report);
    std::string rosterbook_data, tokenwell_data;
    std::getline(lines, rosterbook_data);
    std::getline(lines, tokenwell_data);
    EXPECT_EQ(fs::path(rosterbook_data), expected);
    EXPECT_EQ(fs::path(tokenwell_data), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_TRUE(fs::exists(program / "email_settings.json")) << "the settings template lies in the program folder";
    EXPECT_FALSE(fs::exists(work / "data"));
    EXPECT_FALSE(fs::exists(program / "bin" / "data"));
}

}  // namespace
