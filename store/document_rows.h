#pragma once
// Document records held compactly, for the long lists of the View and Search tabs: each row's texts
// side by side in one block of memory shared by many rows, where a vector of DocumentRecord would hold
// several strings per row. A list of a million rows costs a few hundred allocations instead of
// millions, and it grows without moving the rows it already has.
#include "store/document_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// The text fields of DocumentRecord, in its order.
enum class DocumentField : std::uint8_t {
    Name, ControlNumber, Category, Date, FilePath, Summary, DocumentType, CreatedAt, Tags, TotalAmount, Vendor
};
inline constexpr std::size_t kDocumentFields = 11;

class DocumentRows {
public:
    // One row's texts by field; nothing for a NULL column. The texts are copied.
    using Texts = std::array<std::optional<std::string_view>, kDocumentFields>;

    DocumentRows() = default;
    explicit DocumentRows(const std::vector<DocumentRecord>& records);

    void append(std::int64_t id, const Texts& texts);
    void append(const DocumentRecord& record);
    // Takes every row of `other`, in order, after these; `other` is left empty.
    void append(DocumentRows&& other);
    void clear();

    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    std::int64_t id(std::size_t row) const { return m_rows[row].id; }
    // The field's text; empty for NULL.
    std::string_view text(std::size_t row, DocumentField field) const;
    bool is_null(std::size_t row, DocumentField field) const;
    DocumentRecord record(std::size_t row) const;
    std::vector<DocumentRecord> records() const;

    // Walks the rows as records, each made when it is reached.
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = DocumentRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = DocumentRecord;
        const_iterator(const DocumentRows* rows, std::size_t row) : m_rows(rows), m_row(row) {}
        DocumentRecord operator*() const { return m_rows->record(m_row); }
        const_iterator& operator++()
        {
            ++m_row;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return m_row == other.m_row; }

    private:
        const DocumentRows* m_rows;
        std::size_t m_row;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    // A row in a block: the end of each field's text (from the first text byte), a bit per NULL
    // field, then the texts.
    struct Header {
        std::array<std::uint32_t, kDocumentFields> ends;
        std::uint16_t nulls;
    };
    struct Row {
        std::int64_t id;
        const char* data;  // the row's Header, then its texts
    };
    char* take(std::size_t bytes);  // room for a row of `bytes`
    Header header(std::size_t row) const;

    struct Release {
        void operator()(char* block) const;
    };
    using Block = std::unique_ptr<char[], Release>;
    static Block new_block(std::size_t bytes);

    std::vector<Row> m_rows;
    std::vector<Block> m_blocks;
    char* m_next = nullptr;  // the free part of the last block
    std::size_t m_left = 0;
    std::size_t m_held = 0;  // bytes of every block so far
};
