#include "store/storage_options.h"
#include "tests/support/temp_folder.h"

#include <QColor>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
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
    EXPECT_EQ(row.getColumn(1).getString().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
}
