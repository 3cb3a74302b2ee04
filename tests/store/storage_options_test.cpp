#include "store/storage_options.h"
#include "store/store_files.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_folder.h"

#include <QColor>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

QImage red_image()
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(QColor(Qt::red));
    return image;
}

// Both strategies behind one fixture, so every rule below is checked against each.
class StrategyTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { m_storage = create_storage_strategy(GetParam(), m_dir / "images", m_dir / "db" / "d.db"); }
    bool is_database() const { return GetParam() == "database"; }
    std::string stored_text(const std::string& reference) { return m_storage->read_bytes(reference).value_or("<none>"); }

    TempFolder m_dir;
    std::unique_ptr<DocumentStorageStrategy> m_storage;
};

// Bytes of a pattern that never repeats within a chunk, so a misplaced or dropped chunk shows.
std::string patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// A stream over `bytes` that cannot seek, as a socket or a pipe.
class OneWayBuffer : public std::streambuf {
public:
    explicit OneWayBuffer(std::string bytes) : m_bytes(std::move(bytes))
    {
        setg(m_bytes.data(), m_bytes.data(), m_bytes.data() + m_bytes.size());
    }

private:
    std::string m_bytes;
};

// A stream that claims `claimed` bytes when asked for its end but holds fewer.
class ShortBuffer : public std::stringbuf {
public:
    ShortBuffer(std::string bytes, std::streamoff claimed) : std::stringbuf(std::move(bytes)), m_claimed(claimed) {}

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        if (dir == std::ios_base::end && off == 0)
            return pos_type(m_claimed);
        return std::stringbuf::seekoff(off, dir, which);
    }

private:
    std::streamoff m_claimed;
};

}  // namespace

TEST(StorageFactory, OnlyDatabaseInAnyCaseGivesTheDatabaseStrategy)
{
    TempFolder dir;
    for (const std::string type : {"database", "Database", "DATABASE"})
        EXPECT_NE(dynamic_cast<DatabaseStorage*>(create_storage_strategy(type, dir / "i", dir / "d.db").get()), nullptr)
            << type;
    for (const std::string type : {"db", "", "filesystem", "databases"})
        EXPECT_NE(dynamic_cast<FilesystemStorage*>(create_storage_strategy(type, dir / "i", dir / "d.db").get()),
                  nullptr)
            << type;
    EXPECT_TRUE(fs::is_directory(dir / "i"));
}

TEST_P(StrategyTest, StoresTheThreeContentKindsAndReadsThemBack)
{
    std::istringstream stream("stream bytes");
    const auto from_stream = m_storage->save_document(&stream, "a.bin");
    write_text_file(m_dir / "src" / "b.pdf", "%PDF-1.4 file bytes");
    const auto from_file = m_storage->save_document(m_dir / "src" / "b.pdf", "b.pdf");
    const auto from_image = m_storage->save_document(red_image(), "c.png");

    EXPECT_EQ(stored_text(from_stream), "stream bytes");
    EXPECT_EQ(stored_text(from_file), "%PDF-1.4 file bytes");
    const auto image = m_storage->retrieve_document(from_image);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(4, 3));
    EXPECT_EQ(QColor(image->pixel(1, 1)), QColor(Qt::red));
    // Not an image: no decoded document, whichever strategy holds it.
    EXPECT_FALSE(m_storage->retrieve_document(from_file));
    EXPECT_FALSE(m_storage->retrieve_document("missing.png"));
    EXPECT_FALSE(m_storage->read_bytes("missing.png"));
}

TEST_P(StrategyTest, ReferenceRulesForANameWithAFolderPart)
{
    const auto reference = m_storage->save_document(red_image(), "sub/x.png");
    if (is_database()) {
        EXPECT_EQ(reference, "sub/x.png");
        EXPECT_FALSE(m_storage->has_document("x.png"));
    } else {
        EXPECT_EQ(reference, (m_dir / "images" / "x.png").string());
        EXPECT_TRUE(fs::is_regular_file(m_dir / "images" / "x.png"));
    }
    EXPECT_TRUE(m_storage->has_document("sub/x.png"));
}

TEST_P(StrategyTest, SavingTwiceReplacesAndDeleteReportsWhetherSomethingWent)
{
    std::istringstream first("first"), second("second");
    const auto reference = m_storage->save_document(&first, "n.txt");
    EXPECT_EQ(m_storage->save_document(&second, "n.txt"), reference);
    EXPECT_EQ(stored_text(reference), "second");
    EXPECT_TRUE(m_storage->delete_document(reference));
    EXPECT_FALSE(m_storage->has_document("n.txt"));
    EXPECT_FALSE(m_storage->delete_document(reference));
}

TEST_P(StrategyTest, OnlyTheDatabaseStrategyRewindsAStream)
{
    std::istringstream stream("abcdef");
    stream.seekg(2);
    const auto reference = m_storage->save_document(&stream, "s.bin");
    EXPECT_EQ(stored_text(reference), "cdef");  // from the current position on
    if (is_database()) {
        EXPECT_EQ(stream.tellg(), 0);
    } else {
        EXPECT_EQ(stream.peek(), std::char_traits<char>::eof());  // left at its end
    }
}

TEST_P(StrategyTest, UnwritableImageFormatAndMissingSourceFileFail)
{
    if (!is_database()) {
        EXPECT_THROW(m_storage->save_document(red_image(), "x.nosuchformat"), std::exception);
    }
    EXPECT_THROW(m_storage->save_document(m_dir / "no-such-file.pdf", "y.pdf"), std::exception);
    EXPECT_FALSE(m_storage->has_document("x.nosuchformat"));
    EXPECT_FALSE(m_storage->has_document("y.pdf"));
}

// Files and streams are stored by chunks (the database strategy through incremental BLOB writes): every
// kind of large content comes back byte for byte, an empty one too.
TEST_P(StrategyTest, LargeContentOfEveryKindComesBackWhole)
{
    const std::string big = patterned((3u << 20) + 12345);
    write_text_file(m_dir / "src" / "big.bin", big);
    write_text_file(m_dir / "src" / "handed.bin", big);
    write_text_file(m_dir / "src" / "empty.bin", "");
    std::istringstream seekable(big);
    seekable.seekg(100);
    OneWayBuffer one_way_buffer(big);
    std::istream one_way(&one_way_buffer);

    EXPECT_EQ(m_storage->read_bytes(m_storage->save_document(m_dir / "src" / "big.bin", "file.bin")), big);
    EXPECT_EQ(m_storage->read_bytes(m_storage->save_document(&seekable, "seekable.bin")), big.substr(100));
    EXPECT_EQ(m_storage->read_bytes(m_storage->save_document(&one_way, "one-way.bin")), big);
    EXPECT_EQ(m_storage->read_bytes(m_storage->save_document(HandedOverFile{m_dir / "src" / "handed.bin"},
                                                             "handed.bin")),
              big);
    EXPECT_EQ(m_storage->read_bytes(m_storage->save_document(m_dir / "src" / "empty.bin", "empty.bin")), "");
    if (is_database()) {
        EXPECT_EQ(seekable.tellg(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, StrategyTest, ::testing::Values("filesystem", "database"),
                         [](const auto& info) { return info.param; });

TEST(FilesystemStorage, CopiesKeepFileTimesAndNewDocumentsNeverReplace)
{
    TempFolder dir;
    FilesystemStorage storage(dir / "images");
    write_text_file(dir / "src.pdf", "original");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(dir / "src.pdf", old_time);
    const auto reference = storage.save_new_document(dir / "src.pdf", "k.pdf");
    EXPECT_EQ(fs::last_write_time(reference), old_time);

    std::istringstream other("other");
    EXPECT_THROW(storage.save_new_document(&other, "k.pdf"), std::runtime_error);
    EXPECT_EQ(read_text_file(reference), "original");
    // No temporary file is left beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "images"), fs::directory_iterator()), 1);
}

TEST(DatabaseStorage, NewDocumentsNeverReplaceARowAndTheTableMatchesItsSchema)
{
    TempFolder dir;
    DatabaseStorage storage(dir / "nested" / "d.db");
    std::istringstream first("first"), second("second");
    storage.save_new_document(&first, "k.pdf");
    EXPECT_THROW(storage.save_new_document(&second, "k.pdf"), std::exception);
    EXPECT_EQ(storage.read_bytes("k.pdf").value_or(""), "first");
    EXPECT_FALSE(storage.has_document("K.pdf"));  // names are exact

    SQLite::Database check(dir / "nested" / "d.db");
    SQLite::Statement row(check, "SELECT typeof(data), created_at FROM document_blobs WHERE name = 'k.pdf'");
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getString(), "blob");
    // The engine's UTC date and time, as its CURRENT_TIMESTAMP writes it.
    EXPECT_TRUE(std::regex_match(row.getColumn(1).getString(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << row.getColumn(1).getString();
    EXPECT_EQ(row.getColumn(1).getString().substr(0, 4),
              check.execAndGet("SELECT strftime('%Y', 'now')").getString());
}

// An upload handed over is linked into the folder, not copied: the same file on disk, now readable by
// others like every stored file; a name already taken refuses the link and keeps both files.
TEST(FilesystemStorage, HandedOverFilesAreLinkedIntoPlace)
{
    TempFolder dir;
    FilesystemStorage storage(dir / "images");
    write_text_file(dir / "upload-1", "uploaded");
    fs::permissions(dir / "upload-1", fs::perms::owner_read | fs::perms::owner_write);
    const auto reference = storage.save_new_document(HandedOverFile{dir / "upload-1"}, "DOC-1.pdf");
    EXPECT_EQ(reference, (dir / "images" / "DOC-1.pdf").string());
    EXPECT_TRUE(fs::equivalent(reference, dir / "upload-1"));
    EXPECT_EQ(fs::status(reference).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    write_text_file(dir / "upload-2", "second");
    EXPECT_THROW(storage.save_new_document(HandedOverFile{dir / "upload-2"}, "DOC-1.pdf"), std::runtime_error);
    EXPECT_EQ(read_text_file(reference), "uploaded");
    EXPECT_EQ(read_text_file(dir / "upload-2"), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "images"), fs::directory_iterator()), 1);
}

TEST(HandedOverFile, ReplaceOrExclusiveOnOneFileSystemAndAcrossTwo)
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
        EXPECT_THROW(store_files::place_handed_over(part, target_folder / "taken.jpg", /*replace=*/false, 0600),
                     store_files::FileExists)
            << label;
        EXPECT_EQ(read_text_file(target_folder / "taken.jpg"), "old") << label;
        EXPECT_TRUE(fs::exists(part)) << label;

        EXPECT_NO_THROW(store_files::place_handed_over(part, target_folder / "free.jpg", /*replace=*/false, 0600)) << label;
        EXPECT_EQ(read_text_file(target_folder / "free.jpg"), "new") << label;

        write_text_file(part, "newer");
        EXPECT_NO_THROW(store_files::place_handed_over(part, target_folder / "taken.jpg", /*replace=*/true, 0600)) << label;
        EXPECT_EQ(read_text_file(target_folder / "taken.jpg"), "newer") << label;
        // Moved on one file system; across two the copy leaves the part's name to its owner.
        EXPECT_EQ(fs::exists(part), across) << label;
        // Only the kept files: no staged copy is left beside them.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target_folder))
            ++files;
        EXPECT_EQ(files, 2u) << label;
    }
}

TEST(HandedOverFile, AFullDiskLeavesNoPartialFile)
{
    TempFolder dir;
    fs::create_directories(dir / "small");
    SmallDisk disk(dir / "small", 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "mounting is not allowed here";
    write_text_file(dir / "part", std::string(256 * 1024, 'x'));
    for (const bool replace : {false, true}) {
        write_text_file(dir / "small" / "photo.jpg", "old");
        const fs::path target = dir / "small" / (replace ? "photo.jpg" : "fresh.jpg");
        EXPECT_THROW(store_files::place_handed_over(dir / "part", target, replace, 0600), std::runtime_error);
        EXPECT_EQ(read_text_file(dir / "small" / "photo.jpg"), "old");
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "small"))
            ++files;
        EXPECT_EQ(files, 1u);
        EXPECT_TRUE(fs::exists(dir / "part"));
    }
}

// The BLOB row is written zero-filled and then filled in; content that turns out shorter than it said
// must leave no row behind (a zero-filled document would otherwise pass for the real one).
TEST(DatabaseStorage, ContentShorterThanItsSizeLeavesNoRow)
{
    TempFolder dir;
    DatabaseStorage storage(dir / "d.db");
    ShortBuffer short_buffer(patterned(1536 * 1024), 10 << 20);
    std::istream short_stream(&short_buffer);
    EXPECT_THROW(storage.save_new_document(&short_stream, "short.bin"), std::runtime_error);
    EXPECT_FALSE(storage.has_document("short.bin"));
    EXPECT_THROW(storage.save_new_document(HandedOverFile{dir / "missing.bin"}, "missing.bin"), std::exception);
    EXPECT_FALSE(storage.has_document("missing.bin"));
    SQLite::Database check(dir / "d.db");
    EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM document_blobs").getInt(), 0);
    // And the strategy's connection is free for the next save.
    std::istringstream fine("fine");
    EXPECT_EQ(storage.read_bytes(storage.save_new_document(&fine, "fine.bin")).value_or(""), "fine");
}
