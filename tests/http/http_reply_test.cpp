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

// The reasons reach error answers ("Error serving file: ..."): none names a path of the machine.
TEST(HttpReply, AFileThatCannotBeSentFailsWithoutNamingItsPath)
{
    TempFolder dir;
    fs::create_directories(dir / "folder");
    const struct {
        const char* label;
        fs::path file;
    } cases[] = {
        {"missing", dir / "missing.pdf"},
        {"a folder", dir / "folder"},
        {"a name too long", dir / std::string(300, 'n')},
    };
    for (const auto& c : cases) {
        try {
            (void)http::file_reply(c.file, "application/pdf");
            ADD_FAILURE() << c.label << ": served";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).find(dir.path().string()), std::string::npos) << c.label << ": " << e.what();
            EXPECT_FALSE(std::string(e.what()).empty()) << c.label;
        }
    }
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

