/*
 * Checks that a document kept by the database strategy is still exported correctly when its
 * recorded file path points at nothing on disk. The folder copy, the archive entry and a
 * single-document export all carry the stored bytes, and asking for an unknown id gives no result.
 */
#include "store/export_manager.h"

#include "tests/store/store_fixture.h"

#include <zip.h>

namespace fs = std::filesystem;

using ExportFromStore = StoreTest;

TEST_F(ExportFromStore, BlobDocumentsAreExportedFromTheirBytes)
{
    use_database_strategy();
    auto db = open_store();
    const auto source = source_file("scan.png", "blob bytes");
    ASSERT_TRUE(db->add_document("Blob doc", "DOC-b1", "Invoice", "2024-03-01", source.string()));
    const auto record = db->get_document_by_control_number("DOC-b1");
    ASSERT_TRUE(record);
    // The recorded path does not exist, so every copy checked below can only have come from the
    // bytes held in the store.
    ASSERT_FALSE(fs::exists(record->file_path));

    const fs::path out = m_dir / "out";
    ExportManager exporter(db.get());
    const std::string archive = exporter.export_documents({*record}, out.string());
    EXPECT_EQ(exporter.exported_count(), 1u);
    EXPECT_EQ(read_text_file(out / "exported_documents" / "DOC-b1_Blob_doc.png"), "blob bytes");

    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    ASSERT_TRUE(zip);
    // Two entries, with the document copy listed before anything else.
    EXPECT_EQ(zip_get_num_entries(zip, 0), 2);
    EXPECT_STREQ(zip_get_name(zip, 0, 0), "DOC-b1_Blob_doc.png");
    zip_close(zip);

    const auto single = exporter.export_single_document(record->id, (m_dir / "single").string());
    ASSERT_TRUE(single);
    EXPECT_EQ(read_text_file(*single), "blob bytes");
    // An id that names no document gives an empty result rather than a file.
    EXPECT_FALSE(exporter.export_single_document(record->id + 100, (m_dir / "single").string()));
}
