/*
 * Tests reading and writing the settings file. get_settings returns five defaults in a fixed order
 * when the file is missing or unparsable. Otherwise it returns the file as stored, replacing only
 * text settings of the wrong type with their defaults and printing why. write_json_file_atomically
 * writes ASCII-escaped JSON indented by four spaces and leaves no temporary file behind. It keeps
 * the old file when the write fails and keeps an existing file's mode. It rewrites a link's
 * target, not the link itself, and gives a new file 0666 less the umask.
 */
#include "store/settings_file.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

TEST(SettingsFile, MissingOrBrokenFileGivesTheFiveDefaultsInOrder)
{
    TempFolder dir;
    const auto expected = R"({"storage_method":"filesystem","storage_directory":"images",)"
                          R"("db_path":"database/documents.db","show_disclaimer":true,"tesseract_cmd":""})";
    // dump keeps insertion order, so this also checks the order of the five keys.
    EXPECT_EQ(get_settings(dir / "settings.json").dump(), expected);
    write_text_file(dir / "settings.json", "{not json");
    EXPECT_EQ(get_settings(dir / "settings.json").dump(), expected);
}

TEST(SettingsFile, ReadsTheFileAsStoredWithoutMergingDefaults)
{
    TempFolder dir;
    write_text_file(dir / "settings.json", R"({"show_disclaimer": false, "extra": 1})");
    // Keys stay as stored, the unknown "extra" included, and missing defaults are not added.
    EXPECT_EQ(get_settings(dir / "settings.json").dump(), R"({"show_disclaimer":false,"extra":1})");
}

TEST(SettingsFile, AtomicWriteIsAsciiIndentedAndLeavesNoTemporaryFile)
{
    TempFolder dir;
    nlohmann::ordered_json value;
    value["b"] = "caf\xc3\xa9";
    value["a"] = 1;
    write_json_file_atomically(dir / "sub" / "settings.json", value);
    EXPECT_EQ(read_text_file(dir / "sub" / "settings.json"), "{\n    \"b\": \"caf\\u00e9\",\n    \"a\": 1\n}");
    // One entry in the folder: the temporary file used for the write is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1);
}

TEST(SettingsFile, FailedWriteKeepsThePreviousFile)
{
    TempFolder dir;
    write_text_file(dir / "settings.json", "old");
    // A file size limit makes the write fail part-way, also for root.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit tiny = previous;
    // 16 bytes is shorter than the default settings, so their write must stop part-way.
    tiny.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &tiny);
    EXPECT_THROW(write_json_file_atomically(dir / "settings.json", default_settings()), std::runtime_error);
    // Restored before the checks, so reading the file back and later tests are not limited.
    setrlimit(RLIMIT_FSIZE, &previous);
    EXPECT_EQ(read_text_file(dir / "settings.json"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SettingsFile, TextSettingsOfAnotherTypeCountAsTheirDefaults)
{
    TempFolder dir;
    write_text_file(dir / "settings.json",
                    R"({"db_path": 5, "storage_method": null, "storage_directory": "mine", "tesseract_cmd": [1],)"
                    R"( "show_disclaimer": 0, "extra": {"kept": true}})");
    ::testing::internal::CaptureStdout();
    const auto settings = get_settings(dir / "settings.json");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // db_path (a number), storage_method (null) and the array setting fall back to their defaults
    // in place. show_disclaimer 0 stays, since it is not a text setting, and extra stays
    // unchanged.
    EXPECT_EQ(settings.dump(), R"({"db_path":"database/documents.db","storage_method":"filesystem",)"
                               R"("storage_directory":"mine","tesseract_cmd":"","show_disclaimer":0,)"
                               R"("extra":{"kept":true}})");
    EXPECT_NE(printed.find("Error loading settings: db_path is 5, not a text"), std::string::npos) << printed;
    EXPECT_NE(printed.find("storage_method is null"), std::string::npos) << printed;
}

TEST(SettingsFile, RewriteKeepsTheFilesModeFollowsItsLinkAndHonoursTheUmask)
{
    namespace fs = std::filesystem;
    TempFolder dir;
    const auto file = dir / "settings.json";
    write_text_file(file, "{}");
    // Mode 0640, which the rewrite below must keep.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    write_json_file_atomically(file, default_settings());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A settings file kept elsewhere and linked here: the link stays, its target is rewritten.
    write_text_file(dir / "real" / "mine.json", "{}");
    const auto linked = dir / "linked.json";
    // A relative target, resolved from dir, where real/mine.json lies.
    fs::create_symlink("real/mine.json", linked);
    write_json_file_atomically(linked, default_settings());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(linked)));
    EXPECT_EQ(get_settings(dir / "real" / "mine.json"), default_settings());

    // A new file gets what the user's umask leaves of 0666.
    const mode_t previous = ::umask(027);
    write_json_file_atomically(dir / "new.json", default_settings());
    ::umask(previous);
    EXPECT_EQ(fs::status(dir / "new.json").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // settings.json, the folder real, linked.json and new.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 4);  // no temporary left beside them
}
