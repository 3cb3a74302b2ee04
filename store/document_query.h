#pragma once
// The filtered query behind get_paginated_documents: the filters become fixed SQL fragments with every
// value bound, never text spliced into the statement.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace SQLite {
class Statement;
}

// Filters of get_paginated_documents; an empty text means the filter is absent.
struct DocumentFilters {
    std::string category{};
    std::string search_term{};
    std::string tags{};
    std::string match_all_tags{};
    std::string vendor{};
    std::string start_date{};
    std::string end_date{};
    std::string min_total{};
    std::string max_total{};
};

// The number an amount text stands for, read as the query reads the rows' amounts: every "$", "€",
// "£", "," and blank dropped. Nothing when what is left is no plain decimal number (an optional sign,
// digits with at most one point, an optional exponent), an empty rest included.
std::optional<double> read_amount(std::string_view text);

// An amount bound of the filters that read_amount cannot read; get_paginated_documents throws it.
class AmountBoundError : public std::invalid_argument {
public:
    enum class Bound { min_total, max_total };
    AmountBoundError(Bound bound, std::string text);
    Bound bound() const { return m_bound; }
    const std::string& text() const { return m_text; }
    // "{label} must be a number, not "{text}"", for the label the user knows the bound by.
    std::string message_for(std::string_view label) const;

private:
    Bound m_bound;
    std::string m_text;
};

// A value bound to a statement: a text, or an amount bound as a number.
using QueryValue = std::variant<std::string, double>;

// " WHERE ..." over table `documents` (empty without filters) and its values, bound in order to the
// statement's "?" (bind_query_values).
struct DocumentQuery {
    std::string where;
    std::vector<QueryValue> values;
};
// Binds query.values to the statement's "?" from 1 on.
void bind_query_values(SQLite::Statement& statement, const DocumentQuery& query);

// The trigram index of the searched text columns (see DocumentDatabase): rowid = documents.id.
inline constexpr const char* kDocumentTextIndex = "documents_text";

// How the search term meets that index. The LIKE terms decide exactly as without it; the index only
// narrows the rows first, when the term holds a literal run of three or more characters.
enum class TextIndexUse {
    None,   // every row is matched against the LIKE terms
    Drive,  // the rows come from the index
    Check,  // the rows come in listing order, each one looked up in the index's matches
};
// Whether the condition also holds the row ids to :first_id..:last_id, two named values bound after
// `values` (a count spread over stretches of the ids, see ParallelCount).
enum class IdBounds { None, Named };
// Throws AmountBoundError for an amount bound that is no number.
DocumentQuery build_document_query(const DocumentFilters& filters, TextIndexUse text_index = TextIndexUse::None,
                                   IdBounds bounds = IdBounds::None);

// The index query (FTS5 MATCH) that every row matching the search term's LIKE pattern also matches:
// the trigrams (three characters) of its literal runs between the wildcards, all required. Empty when
// no run is that long (the index cannot narrow the rows) or the term is not UTF-8.
std::string text_index_match(const std::string& search_term);

// The rows skipped before `page` (pages count from 1; the product saturates instead of overflowing).
std::int64_t page_offset(std::int64_t page, std::int64_t per_page);
std::int64_t page_count(std::int64_t total_items, std::int64_t per_page);
