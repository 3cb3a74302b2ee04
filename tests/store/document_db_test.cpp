/*
 * Gtest cases that open the document store through the StoreTest fixture and check its effects
 * from outside, reading the SQLite file over separate SQLiteCpp connections and the stored files
 * through std::filesystem. They cover the schema of a new file, how older files gain missing
 * columns and listing indexes, how the database path and storage folder follow the settings, and
 * the one-time copy of a seed database. They also cover the lookup and category rules. For both
 * the filesystem and database storage strategies, they check adding, deleting, refusing
 * duplicates, undoing failed adds and resolving a stored document to a file a viewer can open.
 * Where the store reports its work on standard output, that output is captured and matched.
 */
#include "store_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

// Column order is read from the file itself, so a schema with the right names in another order
// would fail. The categories come back sorted by name, which is why Contract, with id 3, comes
// first.
TEST_F(StoreTest, NewFileHasTheTwelveColumnsInOrderAndTheSevenDefaultCategories)
{
    auto db = open_store();
    // With the fixture's default settings, the store's file is exactly the fixture's db_path.
    EXPECT_EQ(db->db_file(), db_path());
    SQLite::Database check(db_path());
    // Each table_info row describes one column, and its column 1 holds the column name.
    SQLite::Statement columns(check, "PRAGMA table_info(documents)");
    std::vector<std::string> names;
    while (columns.executeStep())
        names.push_back(columns.getColumn(1).getString());
    EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "control_number", "category", "date", "file_path",
                                               "summary", "document_type", "created_at", "tags", "total_amount",
                                               "vendor"}));
    const auto categories = db->get_all_categories();
    ASSERT_EQ(categories.size(), 7u);
    // Comparing the dump pins the key order id, name, description and shows that the table's
    // created_at is left out of the returned object.
    EXPECT_EQ(categories[0].dump(), R"({"id":3,"name":"Contract","description":"Legal agreements and contracts"})");
    std::vector<std::string> ordered;
    for (const auto& c : categories)
        ordered.push_back(c["name"]);
    EXPECT_EQ(ordered, (std::vector<std::string>{"Contract", "Invoice", "Letter", "Other", "Prescription", "Receipt",
                                                 "Report"}));
}

// Uses the fixture's default filesystem strategy, where the stored copy lives under the images
// folder.
TEST_F(StoreTest, AddsAndLooksUpWithTheFolderStrategy)
{
    auto db = open_store();
    const auto id = db->add_document("Bill", "INV-1", "Invoice", "2024-05-31", source_file("scan.PDF").string(),
                                     {.tags = "a,b", .document_type = "pdf", .total_amount = "$1,200.50"});
    ASSERT_TRUE(id);
    const auto record = db->get_document_by_control_number("INV-1");
    ASSERT_TRUE(record);
    // The storage name is the control number plus the source's extension with its case kept, so
    // scan.PDF is stored as INV-1.PDF.
    EXPECT_EQ(record->file_path, (appdata() / "images" / "INV-1.PDF").string());
    // The copy holds the bytes that source_file writes when no content is given.
    EXPECT_EQ(read_text_file(record->file_path), "content");
    const auto keyed = db->get_document_by_id(*id);
    ASSERT_TRUE(keyed);
    EXPECT_EQ((*keyed)["document_type"], "pdf");
    // total_amount is kept as the text given, with currency sign and thousands comma intact.
    EXPECT_EQ((*keyed)["total_amount"], "$1,200.50");
    // The keyed form's first key is id, so the object keeps column order rather than sorting its
    // keys.
    EXPECT_EQ(keyed->begin().key(), "id");
}

namespace {

// Lists the documents table's columns in stored order through a connection of its own, independent
// of any open store.
std::vector<std::string> column_names(const fs::path& db_file)
{
    SQLite::Database check(db_file);
    SQLite::Statement columns(check, "PRAGMA table_info(documents)");
    std::vector<std::string> names;
    while (columns.executeStep())
        names.push_back(columns.getColumn(1).getString());
    return names;
}

// Reduces records to their control numbers so that a whole result list, order included, fits in
// one expectation.
std::vector<std::string> control_numbers(const std::vector<DocumentRecord>& records)
{
    std::vector<std::string> numbers;
    for (const auto& r : records)
        numbers.push_back(r.control_number);
    return numbers;
}

// Counts the entries directly inside folder, without recursing. A missing folder counts as zero
// instead of throwing, because the error_code overload is used.
std::size_t files_in(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace

// Empties the categories table behind an open store, then checks that the next store to open
// inserts the seven defaults again.
TEST_F(StoreTest, DeletedCategoriesAreRefilledByTheNextStore)
{
    {
        auto db = open_store();
        // A second read-write connection deletes while the first store is still open; the store's
        // next read sees the empty table.
        SQLite::Database(db_path(), SQLite::OPEN_READWRITE).exec("DELETE FROM categories");
        EXPECT_TRUE(db->get_all_categories().empty());
    }
    auto db = open_store();
    EXPECT_EQ(db->get_all_categories().size(), 7u);
    SQLite::Database check(db_path());
    // One distinct created_at means every refilled category got the same timestamp.
    EXPECT_EQ(check.execAndGet("SELECT COUNT(DISTINCT created_at) FROM categories").getInt(), 1);
}

// The legacy table has the nine columns up to created_at, so only tags, total_amount and vendor
// are missing.
TEST_F(StoreTest, MigratesAFileWithOnlyTheNineCreationColumns)
{
    fs::create_directories(db_path().parent_path());
    {
        SQLite::Database old(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(
            "CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, control_number TEXT UNIQUE NOT NULL, "
            "category TEXT NOT NULL, date TEXT NOT NULL, file_path TEXT NOT NULL, summary TEXT, "
            "document_type TEXT DEFAULT 'image', created_at TEXT NOT NULL)");
        old.exec("INSERT INTO documents VALUES (1, 'n', 'c', 'Other', '2024-01-01', '/x.png', 's', 'image', 't')");
    }
    testing::internal::CaptureStdout();
    auto db = open_store();
    const std::string out = testing::internal::GetCapturedStdout();
    // The three notices must appear together and in this order, one per added column.
    EXPECT_NE(out.find("Adding tags column to documents table\n"
                       "Adding total_amount column to documents table\n"
                       "Adding vendor column to documents table\n"),
              std::string::npos)
        << out;
    // document_type already exists, so no notice may name it.
    EXPECT_EQ(out.find("document_type"), std::string::npos);
    EXPECT_EQ(column_names(db_path()).size(), 12u);
    const auto record = db->get_document_by_control_number("c");
    ASSERT_TRUE(record);
    // The added tags column is null for the old row, which reads back as an empty optional.
    EXPECT_FALSE(record->tags);

    // A second opening has nothing left to add.
    testing::internal::CaptureStdout();
    // Migration only adds absent columns, so after the first opening there is nothing to announce.
    open_store();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Adding"), std::string::npos);
}

// Files made before the listing indexes existed gain them at their first opening, rows untouched, and
// the listing order and its filtered forms are then read from an index instead of sorted.
TEST_F(StoreTest, LegacyFileGainsTheListingIndexesAndKeepsItsRows)
{
    fs::create_directories(db_path().parent_path());
    // Renders every row as one string, with "<null>" for NULL and "|" after each value, so NULL
    // differs from empty text and the whole table compares as one vector.
    const auto all_rows = [](SQLite::Database& db) {
        std::vector<std::string> rows;
        SQLite::Statement query(db, "SELECT id, name, control_number, category, date, file_path, summary, "
                                    "document_type, created_at, tags, total_amount, vendor FROM documents ORDER BY id");
        while (query.executeStep()) {
            std::string row;
            for (int c = 0; c < query.getColumnCount(); ++c)
                row += (query.getColumn(c).isNull() ? std::string("<null>") : query.getColumn(c).getString()) + "|";
            rows.push_back(row);
        }
        return rows;
    };
    std::vector<std::string> before;
    {
        SQLite::Database old(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(
            "CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, control_number TEXT UNIQUE NOT NULL, "
            "category TEXT NOT NULL, date TEXT NOT NULL, file_path TEXT NOT NULL, summary TEXT, "
            "document_type TEXT DEFAULT 'image', created_at TEXT NOT NULL, tags TEXT, total_amount TEXT, vendor TEXT)");
        old.exec("CREATE TABLE categories (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, description TEXT, "
                 "created_at TEXT NOT NULL)");
        // Generates 500 rows. Rows where i % 3 is 0 are Invoices, which gives 166 (3, 6 … 498).
        // Both created_at parts depend only on i % 60 (7·60 is a multiple of 60), so only 60
        // distinct times exist and the listing order has many ties.
        old.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                 "INSERT INTO documents SELECT i, 'Doc ' || i, 'CN-' || i, CASE i % 3 WHEN 0 THEN 'Invoice' ELSE "
                 "'Receipt' END, printf('2024-%02d-15', 1 + i % 12), '/f/' || i || '.png', CASE WHEN i % 5 = 0 "
                 "THEN NULL ELSE 's' END, 'image', printf('2024-01-01T00:%02d:%02d', (i * 7) % 60, i % 60), "
                 "'t', '1.00', NULL FROM n");
        before = all_rows(old);
    }
    auto db = open_store();
    SQLite::Database check(db_path());
    EXPECT_EQ(all_rows(check), before);

    std::vector<std::string> indexes;
    SQLite::Statement listed(check, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'documents' "
                                    "AND sql IS NOT NULL ORDER BY name");
    while (listed.executeStep())
        indexes.push_back(listed.getColumn(0).getString());
    EXPECT_EQ(indexes, (std::vector<std::string>{"idx_documents_category_created_at", "idx_documents_created_at",
                                                 "idx_documents_date_created_at"}));

    // Collects the detail column (index 3) of EXPLAIN QUERY PLAN for the listing query. "TEMP
    // B-TREE" there would mean SQLite sorts rows itself, while "COVERING INDEX" means the index
    // alone answers the query.
    const auto plan = [&](const std::string& where) {
        std::string text;
        SQLite::Statement explain(check, "EXPLAIN QUERY PLAN SELECT id FROM documents" + where +
                                             " ORDER BY created_at DESC LIMIT 12 OFFSET 400");
        while (explain.executeStep())
            text += explain.getColumn(3).getString() + "\n";
        return text;
    };
    // Both the unfiltered listing and the category-filtered one must avoid a sort.
    for (const std::string where : {"", " WHERE category = 'Invoice'"}) {
        const std::string text = plan(where);
        EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << where << "\n" << text;
        EXPECT_NE(text.find("COVERING INDEX"), std::string::npos) << where << "\n" << text;
    }

    // The page through the store is the same with the indexes as a plain sort gives.
    const auto page = db->get_paginated_documents({.category = "Invoice"}, 3, 12);
    // Page 3 of 12 starts at OFFSET 24, that is (3 − 1) × 12. id breaks the many created_at ties.
    SQLite::Statement expected(check, "SELECT id FROM documents WHERE category = 'Invoice' "
                                      "ORDER BY created_at DESC, id LIMIT 12 OFFSET 24");
    std::vector<std::string> expected_times;
    while (expected.executeStep())
        expected_times.push_back(db->get_document_by_id(expected.getColumn(0).getInt64())->at("created_at"));
    std::vector<std::string> times;
    for (const auto& record : page["data"])
        times.push_back(record["created_at"]);
    EXPECT_EQ(times, expected_times);
    // 166 is the number of Invoice rows among the 500 generated.
    EXPECT_EQ(page["pagination"]["totalItems"], 166);
}

// This legacy table lacks both document_type and summary, besides the three later columns.
TEST_F(StoreTest, MigratesAFileWithoutDocumentTypeAndMarksItsPdfRows)
{
    fs::create_directories(db_path().parent_path());
    {
        SQLite::Database old(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(
            "CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, control_number TEXT UNIQUE NOT NULL, "
            "category TEXT NOT NULL, date TEXT NOT NULL, file_path TEXT NOT NULL, created_at TEXT NOT NULL)");
        old.exec("INSERT INTO documents VALUES (1, 'a', 'A', 'Other', 'd', '/f/a.PDF', 't')");
        old.exec("INSERT INTO documents VALUES (2, 'b', 'B', 'Other', 'd', '/f/b.pdf', 't')");
        old.exec("INSERT INTO documents VALUES (3, 'c', 'C', 'Other', 'd', '/f/c.png', 't')");
    }
    testing::internal::CaptureStdout();
    auto db = open_store();
    const std::string out = testing::internal::GetCapturedStdout();
    // document_type is announced before summary, and tags follows directly after.
    EXPECT_NE(out.find("Adding document_type column to documents table\nAdding summary column to documents table\n"
                       "Adding tags column"),
              std::string::npos)
        << out;
    // Migrated columns stand at the end in the order they were added; records are read by name.
    EXPECT_EQ(column_names(db_path()),
              (std::vector<std::string>{"id", "name", "control_number", "category", "date", "file_path", "created_at",
                                        "document_type", "summary", "tags", "total_amount", "vendor"}));
    const auto all = db->get_all_documents();
    ASSERT_EQ(all.size(), 3u);
    // A path ending in .PDF or .pdf marks the row as pdf whatever its case; other rows get
    // "image".
    EXPECT_EQ(all[0].document_type.value_or(""), "pdf");
    EXPECT_EQ(all[1].document_type.value_or(""), "pdf");
    EXPECT_EQ(all[2].document_type.value_or(""), "image");
    EXPECT_EQ(all[0].created_at, "t");
    // Even though migrated columns sit at the end of the table, the JSON form still begins with
    // id.
    EXPECT_EQ(db->get_document_by_id(1)->begin().value(), 1);
}

// One row of the database-path table: the db_path setting to write, and where the store's file is
// expected to appear.
struct PathCase {
    const char* label;
    std::string db_path_setting;  // "<program>" stands for the program folder's seed path
    std::string expected;         // relative to the per-user folder, or absolute when it starts with "/"
};

// Lets gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.label;
}

class DbPathTest : public StoreTest, public ::testing::WithParamInterface<PathCase> {};

// Each case writes its db_path into otherwise default settings and checks both the path the store
// reports and that a file exists there.
TEST_P(DbPathTest, ResolvesTheDatabasePath)
{
    const PathCase& c = GetParam();
    auto settings = default_settings();
    std::string given = c.db_path_setting;
    if (given == "<program>")
        given = (m_dir / "program" / "database" / "documents.db").string();
    // "<tmp>/" is six characters, so "<tmp>/elsewhere/mine.db" becomes m_dir/elsewhere/mine.db.
    if (given.rfind("<tmp>", 0) == 0)
        given = (m_dir / given.substr(6)).string();
    settings["db_path"] = given;
    write_settings(settings);
    auto db = open_store();
    // Expected paths without the "<tmp>" prefix are taken relative to appdata().
    const fs::path expected =
        c.expected.rfind("<tmp>", 0) == 0 ? m_dir / c.expected.substr(6) : appdata() / c.expected;
    EXPECT_EQ(db->db_file(), expected);
    EXPECT_TRUE(fs::is_regular_file(expected));
}

// A relative path under Database is kept, and backslashes are accepted in it. Other relative
// folders, a bare name and the program's seed path all fall back to database/documents.db, while
// an absolute path elsewhere is used as given.
INSTANTIATE_TEST_SUITE_P(
    Paths, DbPathTest,
    ::testing::Values(PathCase{"UnderDatabaseFolder", "Database/Archive.db", "Database/Archive.db"},
                      PathCase{"BackslashAccepted", "Database\\Archive.db", "Database/Archive.db"},
                      PathCase{"OtherRelativeFolder", "other/x.db", "database/documents.db"},
                      PathCase{"BareName", "x.db", "database/documents.db"},
                      PathCase{"ProgramSeedPath", "<program>", "database/documents.db"},
                      PathCase{"OtherAbsolutePath", "<tmp>/elsewhere/mine.db", "<tmp>/elsewhere/mine.db"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StoreTest, SettingsThatAreNotTextCountAsTheirDefaults)
{
    // A hand-edited settings file must not keep the window from starting: the store opens as with
    // the default of the key that holds a number or null.
    for (const char* key : {"db_path", "storage_method", "storage_directory"}) {
        auto settings = default_settings();
        // db_path is given the number 5, and the other two keys are given null.
        settings[key] = key == std::string("db_path") ? nlohmann::ordered_json(5) : nlohmann::ordered_json(nullptr);
        write_settings(settings);
        std::unique_ptr<DocumentDatabase> db;
        ASSERT_NO_THROW(db = open_store()) << key;
        // The fallback file sits under appdata_base(), not appdata().
        EXPECT_EQ(db->db_file(), appdata_base() / "database" / "documents.db") << key;
        // settings() reports the defaults, so the bad value is replaced rather than carried along.
        EXPECT_EQ(db->settings(), default_settings()) << key;
    }
}

TEST_F(StoreTest, SettingsThatAreNotAnObjectCountAsTheDefaults)
{
    // A settings file that parses as JSON but holds an array, not an object.
    write_text_file(settings_file(), "[1, 2]");
    // Built directly, with no database path argument, reading only this settings file.
    DocumentDatabase db(std::nullopt, settings_file());
    EXPECT_EQ(db.db_file(), appdata_base() / "database" / "documents.db");
    EXPECT_EQ(db.settings(), default_settings());
}

TEST_F(StoreTest, FirstStoreCopiesTheSeedWithItsTimesAndTheSecondCopiesNothing)
{
    const fs::path seed = m_dir / "program" / "database" / "documents.db";
    fs::create_directories(seed.parent_path());
    // A seed that already has the full schema is not written to by the store, so its times show.
    open_store(seed.parent_path() / "schema.db");
    fs::copy_file(seed.parent_path() / "schema.db", seed, fs::copy_options::overwrite_existing);
    fs::remove(seed.parent_path() / "schema.db");
    {
        SQLite::Database s(seed, SQLite::OPEN_READWRITE);
        // The marker table tells the seed's contents apart from a freshly created store file.
        s.exec("CREATE TABLE marker (x TEXT)");
        s.exec("INSERT INTO marker VALUES ('seeded')");
    }
    // Backdating the seed by 30 hours makes a copy that keeps times distinguishable from a fresh
    // write.
    const auto seed_time = fs::file_time_type::clock::now() - std::chrono::hours(30);
    fs::last_write_time(seed, seed_time);
    {
        auto db = open_store();
        SQLite::Database check(db_path());
        EXPECT_EQ(check.execAndGet("SELECT x FROM marker").getString(), "seeded");
    }
    // The per-user file carries the seed's modification time, so it was copied with its times and
    // not rewritten afterwards.
    EXPECT_EQ(fs::last_write_time(db_path()), seed_time);
    EXPECT_EQ(files_in(db_path().parent_path()), 1u);  // no temporary name left behind
    {
        SQLite::Database s(seed, SQLite::OPEN_READWRITE);
        // The seed changes after the copy; the second store must keep the per-user file it already
        // has.
        s.exec("UPDATE marker SET x = 'changed'");
    }
    auto db = open_store();
    SQLite::Database check(db_path());
    EXPECT_EQ(check.execAndGet("SELECT x FROM marker").getString(), "seeded");
}

TEST_F(StoreTest, LookupsSelectByCategoryDateRangeAndNamePattern)
{
    auto db = open_store();
    const auto src = source_file("s.png").string();
    ASSERT_TRUE(db->add_document("Water bill", "1", "Invoice", "2024-02-01", src));
    ASSERT_TRUE(db->add_document("Gas_bill", "2", "Invoice", "2024-02-29", src));
    ASSERT_TRUE(db->add_document("Lease", "3", "Contract", "2024-03-01", src));
    // The lower-case category and the short date "2024-02-1" are there to test exact category
    // matching and textual date comparison.
    ASSERT_TRUE(db->add_document("water filter", "4", "invoice", "2024-02-1", src));
    // The category match is case-sensitive, so document 4 with "invoice" is left out.
    EXPECT_EQ(control_numbers(db->get_documents_by_category("Invoice")), (std::vector<std::string>{"1", "2"}));
    // "2024-02-1" is greater than "2024-02-01" ('1' > '0' at the ninth character) and less than
    // "2024-02-29" ('1' < '2'), so it falls inside the range.
    EXPECT_EQ(control_numbers(db->get_documents_by_date_range("2024-02-01", "2024-02-29")),
              (std::vector<std::string>{"1", "2", "4"}));  // "2024-02-1" compares as text
    // The name search ignores case: "WATER" finds both "Water bill" and "water filter".
    EXPECT_EQ(control_numbers(db->get_documents_by_name("WATER")), (std::vector<std::string>{"1", "4"}));
    EXPECT_EQ(control_numbers(db->get_documents_by_name("s_b")), (std::vector<std::string>{"2"}));
    // With no filter, the four documents come back in the order they were added.
    EXPECT_EQ(control_numbers(db->get_all_documents()), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_FALSE(db->get_document_by_control_number("x"));
    EXPECT_FALSE(db->get_document_by_id(99));
}

TEST_F(StoreTest, StorageNameIsTheControlNumberAndTheSourceExtension)
{
    auto db = open_store();
    ASSERT_TRUE(db->add_document("n", "NOEXT", "Other", "d", source_file("noext").string()));
    ASSERT_TRUE(db->add_document("n", "DOT", "Other", "d", source_file(".hidden").string()));
    ASSERT_TRUE(db->add_document("n", "MULTI", "Other", "d", source_file("a.tar.GZ").string()));
    // A source with no extension is stored with .png.
    EXPECT_EQ(db->get_document_by_control_number("NOEXT")->file_path, (appdata() / "images" / "NOEXT.png").string());
    // ".hidden" counts as a stem with no extension under std::filesystem, so it also gets .png.
    EXPECT_EQ(db->get_document_by_control_number("DOT")->file_path, (appdata() / "images" / "DOT.png").string());
    // Only the last extension is kept, with its case: a.tar.GZ gives MULTI.GZ.
    EXPECT_EQ(db->get_document_by_control_number("MULTI")->file_path, (appdata() / "images" / "MULTI.GZ").string());
}

TEST_F(StoreTest, TagUpdatesByIdOrControlNumber)
{
    auto db = open_store();
    const auto id = db->add_document("n", "C1", "Other", "d", source_file("a.png").string(), {.tags = "old"});
    ASSERT_TRUE(id);
    EXPECT_TRUE(db->update_document_tags(id, std::nullopt, "by,id"));
    EXPECT_EQ(db->get_document_by_control_number("C1")->tags.value_or(""), "by,id");
    EXPECT_TRUE(db->update_document_tags(std::nullopt, "C1", "by number"));
    EXPECT_EQ(db->get_document_by_control_number("C1")->tags.value_or(""), "by number");
    // An unknown id still returns true and changes no row, so true here does not mean that a row
    // matched.
    EXPECT_TRUE(db->update_document_tags(12345, std::nullopt, "nobody"));
    EXPECT_EQ(db->get_document_by_control_number("C1")->tags.value_or(""), "by number");

    testing::internal::CaptureStdout();
    // With neither key given, the update is refused and the reason is printed.
    EXPECT_FALSE(db->update_document_tags(std::nullopt, std::nullopt, "x"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error updating document tags: Either doc_id or control_number must be provided\n");
}

TEST_F(StoreTest, CategoryOperations)
{
    auto db = open_store();
    const auto id = db->add_category("bills", "lower case");
    ASSERT_TRUE(id);
    // A name that already exists is refused, and so is an empty name.
    EXPECT_FALSE(db->add_category("bills"));
    EXPECT_FALSE(db->add_category(""));
    const auto names = db->get_all_categories();
    // Lower-case "b" sorts after every capital letter, so the new category ends the name-ordered
    // list.
    EXPECT_EQ(names.back()["name"], "bills");  // after every capitalised default
    EXPECT_EQ(names.back().dump(), R"({"id":)" + std::to_string(*id) + R"(,"name":"bills","description":"lower case"})");

    // Renaming a category to its own current name is allowed.
    EXPECT_TRUE(db->update_category(*id, "bills", "same name"));
    // Renaming to a name another category holds is refused, and so is updating an id that does not
    // exist.
    EXPECT_FALSE(db->update_category(*id, "Invoice", "taken"));
    EXPECT_FALSE(db->update_category(9999, "x", "y"));
    EXPECT_EQ(db->get_all_categories().back()["description"], "same name");

    ASSERT_TRUE(db->add_document("n", "C1", "bills", "d", source_file("a.png").string()));
    EXPECT_FALSE(db->delete_category(*id));  // a document names it
    ASSERT_TRUE(db->delete_document("C1"));
    EXPECT_TRUE(db->delete_category(*id));
    // A second delete finds no row and returns false, leaving the seven defaults.
    EXPECT_FALSE(db->delete_category(*id));
    EXPECT_EQ(db->get_all_categories().size(), 7u);
}

// Everything the add and delete rules say, once per strategy.
class StoreStrategyTest : public StoreTest, public ::testing::WithParamInterface<std::string> {
protected:
    // The base set-up runs first, and the switch to the database strategy happens before any test
    // body opens a store.
    void SetUp() override
    {
        StoreTest::SetUp();
        if (GetParam() == "database")
            use_database_strategy();
    }
    bool is_database() const { return GetParam() == "database"; }
    // Counts BLOB rows through a separate connection, and gives zero when the document_blobs table
    // has not been created.
    std::size_t blob_rows()
    {
        SQLite::Database check(db_path());
        if (!check.tableExists("document_blobs"))
            return 0;
        return static_cast<std::size_t>(check.execAndGet("SELECT COUNT(*) FROM document_blobs").getInt64());
    }
    // Stored items are counted as BLOB rows or as files in the images folder, depending on the
    // strategy.
    std::size_t stored_count() { return is_database() ? blob_rows() : files_in(appdata() / "images"); }
};

TEST_P(StoreStrategyTest, AddsLooksUpAndDeletes)
{
    auto db = open_store();
    const auto id = db->add_document("Scan", "CN-1", "Receipt", "2024-01-02", source_file("page.pdf", "PDFBYTES").string(),
                                     {.summary = "sum", .tags = "t1", .document_type = "pdf", .vendor = "Shop"});
    ASSERT_TRUE(id);
    const auto record = db->get_document_by_control_number("CN-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, *id);
    // The database strategy records only the storage name, while the filesystem strategy records
    // the full path; read_bytes accepts either form.
    EXPECT_EQ(record->file_path, is_database() ? "CN-1.pdf" : (appdata() / "images" / "CN-1.pdf").string());
    EXPECT_EQ(db->storage().read_bytes(record->file_path).value_or(""), "PDFBYTES");
    EXPECT_EQ(record->summary.value_or(""), "sum");
    EXPECT_EQ(record->vendor.value_or(""), "Shop");
    // created_at is ISO text with "T" at index 10: 19 characters without a fraction, or 26 with a
    // dot and six fractional digits.
    EXPECT_TRUE(record->created_at.size() == 19 || record->created_at.size() == 26) << record->created_at;
    EXPECT_EQ(record->created_at[10], 'T');

    std::istringstream upload("uploaded");
    // The bytes come from the stream, so "phone photo.JPG" need not exist on disk.
    ASSERT_TRUE(db->add_document("Up", "CN-2", "Other", "d", "phone photo.JPG", {.image_data = &upload}));
    EXPECT_EQ(db->storage().read_bytes(db->get_document_by_control_number("CN-2")->file_path).value_or(""), "uploaded");

    testing::internal::CaptureStdout();
    EXPECT_TRUE(db->delete_document("CN-1"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Document CN-1 deleted successfully\n");
    EXPECT_FALSE(db->get_document_by_control_number("CN-1"));
    // Deleting removes the stored copy as well as the row, and a second delete returns false.
    EXPECT_FALSE(db->storage().has_document("CN-1.pdf"));
    EXPECT_FALSE(db->delete_document("CN-1"));
    // Only CN-2's copy is left.
    EXPECT_EQ(stored_count(), 1u);
}

TEST_P(StoreStrategyTest, DuplicateControlNumberOrTakenStorageNameChangesNothing)
{
    auto db = open_store();
    ASSERT_TRUE(db->add_document("First", "DUP", "Other", "d", source_file("a.png", "first").string()));
    const auto before = db->get_document_by_control_number("DUP");

    testing::internal::CaptureStdout();
    EXPECT_FALSE(db->add_document("Second", "DUP", "Other", "d", source_file("b.png", "second").string()));
    // A different extension gives a different storage name, yet the repeated control number still
    // refuses the add.
    EXPECT_FALSE(db->add_document("Other ext", "DUP", "Other", "d", source_file("c.jpg", "third").string()));
    const std::string out = testing::internal::GetCapturedStdout();
    // The failure message is printed at the very start of the captured output.
    EXPECT_EQ(out.rfind("Error saving document: ", 0), 0u) << out;

    // A stored file or BLOB of the storage name without a record also refuses the add.
    db->storage().save_document(std::filesystem::path(source_file("stray.png", "stray")), "TAKEN.png");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(db->add_document("Taken", "TAKEN", "Other", "d", source_file("d.png", "new").string()));
    // Discards the refusal message so that it does not leak into the test log.
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(db->get_all_documents().size(), 1u);
    EXPECT_EQ(db->get_document_by_control_number("DUP")->name, before->name);
    EXPECT_EQ(db->storage().read_bytes(before->file_path).value_or(""), "first");
    EXPECT_EQ(db->storage().read_bytes(is_database() ? "TAKEN.png" : (appdata() / "images" / "TAKEN.png").string())
                  .value_or(""),
              "stray");
    // Two items remain stored: DUP's first copy and the stray TAKEN.png.
    EXPECT_EQ(stored_count(), 2u);
}

TEST_P(StoreStrategyTest, FailedAddLeavesNoRowNoFileAndNoOpenTransaction)
{
    auto db = open_store();
    // Through a second connection, a trigger is added that aborts any insert named "boom", so that
    // the insert fails after the copy could already have been made.
    SQLite::Database(db_path(), SQLite::OPEN_READWRITE)
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON documents WHEN NEW.name = 'boom' "
              "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(db->add_document("boom", "B1", "Other", "d", source_file("a.png").string()));
    // A missing source file must also fail cleanly.
    EXPECT_FALSE(db->add_document("missing source", "B2", "Other", "d", (m_dir / "nope.png").string()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error saving document: refused by trigger"), std::string::npos) << out;
    EXPECT_TRUE(db->get_all_documents().empty());
    // Neither failure leaves a file or BLOB behind.
    EXPECT_EQ(stored_count(), 0u);

    // Had the failure left a transaction open, this writer would wait out the busy timeout and fail.
    auto other = open_store();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(other->add_document("fine", "OK1", "Other", "d", source_file("b.png").string()));
    EXPECT_TRUE(other->add_category("New one"));
    // Two seconds is well below the wait a blocked writer would show.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The store that saw the failures can still write.
    EXPECT_TRUE(db->add_document("fine too", "OK2", "Other", "d", source_file("c.png").string()));
}

TEST_P(StoreStrategyTest, ResolvesADocumentFileForTheViewers)
{
    auto db = open_store();
    ASSERT_TRUE(db->add_document("n", "R1", "Other", "d", source_file("a.pdf", "%PDF bytes").string()));
    const std::string reference = db->get_document_by_control_number("R1")->file_path;
    // Under the database strategy, the BLOB is written out to a private temporary file that keeps
    // the extension.
    const auto resolved = db->resolve_document_file(reference);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(read_text_file(*resolved), "%PDF bytes");
    if (is_database()) {
        EXPECT_EQ(resolved->extension(), ".pdf");
        EXPECT_EQ(resolved->parent_path(), private_temp_folder());
        // The copy is readable and writable by its owner only.
        EXPECT_EQ(fs::status(*resolved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // Looking again reuses the one copy instead of leaving another file behind.
        const auto entries = std::distance(fs::directory_iterator(private_temp_folder()), {});
        EXPECT_EQ(db->resolve_document_file(reference), resolved);
        EXPECT_EQ(std::distance(fs::directory_iterator(private_temp_folder()), {}), entries);
        // A replaced BLOB shows its new bytes through the same copy.
        db->storage().save_document(fs::path(source_file("b.pdf", "%PDF replaced")), reference);
        EXPECT_EQ(db->resolve_document_file(reference), resolved);
        EXPECT_EQ(read_text_file(*resolved), "%PDF replaced");
        // Removed here so that the temporary copy does not outlast the test.
        fs::remove(*resolved);
    } else {
        // A filesystem record resolves to its recorded path unchanged.
        EXPECT_EQ(resolved->string(), reference);
    }
    // An unknown storage name and an empty reference both resolve to nothing.
    EXPECT_FALSE(db->resolve_document_file("no-such-document.pdf"));
    EXPECT_FALSE(db->resolve_document_file(""));
}

TEST_P(StoreStrategyTest, RowsNamingFilesOutsideTheStorageFolderResolveToNothing)
{
    // A restored or hand-edited database can name any path; only the storage folder's own files open.
    auto db = open_store();
    const fs::path storage = appdata() / "images";
    fs::create_directories(storage);
    write_text_file(storage / "inside.pdf", "inside");
    const fs::path outside = source_file("secret.txt", "secret");
    // A link inside the storage folder pointing at a file outside it.
    fs::create_symlink(outside, storage / "link.pdf");
    fs::create_directories(storage / "sub");
    // Escapes through "..", a link, a link reached through "sub/..", and the folder itself are
    // refused, while a plain file inside opens even when named through "sub/..". Paths are judged
    // by where they lead, not by how they are spelled.
    const struct {
        fs::path file_path;
        bool opened;
    } cases[] = {
        {outside, false},
        {storage / ".." / ".." / "sources" / "secret.txt", false},
        {storage / "link.pdf", false},
        {storage / "sub" / ".." / "link.pdf", false},
        {storage, false},
        {storage / "inside.pdf", true},
        {storage / "sub" / ".." / "inside.pdf", true},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const auto resolved = db->resolve_document_file(c.file_path.string());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(resolved.has_value(), c.opened) << c.file_path;
        // file_in_storage must agree with resolve_document_file on every case.
        EXPECT_EQ(db->file_in_storage(c.file_path.string()).has_value(), c.opened) << c.file_path;
        if (c.opened) {
            EXPECT_EQ(read_text_file(*resolved), "inside");
        } else if (fs::is_regular_file(c.file_path)) {
            EXPECT_NE(out.find("Refused to open " + c.file_path.string()), std::string::npos) << out;
        }
    }
}

// Every StoreStrategyTest case runs once with files and once with BLOBs, named by the parameter.
INSTANTIATE_TEST_SUITE_P(Strategies, StoreStrategyTest, ::testing::Values("filesystem", "database"),
                         [](const auto& info) { return info.param; });

TEST_F(StoreTest, StorageFolderFromTheSettingsAndTheConsoleLine)
{
    // Without a storage_directory key, the folder defaults to images under appdata().
    write_text_file(settings_file(), R"({"storage_method": "filesystem"})");
    testing::internal::CaptureStdout();
    auto missing_key = open_store();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Using filesystem storage strategy with path: " +
                                                          (appdata() / "images").string() + "\n"),
              std::string::npos);
    // The reference cast throws std::bad_cast if the strategy is not FilesystemStorage.
    EXPECT_EQ(dynamic_cast<FilesystemStorage&>(missing_key->storage()).base_directory(), appdata() / "images");

    write_text_file(settings_file(), R"({"storage_directory": "scans"})");
    // A relative storage_directory is taken under appdata(), while an absolute one is used as
    // given.
    EXPECT_EQ(dynamic_cast<FilesystemStorage&>(open_store()->storage()).base_directory(), appdata() / "scans");
    const std::string absolute = (m_dir / "elsewhere").string();
    write_text_file(settings_file(), R"({"storage_directory": ")" + absolute + R"("})");
    EXPECT_EQ(dynamic_cast<FilesystemStorage&>(open_store()->storage()).base_directory(), absolute);

    // Only the exact word "filesystem" names the folder in the line; any other method names the file.
    write_text_file(settings_file(), R"({"storage_method": "Database", "storage_directory": null})");
    testing::internal::CaptureStdout();
    auto blobs = open_store();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Using Database storage strategy with path: " +
                                                          db_path().string() + "\n"),
              std::string::npos);
    // The pointer cast yields null unless the storage is DatabaseStorage.
    EXPECT_NE(dynamic_cast<DatabaseStorage*>(&blobs->storage()), nullptr);
}
