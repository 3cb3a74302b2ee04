/*
 * Tests two path helpers. local_time_text must give an ISO local time with either six fraction
 * digits or none, and those digits must be real microseconds. private_temp_folder must settle on
 * one per-user folder under TMPDIR that only its owner can use. When the expected per-user name is
 * already taken by another user's folder, a link or a plain file, the helper makes a fresh private
 * folder beside it and leaves the taken entry unchanged. When the name is an existing open folder
 * of its own, the helper tightens it to 0700.
 */
#include "store/paths.h"
#include "tests/support/captured_output.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

TEST(LocalTimeText, IsIsoWithSixFractionDigitsOrNone)
{
    // Six fraction digits or no fraction at all; a three-digit fraction fails the match.
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
    for (int i = 0; i < 50; ++i) {
        const std::string text = local_time_text();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
    }
}

TEST(LocalTimeText, CarriesTheClocksMicrosecondsNotMillisecondsTimesAThousand)
{
    // Uploads in one burst must not tie: some of many readings have microseconds of their own.
    bool finer_than_milliseconds = false;
    for (int i = 0; i < 200 && !finer_than_milliseconds; ++i) {
        const std::string text = local_time_text();
        // A 26-character text has the form YYYY-MM-DDTHH:MM:SS.ffffff. Its last three digits, from
        // index 23, differ from "000" only when the reading is finer than a millisecond. One such
        // reading in up to 200 is enough.
        finer_than_milliseconds = text.size() == 26 && text.substr(23) != "000";
    }
    EXPECT_TRUE(finer_than_milliseconds);
}

// The per-user name in the temp folder, taken before the program ran by something it must not write
// into: the program makes a fresh private folder of its own beside it and leaves the taken one alone.
struct TakenTempName {
    const char* name;
    bool needs_root;  // only root can hand a folder to another user
    // Creates the taken entry at name; elsewhere is an empty folder that the entry may point into.
    void (*take)(const std::filesystem::path& name, const std::filesystem::path& elsewhere);
};
void PrintTo(const TakenTempName& c, std::ostream* out) { *out << c.name; }

class PrivateTempFolder : public ::testing::TestWithParam<TakenTempName> {};

TEST_P(PrivateTempFolder, ATakenNameIsRefusedAndAFreshPrivateFolderServes)
{
    namespace fs = std::filesystem;
    if (GetParam().needs_root && ::geteuid() != 0)
        GTEST_SKIP() << "handing a folder to another user needs root";
    TempFolder temp;
    // Points TMPDIR at a fresh folder for this test alone, so the per-user name is looked for
    // inside it.
    ScopedEnvironment tmpdir("TMPDIR", temp.path().string());
    // The per-user name the helper tries first: a fixed prefix followed by the real user id.
    const fs::path taken = temp / ("quillbox-" + std::to_string(::getuid()));
    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directory(elsewhere);
    GetParam().take(taken, elsewhere);
    if (HasFatalFailure())
        return;
    // lstat does not follow a link, so this records the entry itself, which lets the test show
    // afterwards that it was left alone.
    struct stat before {};
    ASSERT_EQ(::lstat(taken.c_str(), &before), 0);

    const fs::path folder = private_temp_folder();
    EXPECT_NE(folder, taken);
    EXPECT_EQ(folder.parent_path(), temp.path());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    // Masking with 07777 keeps the setuid, setgid and sticky bits too, so the folder must have
    // owner rwx and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(private_temp_folder(), folder) << "every call must agree on one folder";

    struct stat after {};
    ASSERT_EQ(::lstat(taken.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // In the link case the taken name leads here, and nothing may have been written through it.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

INSTANTIATE_TEST_SUITE_P(
    Names, PrivateTempFolder,
    ::testing::Values(
        TakenTempName{"AnotherUsersFolder", true,
                      [](const std::filesystem::path& name, const std::filesystem::path&) {
                          // mkdir's mode is reduced by the umask, hence the chmod that follows,
                          // and chown then gives the folder to a different user and group, which
                          // needs root.
                          ASSERT_EQ(::mkdir(name.c_str(), 0777), 0);
                          ASSERT_EQ(::chmod(name.c_str(), 0777), 0);
                          ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
                      }},
        TakenTempName{"LinkToAFolderOfOurs", false,
                      [](const std::filesystem::path& name, const std::filesystem::path& elsewhere) {
                          std::filesystem::create_directory_symlink(elsewhere, name);
                      }},
        TakenTempName{"PlainFile", false,
                      [](const std::filesystem::path& name, const std::filesystem::path&) {
                          write_text_file(name, "");
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateTempFolderOwn, IsMadePrivateEvenWhenItExistedOpen)
{
    TempFolder temp;
    ScopedEnvironment tmpdir("TMPDIR", temp.path().string());
    const auto own = temp / ("quillbox-" + std::to_string(::getuid()));
    // The test's own per-user name, created world-writable before the helper runs.
    ASSERT_EQ(::mkdir(own.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
    EXPECT_EQ(private_temp_folder(), own);
    // perms::all drops the special bits, and what remains must be exactly owner_all, that is 0700.
    EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}
