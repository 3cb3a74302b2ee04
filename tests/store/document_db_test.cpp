#include "store_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace fs = std::filesystem;

TEST_F(StoreTest, NewFileHasTheTwelveColumnsInOrderAndTheSevenDefaultCategories)
{
    auto db = open_store();
    EXPECT_EQ(db->db_file(), db_path());
    SQLite::Database check(db_path());
    SQLite::Statement columns(check, "PRAGMA table_info(documents)");
    std::vector<std::string> names;
    while (columns.executeStep())
        names.push_back(columns.getColumn(1).getString());
    EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "control_number", "category", "date", "file_path",
                                               "summary", "document_type", "created_at", "tags", "total_amount",
                                               "vendor"}));
    const auto categories = db->get_all_categories();
    ASSERT_EQ(categories.size(), 7u);
    EXPECT_EQ(categories[0].dump(), R"({"id":3,"name":"Contract","description":"Legal agreements and contracts"})");
    std::vector<std::string> ordered;
    for (const auto& c : categories)
        ordered.push_back(c["name"]);
    EXPECT_EQ(ordered, (std::vector<std::string>{"Contract", "Invoice", "Letter", "Other", "Prescription", "Receipt",
                                                 "Report"}));
}

TEST_F(StoreTest, AddsAndLooksUpWithTheFolderStrategy)
{
    auto db = open_store();
    const auto id = db->add_document("Bill", "INV-1", "Invoice", "2024-05-31", source_file("scan.PDF").string(),
                                     {.tags = "a,b", .document_type = "pdf", .total_amount = "$1,200.50"});
    ASSERT_TRUE(id);
    const auto record = db->get_document_by_control_number("INV-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->file_path, (appdata() / "images" / "INV-1.PDF").string());
    EXPECT_EQ(read_text_file(record->file_path), "content");
    const auto keyed = db->get_document_by_id(*id);
    ASSERT_TRUE(keyed);
    EXPECT_EQ((*keyed)["document_type"], "pdf");
    EXPECT_EQ((*keyed)["total_amount"], "$1,200.50");
    EXPECT_EQ(keyed->begin().key(), "id");
}
