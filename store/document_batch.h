#pragma once
// Documents added together by an import of many files. Each file is written when it is staged, under a
// hidden temporary name in the storage folder, and its writeback starts at once; commit() waits until
// all of them are on disk, gives each its name, syncs the folder once and puts every row in with one
// commit. A single add syncs its file and commits on its own; a batch pays for that once.
//
// The safety is that of a single add: no row ever names a file that is not on disk, and a crash leaves
// temporary files (which the leftover sweep removes) or placed files that no row names. Use a batch
// on the thread that built its store.
#include "store/document_db.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class DocumentBatch {
public:
    explicit DocumentBatch(DocumentDatabase& db);
    ~DocumentBatch();  // removes the files of documents staged and not committed
    DocumentBatch(const DocumentBatch&) = delete;
    DocumentBatch& operator=(const DocumentBatch&) = delete;

    // Writes the document's file now. Its storage name is the control number and `extension`; its
    // file_path is filled in at commit. Throws std::runtime_error when the file cannot be written.
    void stage(PlacedDocument document, const std::string& extension, std::string_view bytes);
    std::size_t size() const { return m_staged.size(); }
    std::uint64_t staged_bytes() const { return m_bytes; }

    // Adds every staged document: each one's new id in order, or nothing for one the store refused.
    // When the one transaction fails, each document is added on its own instead, so one refusal costs
    // no other document its place. The batch is empty afterwards.
    std::vector<std::optional<std::int64_t>> commit();

private:
    struct Staged {
        PlacedDocument document;
        std::string extension;
        std::filesystem::path temporary;
        std::filesystem::path target;
        int fd = -1;
    };
    std::vector<std::optional<std::int64_t>> commit_together();
    std::vector<std::optional<std::int64_t>> commit_one_by_one();
    void clear();

    DocumentDatabase& m_db;
    std::vector<Staged> m_staged;
    std::uint64_t m_bytes = 0;
};
