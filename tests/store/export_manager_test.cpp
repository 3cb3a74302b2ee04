/*
 * Tests ExportManager's export to a folder, the zip archive it builds beside that folder, and the
 * JSON metadata it writes. It also covers how exported copies are named and de-duplicated, and how
 * documents that cannot be copied are skipped. Further tests cover the mailto URL it hands to a
 * handler and failures that surface to the caller. Each ExportTest gets a fresh temporary folder
 * and switches the working directory into it, so relative export paths such as "out" land inside
 * that folder. Source files are written under the folder's src subfolder and passed in through
 * records built by the record helper.
 */
#include "store/export_manager.h"
#include "tests/support/zip_entries.h"

#include "tests/support/captured_output.h"
#include "tests/support/temp_folder.h"

#include <QThread>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Fills only the name, control number, category, date and path; the id and the optional fields
// keep their defaults.
DocumentRecord record(const std::string& control_number, const std::string& name, const fs::path& file,
                      const std::string& category = "Invoice", const std::string& date = "2024-01-31")
{
    DocumentRecord r;
    r.name = name;
    r.control_number = control_number;
    r.category = category;
    r.date = date;
    r.file_path = file.string();
    return r;
}

// Keeps only entry names, in archive order, so a test can compare the whole listing, including its
// order, in one check.
std::vector<std::string> names_of(const std::vector<ZipEntry>& entries)
{
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    return names;
}

class ExportTest : public ::testing::Test {
protected:
    TempFolder temp;
    // Declared after temp, so the folder exists before the directory switch; because members are
    // destroyed in reverse order, the working directory is restored before the folder goes.
    ScopedWorkingDirectory cwd{temp.path()};
    ExportManager exporter;

    // Each call with a new name adds one file under src, and a repeated name rewrites that file's
    // content.
    fs::path source(const std::string& name, const std::string& content)
    {
        const fs::path file = temp / "src" / name;
        write_text_file(file, content);
        return file;
    }
};

}  // namespace

// An export path and the folder the copies should land in: exported_documents is appended unless
// the path already ends with that text, as "old_exported_documents" does, in which case the path
// is used as it stands.
struct FolderCase {
    const char* name;
    const char* export_path;
    const char* expected_folder;
};

class ExportFolderRule : public ExportTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(ExportFolderRule, CopiesLandInTheFolderAndTheArchiveBesideIt)
{
    const auto file = source("a.png", "png bytes");
    const std::string result = exporter.export_documents({record("DOC-1", "A", file)}, GetParam().export_path);
    const fs::path folder = GetParam().expected_folder;
    // The archive path is the folder path with .zip added, so the archive sits beside the folder
    // rather than inside it.
    EXPECT_EQ(result, folder.string() + ".zip");
    EXPECT_EQ(read_text_file(folder / "DOC-1_A.png"), "png bytes");
    EXPECT_TRUE(fs::exists(folder / "export_metadata.json"));
    // The archive holds the copy first and the metadata last.
    EXPECT_EQ(names_of(read_zip(result)), (std::vector<std::string>{"DOC-1_A.png", "export_metadata.json"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportFolderRule,
    ::testing::Values(FolderCase{"Plain", "out", "out/exported_documents"},
                      FolderCase{"Nested", "a/b/c", "a/b/c/exported_documents"},
                      FolderCase{"AlreadyTheFolder", "x/exported_documents", "x/exported_documents"},
                      FolderCase{"EndsLikeTheFolder", "old_exported_documents", "old_exported_documents"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    const char* control_number;
    const char* doc_name;
    const char* file_path;
    const char* expected;
};

class ExportFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ExportFileName, IsASingleSafeFileName)
{
    DocumentRecord r;
    r.control_number = GetParam().control_number;
    r.name = GetParam().doc_name;
    r.file_path = GetParam().file_path;
    EXPECT_EQ(export_file_name(r), GetParam().expected);
}

// Worked cases: "A/B" and "in\\out/x" have every slash and backslash turned into an underscore,
// are joined by one underscore, and take ".pdf" from the source path, giving "A_B_in_out_x.pdf".
// The extension keeps its letter case, as ".PNG" shows. Dots are not replaced, so ".." and ".."
// give ".._...png", which holds no separator and stays a single name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportFileName,
    ::testing::Values(
        NameCase{"SpacesAndUpperCaseExtension", "DOC-1a2b3c4d", "Tax return", "/x/DOC-1a2b3c4d.PNG",
                 "DOC-1a2b3c4d_Tax_return.PNG"},
        NameCase{"Separators", "A/B", "in\\out/x", "/x/y.pdf", "A_B_in_out_x.pdf"},
        NameCase{"ReservedCharacters", "C:1", "a*b?c\"d<e>f|g", "f.jpg", "C_1_a_b_c_d_e_f_g.jpg"},
        NameCase{"ControlCharacters", "N\t1", "line\nbreak", "f.txt", "N_1_line_break.txt"},
        NameCase{"NoExtension", "DOC-2", "Note", "/x/DOC-2", "DOC-2_Note"},
        NameCase{"DotOnlyParentNames", "..", "..", "/x/a.png", ".._...png"},
        NameCase{"NonAscii", "DOC-3", "Café bill", "/x/a.png", "DOC-3_Café_bill.png"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportTest, MetadataBytesArchiveOrderAndSkippedDocuments)
{
    const auto first = source("DOC-1.png", "one");
    const auto second = source("DOC-2.pdf", "two");
    // Of four documents, one has a missing source and one an empty path; both are skipped, so only
    // two copies are made and counted.
    const std::vector<DocumentRecord> docs = {record("DOC-2", "Zürich bill", second, "Receipt", "2024-02-01"),
                                              record("DOC-9", "Missing", temp / "src/none.png"),
                                              record("DOC-1", "Plain", first), record("DOC-8", "Empty path", "")};
    const std::string result = exporter.export_documents(docs, "out");
    EXPECT_EQ(exporter.exported_count(), 2u);

    const auto entries = read_zip(result);
    // Entries follow the input order, not the order of control numbers, and the metadata comes
    // last.
    ASSERT_EQ(names_of(entries),
              (std::vector<std::string>{"DOC-2_Zürich_bill.pdf", "DOC-1_Plain.png", "export_metadata.json"}));
    // Every entry is deflated, the metadata included.
    for (const auto& e : entries)
        EXPECT_TRUE(e.deflated) << e.name;
    EXPECT_EQ(entries[0].content, "two");

    const std::string expected = "[\n"
                                 "  {\n"
                                 "    \"name\": \"Z\\u00fcrich bill\",\n"
                                 "    \"control_number\": \"DOC-2\",\n"
                                 "    \"category\": \"Receipt\",\n"
                                 "    \"date\": \"2024-02-01\",\n"
                                 "    \"original_path\": \"" + second.string() + "\",\n"
                                 "    \"exported_path\": \"out/exported_documents/DOC-2_Z\\u00fcrich_bill.pdf\"\n"
                                 "  },\n"
                                 "  {\n"
                                 "    \"name\": \"Plain\",\n"
                                 "    \"control_number\": \"DOC-1\",\n"
                                 "    \"category\": \"Invoice\",\n"
                                 "    \"date\": \"2024-01-31\",\n"
                                 "    \"original_path\": \"" + first.string() + "\",\n"
                                 "    \"exported_path\": \"out/exported_documents/DOC-1_Plain.png\"\n"
                                 "  }\n"
                                 "]";
    EXPECT_EQ(read_text_file("out/exported_documents/export_metadata.json"), expected);
    // The archived metadata matches, byte for byte, the file written in the folder.
    EXPECT_EQ(entries[2].content, expected);
}

TEST_F(ExportTest, CopiesKeepTheSourceTimes)
{
    const auto file = source("a.png", "x");
    // Set four hundred days back, so a copy stamped with the current time could not compare equal.
    const auto old_time = fs::last_write_time(file) - std::chrono::hours(24 * 400);
    fs::last_write_time(file, old_time);
    exporter.export_documents({record("DOC-1", "A", file)}, "out", false);
    EXPECT_EQ(fs::last_write_time("out/exported_documents/DOC-1_A.png"), old_time);
}

TEST_F(ExportTest, ImagesOnlyArchiveHoldsCopiesAloneAndLeavesEarlierMetadata)
{
    write_text_file("out/exported_documents/export_metadata.json", "earlier");
    const auto file = source("a.png", "x");
    // With the fourth argument true, the archive holds the copy alone. The metadata file planted
    // above keeps its text, so it is neither archived nor rewritten.
    const std::string result = exporter.export_documents({record("DOC-1", "A", file)}, "out", true, true);
    EXPECT_EQ(names_of(read_zip(result)), std::vector<std::string>{"DOC-1_A.png"});
    EXPECT_EQ(read_text_file("out/exported_documents/export_metadata.json"), "earlier");
}

TEST_F(ExportTest, NothingCopiedGivesTheFolderAndAnEmptyArray)
{
    // With nothing copied, the result is the folder itself and no archive is written. The metadata
    // is still written, as an empty array.
    const std::string result = exporter.export_documents({record("DOC-1", "A", temp / "none.png")}, "out", true);
    EXPECT_EQ(result, "out/exported_documents");
    EXPECT_FALSE(fs::exists("out/exported_documents.zip"));
    EXPECT_EQ(read_text_file("out/exported_documents/export_metadata.json"), "[]");
    EXPECT_EQ(exporter.exported_count(), 0u);
}

TEST_F(ExportTest, CollidingNamesKeepBothFiles)
{
    const auto a = source("a.png", "first");
    const auto b = source("b.png", "second");
    const auto c = source("c.png", "third");
    // "A/1" and "A:1" both sanitise to "A_1"; the third already carries the suffix the second would get.
    const std::string result = exporter.export_documents(
        {record("A/1", "x", a), record("A_1", "x_2", c), record("A:1", "X", b)}, "out");
    const auto entries = read_zip(result);
    // "A_1_X" matches "A_1_x" only when letter case is ignored, so names are compared without
    // regard to case. Its natural suffix _2 is already taken by the second document, so it gets
    // _3. Contents show that each entry keeps its own source.
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{"A_1_x.png", "A_1_x_2.png", "A_1_X_3.png",
                                                            "export_metadata.json"}));
    EXPECT_EQ(entries[0].content, "first");
    EXPECT_EQ(entries[1].content, "third");
    EXPECT_EQ(entries[2].content, "second");
    EXPECT_EQ(exporter.exported_count(), 3u);
}

TEST_F(ExportTest, ADocumentNamedLikeTheMetadataIsNotOverwrittenByIt)
{
    // "export" + "_" + "metadata" + ".json" is the metadata's own name, in any letter case.
    const auto lower = source("export.json", "document one");
    const auto upper = source("EXPORT.JSON", "document two");
    const std::string result = exporter.export_documents(
        {record("export", "metadata", lower), record("EXPORT", "METADATA", upper)}, "out");
    const auto entries = read_zip(result);
    // No earlier document used the name "export_metadata.json", yet the first copy gets _2. The
    // metadata's name therefore counts as taken before any copy is named. The upper-case one
    // collides as well and takes the next suffix, _3.
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{"export_metadata_2.json", "EXPORT_METADATA_3.JSON",
                                                            "export_metadata.json"}));
    EXPECT_EQ(entries[0].content, "document one");
    EXPECT_EQ(entries[1].content, "document two");
    EXPECT_EQ(entries[2].content.front(), '[');
    EXPECT_EQ(read_text_file("out/exported_documents/export_metadata_2.json"), "document one");
}

TEST_F(ExportTest, SecondExportReplacesFilesAndArchive)
{
    const auto a = source("a.png", "old");
    exporter.export_documents({record("DOC-1", "A", a)}, "out");
    write_text_file(a, "new");
    const auto b = source("b.png", "b");
    // The second export overwrites the earlier copy with the source's new bytes. It also rebuilds
    // the archive, with three entries rather than entries added to the old one.
    const std::string result = exporter.export_documents({record("DOC-1", "A", a), record("DOC-2", "B", b)}, "out");
    const auto entries = read_zip(result);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].content, "new");
    // A garbage file where the archive goes is replaced, not parsed.
    write_text_file("out/exported_documents.zip", "not a zip");
    EXPECT_EQ(names_of(read_zip(exporter.export_documents({record("DOC-2", "B", b)}, "out"))),
              (std::vector<std::string>{"DOC-2_B.png", "export_metadata.json"}));
}

TEST_F(ExportTest, NoPathUsesANewTemporaryFolderThatCleanupRemoves)
{
    const auto a = source("a.png", "x");
    // Passing nullopt as the path makes a new folder in the system temporary directory, with a
    // name starting "quillbox_export_", and records it in temp_dir.
    const std::string result = exporter.export_documents({record("DOC-1", "A", a)}, std::nullopt, false);
    ASSERT_TRUE(exporter.temp_dir);
    const fs::path temp_dir = *exporter.temp_dir;
    EXPECT_EQ(temp_dir.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(temp_dir.filename().string().rfind("quillbox_export_", 0), 0u);
    EXPECT_EQ(result, (temp_dir / "exported_documents").string());
    EXPECT_TRUE(fs::exists(temp_dir / "exported_documents/DOC-1_A.png"));
    // An empty path string counts as no path: another temporary folder is made and replaces the
    // one held in temp_dir.
    exporter.export_documents({}, std::string(), false);
    EXPECT_NE(*exporter.temp_dir, temp_dir);
    const fs::path second = *exporter.temp_dir;
    // temp_dir holds one folder at a time. cleanup removes the one held and clears the field, and
    // the test removes the first folder itself at the end.
    exporter.cleanup();
    EXPECT_FALSE(exporter.temp_dir);
    EXPECT_FALSE(fs::exists(second));
    fs::remove_all(temp_dir);
}

TEST_F(ExportTest, FolderFailuresReachTheCaller)
{
    write_text_file("blocked", "a file where a folder should be");
    const auto a = source("a.png", "x");
    // A file standing where the export folder, or one of its parents, must go makes
    // export_documents throw rather than return a result.
    EXPECT_ANY_THROW(exporter.export_documents({record("DOC-1", "A", a)}, "blocked"));
    EXPECT_ANY_THROW(exporter.export_documents({record("DOC-1", "A", a)}, "blocked/sub"));
}

TEST_F(ExportTest, DocumentThatCannotBeCopiedIsSkippedAndTheRestExported)
{
    // A folder standing where the copy goes makes that one copy fail.
    fs::create_directories("out/exported_documents/DOC-1_Blocked.png");
    const auto blocked = source("blocked.png", "x");
    const auto a = source("a.png", "ok");
    const std::string result =
        exporter.export_documents({record("DOC-1", "Blocked", blocked), record("DOC-2", "A", a)}, "out");
    // The blocked copy is skipped and left out of exported_count, while the other document is
    // still archived.
    EXPECT_EQ(names_of(read_zip(result)), (std::vector<std::string>{"DOC-2_A.png", "export_metadata.json"}));
    EXPECT_EQ(exporter.exported_count(), 1u);
    // No name starting with a dot, the form an unfinished copy takes, may remain in the folder
    // after the failed copy.
    for (const auto& entry : fs::directory_iterator("out/exported_documents"))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary copy left behind";
}

struct EncodeCase {
    const char* name;
    const char* input;
    const char* expected;
};

class MailtoEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(MailtoEncoding, MatchesRfc3986WithSlashKept)
{
    EXPECT_EQ(mailto_encode(GetParam().input), GetParam().expected);
}

// Letters, digits, "-", ".", "_", "~" and the slash are kept; every other byte becomes "%" and two
// upper-case hex digits. Multi-byte UTF-8 is encoded byte by byte, so "é" becomes "%C3%A9".
INSTANTIATE_TEST_SUITE_P(
    Cases, MailtoEncoding,
    ::testing::Values(EncodeCase{"Unreserved", "Az09-._~/", "Az09-._~/"},
                      EncodeCase{"BlankAndBreaks", "a b\n\nc", "a%20b%0A%0Ac"},
                      EncodeCase{"PathSeparators", "C:\\x/y", "C%3A%5Cx/y"},
                      EncodeCase{"Reserved", "?&=+#%@!(),;'", "%3F%26%3D%2B%23%25%40%21%28%29%2C%3B%27"},
                      EncodeCase{"Utf8Bytes", "é€", "%C3%A9%E2%82%AC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportTest, MailClientGetsTheWholeUrlAndFailsWithoutAHandlerThatTakesIt)
{
    std::vector<std::string> handed_over;
    exporter.url_handler = [&](const std::string& url) {
        handed_over.push_back(url);
        return ResultPair{true, {}};
    };
    // Recipients are joined with commas and their "@" is left as is, unlike mailto_encode, which
    // would give "%40". The subject and body are percent-encoded and appended as "?subject=" and
    // "&body=".
    EXPECT_TRUE(exporter.open_email_client("/tmp/x.zip", "Quillbox - Exported Documents", {"a@b.c", "d@e.f"},
                                           "Line one.\n\nAttachment path: /tmp/out dir/x.zip"));
    EXPECT_EQ(handed_over, std::vector<std::string>{"mailto:a@b.c,d@e.f?subject=Quillbox%20-%20Exported%20Documents"
                                                    "&body=Line%20one.%0A%0AAttachment%20path%3A%20/tmp/out%20dir/x.zip"});

    // A handler that returns false has its message written to stderr after "Error opening email
    // client: ", and the call returns false.
    exporter.url_handler = [](const std::string&) { return ResultPair{false, "no application took it"}; };
    CapturedStderr refused;
    EXPECT_FALSE(exporter.open_email_client());
    EXPECT_NE(refused.text().find("Error opening email client: no application took it"), std::string::npos);

    // With no handler set, opening the mail client fails rather than throwing.
    exporter.url_handler = {};
    EXPECT_FALSE(exporter.open_email_client());
}

TEST_F(ExportTest, ArchiveOfManyFilesHoldsFewDescriptorsOpen)
{
    std::vector<DocumentRecord> docs;
    for (int i = 0; i < 300; ++i)
        docs.push_back(record("DOC-" + std::to_string(i), "N", source(std::to_string(i) + ".txt", "x")));
    rlimit previous{};
    ::getrlimit(RLIMIT_NOFILE, &previous);
    rlimit tight = previous;
    // The soft limit on open files is cut to 64 while 300 files are archived, so the export cannot
    // hold one descriptor per file at once. The previous limit is restored before the archive is
    // read back.
    tight.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &tight);
    std::string result;
    EXPECT_NO_THROW(result = exporter.export_documents(docs, "out"));
    ::setrlimit(RLIMIT_NOFILE, &previous);
    // 300 copies plus the metadata.
    EXPECT_EQ(read_zip(result).size(), 301u);
}
