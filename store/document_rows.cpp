#include "store/document_rows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

namespace {

// Blocks grow with the list, so a list of one row takes a small one and a long list few large ones.
constexpr std::size_t kSmallestBlock = 4096;
// The large blocks are one huge page each: a list of a million rows fills some 230 MB, and taking that
// in 4 KiB pages, each a fault on its first write, costs more than reading the rows (0.7 s on a virtual
// machine, where a fault is dear). One fault per 2 MiB instead.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargestBlock = kHugePage;

constexpr std::size_t index_of(DocumentField field)
{
    return static_cast<std::size_t>(field);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::optional<std::string> optional_of(const DocumentRows& rows, std::size_t row, DocumentField field)
{
    if (rows.is_null(row, field))
        return std::nullopt;
    return std::string(rows.text(row, field));
}

}  // namespace

DocumentRows::DocumentRows(const std::vector<DocumentRecord>& records)
{
    m_rows.reserve(records.size());
    for (const DocumentRecord& record : records)
        append(record);
}

void DocumentRows::Release::operator()(char* block) const
{
    std::free(block);
}

DocumentRows::Block DocumentRows::new_block(std::size_t bytes)
{
    if (bytes != kHugePage) {
        if (char* block = static_cast<char*>(std::malloc(bytes)))
            return Block(block);
        throw std::bad_alloc();
    }
    char* block = static_cast<char*>(std::aligned_alloc(kHugePage, kHugePage));
    if (!block)
        throw std::bad_alloc();
    // Only a hint: without transparent huge pages the block is taken in small pages as before.
    ::madvise(block, kHugePage, MADV_HUGEPAGE);
    return Block(block);
}

char* DocumentRows::take(std::size_t bytes)
{
    if (bytes > m_left) {
        const std::size_t size = std::max(bytes, std::clamp(m_held, kSmallestBlock, kLargestBlock));
        m_blocks.push_back(new_block(size));
        m_next = m_blocks.back().get();
        m_left = size;
        m_held += size;
    }
    char* start = m_next;
    m_next += bytes;
    m_left -= bytes;
    return start;
}

void DocumentRows::append(std::int64_t id, const Texts& texts)
{
    Header header{};
    std::size_t length = 0;
    for (std::size_t i = 0; i < kDocumentFields; ++i) {
        if (texts[i])
            length += texts[i]->size();
        else
            header.nulls = static_cast<std::uint16_t>(header.nulls | (1u << i));
        if (length > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("a document row of more than 4 GiB");
        header.ends[i] = static_cast<std::uint32_t>(length);
    }
    char* data = take(sizeof(Header) + length);
    std::memcpy(data, &header, sizeof header);
    char* text = data + sizeof(Header);
    for (const auto& field : texts)
        if (field && !field->empty()) {
            std::memcpy(text, field->data(), field->size());
            text += field->size();
        }
    m_rows.push_back({id, data});
}

void DocumentRows::append(const DocumentRecord& record)
{
    append(record.id, {record.name, record.control_number, record.category, record.date, record.file_path,
                       view_of(record.summary), view_of(record.document_type), record.created_at,
                       view_of(record.tags), view_of(record.total_amount), view_of(record.vendor)});
}

void DocumentRows::append(DocumentRows&& other)
{
    if (&other == this || other.empty())
        return;
    if (empty()) {
        *this = std::move(other);
        other.clear();
        return;
    }
    m_rows.insert(m_rows.end(), other.m_rows.begin(), other.m_rows.end());
    // The rows point into the blocks, which move as they are: later rows go into a fresh block.
    for (auto& block : other.m_blocks)
        m_blocks.push_back(std::move(block));
    m_held += other.m_held;
    m_next = other.m_next;
    m_left = other.m_left;
    other.clear();
}

void DocumentRows::clear()
{
    m_rows.clear();
    m_blocks.clear();
    m_next = nullptr;
    m_left = 0;
    m_held = 0;
}

DocumentRows::Header DocumentRows::header(std::size_t row) const
{
    Header header;
    std::memcpy(&header, m_rows[row].data, sizeof header);
    return header;
}

std::string_view DocumentRows::text(std::size_t row, DocumentField field) const
{
    const Header h = header(row);
    const std::size_t i = index_of(field);
    const std::uint32_t start = i == 0 ? 0 : h.ends[i - 1];
    return {m_rows[row].data + sizeof(Header) + start, h.ends[i] - start};
}

bool DocumentRows::is_null(std::size_t row, DocumentField field) const
{
    return (header(row).nulls >> index_of(field)) & 1u;
}

DocumentRecord DocumentRows::record(std::size_t row) const
{
    using F = DocumentField;
    DocumentRecord record;
    record.id = id(row);
    record.name = text(row, F::Name);
    record.control_number = text(row, F::ControlNumber);
    record.category = text(row, F::Category);
    record.date = text(row, F::Date);
    record.file_path = text(row, F::FilePath);
    record.summary = optional_of(*this, row, F::Summary);
    record.document_type = optional_of(*this, row, F::DocumentType);
    record.created_at = text(row, F::CreatedAt);
    record.tags = optional_of(*this, row, F::Tags);
    record.total_amount = optional_of(*this, row, F::TotalAmount);
    record.vendor = optional_of(*this, row, F::Vendor);
    return record;
}

std::vector<DocumentRecord> DocumentRows::records() const
{
    std::vector<DocumentRecord> records;
    records.reserve(size());
    for (std::size_t row = 0; row < size(); ++row)
        records.push_back(record(row));
    return records;
}
