#include "store/settings_file.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>

TEST(SettingsFile, MissingOrBrokenFileGivesTheFiveDefaultsInOrder)
{
    TempFolder dir;
    const auto expected = R"({"storage_method":"filesystem","storage_directory":"images",)"
                          R"("db_path":"database/documents.db","show_disclaimer":true,"tesseract_cmd":""})";
    EXPECT_EQ(get_settings(dir / "settings.json").dump(), expected);
    write_text_file(dir / "settings.json", "{not json");
    EXPECT_EQ(get_settings(dir / "settings.json").dump(), expected);
}

TEST(SettingsFile, ReadsTheFileAsStoredWithoutMergingDefaults)
{
    TempFolder dir;
    write_text_file(dir / "settings.json", R"({"show_disclaimer": false, "extra": 1})");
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
    tiny.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &tiny);
    EXPECT_THROW(write_json_file_atomically(dir / "settings.json", default_settings()), std::runtime_error);
    setrlimit(RLIMIT_FSIZE, &previous);
    EXPECT_EQ(read_text_file(dir / "settings.json"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
