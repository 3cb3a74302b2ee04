/*
 * Checks the reply helpers and the upload form writer. The HTML error page escapes its message.
 * Content-Disposition values drop characters that would break the header and are cut to fixed
 * lengths. Errors from file_reply leave out the path. MIME types follow the extension alone.
 * UploadFormWriter keeps file parts in owner-only files that vanish with the writer.
 */
#include "tests/support/temp_folder.h"
#include "http/http_reply.h"
#include "http/upload_form.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

TEST(HttpReply, ErrorPageEscapesTheMessageAndNamesTheCode)
{
    const std::string page = http::error_page(404, "<script>\"x\"&");
    EXPECT_NE(page.find("<p>Error code: 404</p>"), std::string::npos);
    // Each of < > " & becomes its entity, so the message cannot add markup to the page.
    EXPECT_NE(page.find("Message: &lt;script&gt;&quot;x&quot;&amp;."), std::string::npos);
    EXPECT_NE(page.find("404 - Nothing matches the given URI."), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(HttpReply, DownloadNamesNeverBreakTheHeader)
{
    // Each "%C3%BC" is one "ü" percent-encoded as UTF-8; 125 of them are 250 bytes, the most that
    // fits before ".txt".
    std::string umlauts;
    for (int i = 0; i < 125; ++i)
        umlauts += "%C3%BC";
    const struct {
        std::string name;
        std::string value;
    } cases[] = {
        {"Report.pdf", "attachment; filename=\"Report.pdf\""},
        {"a\"b\\c\r\nd", "attachment; filename=\"abcd\""},
        {"Grüße.txt", "attachment; filename=\"Gr__e.txt\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt"},
        // A stored name of any length: both forms cut, the extension kept.
        {std::string(70000, 'a') + ".pdf",
         "attachment; filename=\"" + std::string(96, 'a') + ".pdf\"; filename*=UTF-8''" + std::string(251, 'a') + ".pdf"},
        {[] { std::string name; for (int i = 0; i < 40000; ++i) name += "ü"; return name + ".txt"; }(),
         "attachment; filename=\"" + std::string(96, '_') + ".txt\"; filename*=UTF-8''" + umlauts + ".txt"},
        {std::string(100, 'b'), "attachment; filename=\"" + std::string(100, 'b') + "\""},
        {std::string(300, 'c'), "attachment; filename=\"" + std::string(100, 'c') + "\"; filename*=UTF-8''" + std::string(255, 'c')},
    };
    // Quotes, backslashes and line breaks are dropped. The quoted form replaces each non-ASCII
    // character with "_" and is cut to 100 characters. A filename* form is added for non-ASCII
    // names and for names over 100 characters, cut to 255 bytes before encoding. When a name is
    // cut, its extension is kept: 96 + ".pdf" makes 100, and 251 + ".pdf" makes 255.
    for (const auto& c : cases)
        EXPECT_EQ(http::content_disposition(c.name), c.value) << c.name.substr(0, 40);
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
            // The message must contain neither the temporary folder's path nor nothing at all.
            EXPECT_EQ(std::string(e.what()).find(dir.path().string()), std::string::npos) << c.label << ": " << e.what();
            EXPECT_FALSE(std::string(e.what()).empty()) << c.label;
        }
    }
}

TEST(HttpReply, MimeTypeByExtensionOnly)
{
    EXPECT_EQ(http::mime_type_of("a.pdf"), "application/pdf");
    // The extension is matched without regard to case, and a name without one gets
    // application/octet-stream.
    EXPECT_EQ(http::mime_type_of("photo.JPG"), "image/jpeg");
    EXPECT_EQ(http::mime_type_of("noextension"), "application/octet-stream");
}

TEST(UploadFormWriter, FilePartsGoToPrivateFilesThatGoWithTheWriter)
{
    TempFolder dir;
    fs::path file;
    {
        http::UploadFormWriter writer(dir.path());
        // An empty filename makes a plain field, whose bytes are kept as the value rather than
        // written to a file.
        ASSERT_TRUE(writer.begin_part("name", ""));
        ASSERT_TRUE(writer.append("Invoice", 7));
        ASSERT_TRUE(writer.begin_part("file", "scan.png"));
        ASSERT_TRUE(writer.append("PNG", 3));
        // Appends to one part go to the same file in order, so "PNG" and "DATA" read back as
        // "PNGDATA".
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
        // Only the owner may read or write the part's file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The writer has gone out of scope here, and its part file with it.
    EXPECT_FALSE(fs::exists(file));
}

TEST(UploadFormWriter, AnUnfinishedBodyGivesNoForm)
{
    TempFolder dir;
    http::UploadFormWriter writer(dir.path());
    ASSERT_TRUE(writer.begin_part("file", "x.bin"));
    // Passing false to finish marks the body as unfinished, so no form is returned even though a
    // part was begun.
    EXPECT_FALSE(writer.finish(false));
    http::UploadFormWriter nowhere(dir / "missing-folder");
    // A folder that does not exist makes begin_part fail, and a later finish(true) still gives no
    // form.
    EXPECT_FALSE(nowhere.begin_part("file", "x.bin"));
    EXPECT_FALSE(nowhere.finish(true));
}

