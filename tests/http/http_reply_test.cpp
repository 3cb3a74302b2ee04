#include "tests/support/file_size_limit.h"
#include "tests/support/temp_folder.h"
#include "webserver/http/http_reply.h"
#include "webserver/http/upload_form.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

TEST(HttpReply, ErrorPageEscapesTheMessageAndNamesTheCode)
{
    const std::string page = http::error_page(404, "<script>\"x\"&");
    EXPECT_NE(page.find("<p>Error code: 404</p>"), std::string::npos);
    EXPECT_NE(page.find("Message: &lt;script&gt;&quot;x&quot;&amp;."), std::string::npos);
    EXPECT_NE(page.find("404 - Nothing matches the given URI."), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(HttpReply, DownloadNamesNeverBreakTheHeader)
{
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"Report.pdf", "attachment; filename=\"Report.pdf\""},
        {"a\"b\\c\r\nd", "attachment; filename=\"abcd\""},
        {"Grüße.txt", "attachment; filename=\"Gr__e.txt\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::content_disposition(c.name), c.value) << c.name;
}

TEST(HttpReply, MimeTypeByExtensionOnly)
{
    EXPECT_EQ(http::mime_type_of("a.pdf"), "application/pdf");
    EXPECT_EQ(http::mime_type_of("photo.JPG"), "image/jpeg");
    EXPECT_EQ(http::mime_type_of("noextension"), "application/octet-stream");
}

TEST(UploadFormWriter, FilePartsGoToPrivateFilesThatGoWithTheWriter)
{
    TempFolder dir;
    fs::path file;
    {
        http::UploadFormWriter writer(dir.path());
        ASSERT_TRUE(writer.begin_part("name", ""));
        ASSERT_TRUE(writer.append("Invoice", 7));
        ASSERT_TRUE(writer.begin_part("file", "scan.png"));
        ASSERT_TRUE(writer.append("PNG", 3));
        ASSERT_TRUE(writer.append("DATA", 4));
        const auto form = writer.finish(true);
        ASSERT_TRUE(form);
        EXPECT_EQ(form->parts.find("name")->second.value, "Invoice");
        const http::UploadPart& part = form->parts.find("file")->second;
        EXPECT_EQ(part.filename.value_or(""), "scan.png");
        file = part.file;
        EXPECT_EQ(read_text_file(file), "PNGDATA");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST(UploadFormWriter, AnUnfinishedBodyGivesNoForm)
{
    TempFolder dir;
    http::UploadFormWriter writer(dir.path());
    ASSERT_TRUE(writer.begin_part("file", "x.bin"));
    EXPECT_FALSE(writer.finish(false));
    http::UploadFormWriter nowhere(dir / "missing-folder");
    EXPECT_FALSE(nowhere.begin_part("file", "x.bin"));
    EXPECT_FALSE(nowhere.finish(true));
}

TEST(KeepUploadFile, ReplaceOrExclusiveOnOneFileSystemAndAcrossTwo)
{
    TempFolder dir;
    fs::create_directories(dir / "other");
    // A second file system where mounting is allowed (root): a move there is a copy.
    SmallDisk other_disk(dir / "other", 1 << 20);
    for (const bool across : {false, true}) {
        if (across && !other_disk.mounted())
            continue;
        const fs::path target_folder = across ? dir / "other" : dir / "same";
        fs::create_directories(target_folder);
        const std::string label = across ? "across" : "same";
        const fs::path part = dir / ("part-" + label);

        write_text_file(part, "new");
        write_text_file(target_folder / "taken.jpg", "old");
        EXPECT_FALSE(http::keep_upload_file(part, target_folder / "taken.jpg", http::KeepMode::exclusive)) << label;
        EXPECT_EQ(read_text_file(target_folder / "taken.jpg"), "old") << label;
        EXPECT_TRUE(fs::exists(part)) << label;

        EXPECT_TRUE(http::keep_upload_file(part, target_folder / "free.jpg", http::KeepMode::exclusive)) << label;
        EXPECT_EQ(read_text_file(target_folder / "free.jpg"), "new") << label;

        write_text_file(part, "newer");
        EXPECT_TRUE(http::keep_upload_file(part, target_folder / "taken.jpg", http::KeepMode::replace)) << label;
        EXPECT_EQ(read_text_file(target_folder / "taken.jpg"), "newer") << label;
        EXPECT_FALSE(fs::exists(part)) << label;
        // Only the kept files: no staged copy is left beside them.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target_folder))
            ++files;
        EXPECT_EQ(files, 2u) << label;
    }
}

TEST(KeepUploadFile, AFullDiskLeavesNoPartialFile)
{
    TempFolder dir;
    fs::create_directories(dir / "small");
    SmallDisk disk(dir / "small", 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "mounting is not allowed here";
    write_text_file(dir / "part", std::string(256 * 1024, 'x'));
    for (const http::KeepMode mode : {http::KeepMode::exclusive, http::KeepMode::replace}) {
        write_text_file(dir / "small" / "photo.jpg", "old");
        const fs::path target = dir / "small" / (mode == http::KeepMode::exclusive ? "fresh.jpg" : "photo.jpg");
        EXPECT_THROW((void)http::keep_upload_file(dir / "part", target, mode), std::system_error);
        EXPECT_EQ(read_text_file(dir / "small" / "photo.jpg"), "old");
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "small"))
            ++files;
        EXPECT_EQ(files, 1u);
        EXPECT_TRUE(fs::exists(dir / "part"));
    }
}
