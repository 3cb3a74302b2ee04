#include "store/document_query.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

namespace {

// Up to this many tag pieces become one LIKE term each.
constexpr std::size_t kMaxTagTerms = 64;
// Up to this many trigrams of a search term go to the index: a few already leave few rows, and each
// one more is a list of rows to read.
constexpr std::size_t kMaxIndexTrigrams = 32;

std::string trim(const std::string& text)
{
    const char* blanks = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Where each character (code point) of valid UTF-8 text starts, and the text's end last; nothing
// for anything else.
std::optional<std::vector<std::size_t>> utf8_starts(const std::string& text)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(i);
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (size == 0 || i + size > text.size())
            return std::nullopt;
        for (std::size_t k = 1; k < size; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return std::nullopt;
        i += size;
    }
    starts.push_back(text.size());
    return starts;
}

// The characters a stored amount loses before it is read as a number; the SQL below drops the same.
constexpr std::string_view kAmountDropped[] = {"$", "\u20ac", "\u00a3", ",", " "};

// A plain decimal number: [+-] digits [. digits] [e [+-] digits], with digits on at least one side of
// the point. from_chars alone would also take "inf", "nan" and hexadecimal forms.
bool plain_number(std::string_view text)
{
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == text.size();
}

}  // namespace

std::optional<double> read_amount(std::string_view text)
{
    std::string kept(text);
    for (const std::string_view dropped : kAmountDropped)
        for (std::size_t at = kept.find(dropped); at != std::string::npos; at = kept.find(dropped, at))
            kept.erase(at, dropped.size());
    if (!plain_number(kept))
        return std::nullopt;
    const char* first = kept.data() + (kept.front() == '+' ? 1 : 0);
    double value = 0;
    const auto [end, error] = std::from_chars(first, kept.data() + kept.size(), value);
    if (error != std::errc() || end != kept.data() + kept.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

AmountBoundError::AmountBoundError(Bound bound, std::string text)
    : std::invalid_argument(std::string(bound == Bound::min_total ? "min_total" : "max_total") +
                            " must be a number, not \"" + text + "\""),
      m_bound(bound),
      m_text(std::move(text))
{
}

std::string AmountBoundError::message_for(std::string_view label) const
{
    return std::string(label) + " must be a number, not \"" + m_text + "\"";
}

void bind_query_values(SQLite::Statement& statement, const DocumentQuery& query)
{
    for (std::size_t i = 0; i < query.values.size(); ++i)
        std::visit([&](const auto& value) { statement.bind(static_cast<int>(i + 1), value); }, query.values[i]);
}

std::string text_index_match(const std::string& search_term)
{
    // The trigram tokenizer folds case (for more letters than LIKE's ASCII), so a row that LIKE
    // matches always holds every trigram of every literal run, folded alike: the index gives a
    // superset of the rows. The index keeps no positions, so each trigram is a term of its own.
    const auto starts = utf8_starts(search_term);
    if (!starts)
        return {};
    std::set<std::string> seen;
    std::string match;
    std::size_t run = 0;  // the first character of the current literal run
    for (std::size_t c = 0; c + 1 < starts->size() && seen.size() < kMaxIndexTrigrams; ++c) {
        const char character = search_term[(*starts)[c]];
        if (character == '%' || character == '_') {
            run = c + 1;
            continue;
        }
        if (c < run + 2)
            continue;
        const std::size_t from = (*starts)[c - 2];
        std::string trigram = search_term.substr(from, (*starts)[c + 1] - from);
        if (!seen.insert(trigram).second)
            continue;
        match += match.empty() ? "\"" : " AND \"";
        for (const char byte : trigram)
            match += byte == '"' ? std::string("\"\"") : std::string(1, byte);
        match += '"';
    }
    return match;
}

DocumentQuery build_document_query(const DocumentFilters& filters, TextIndexUse text_index, IdBounds bounds)
{
    // Only fixed SQL fragments go into the text; every value is bound.
    DocumentQuery query;
    std::string where;  // " AND ..." per applied filter
    std::vector<QueryValue>& values = query.values;
    auto contains = [](const std::string& text) { return "%" + text + "%"; };
    // Fixed fragments only: the characters of kAmountDropped, none of which is a quote.
    static const std::string normalised_amount = [] {
        std::string amount = "IFNULL(total_amount, '')";
        for (const std::string_view dropped : kAmountDropped)
            amount = "REPLACE(" + amount + ", '" + std::string(dropped) + "', '')";
        return "CAST(NULLIF(" + amount + ", '') AS REAL)";
    }();

    if (!filters.category.empty()) {
        where += " AND category = ?";
        values.push_back(filters.category);
    }
    if (!filters.search_term.empty()) {
        where += " AND (name LIKE ? OR control_number LIKE ? OR summary LIKE ? OR tags LIKE ? "
                 "OR IFNULL(vendor, '') LIKE ?)";
        for (int i = 0; i < 5; ++i)
            values.push_back(contains(filters.search_term));
    }
    if (!filters.tags.empty()) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (start <= filters.tags.size()) {
            const std::size_t comma = std::min(filters.tags.find(',', start), filters.tags.size());
            const std::string piece = trim(filters.tags.substr(start, comma - start));
            if (!piece.empty())
                pieces.push_back(piece);
            start = comma + 1;
        }
        const std::string all_text = trim(filters.match_all_tags);
        const bool all = all_text == "1" || all_text == "true" || all_text == "True";
        if (pieces.size() > kMaxTagTerms) {
            // One term per piece would pass the engine's limits on bound values and expression depth
            // (a 500 for a long list): the pieces go in as one JSON array instead.
            where += all ? " AND NOT EXISTS (SELECT 1 FROM json_each(?) WHERE IFNULL(documents.tags, '') NOT LIKE "
                           "'%' || value || '%')"
                         : " AND EXISTS (SELECT 1 FROM json_each(?) WHERE IFNULL(documents.tags, '') LIKE "
                           "'%' || value || '%')";
            values.push_back(nlohmann::json(pieces).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } else if (!pieces.empty()) {
            const char* joiner = all ? " AND " : " OR ";
            where += " AND (";
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                where += (i ? joiner : "");
                where += "IFNULL(tags, '') LIKE ?";
                values.push_back(contains(pieces[i]));
            }
            where += ")";
        }
    }
    if (!filters.vendor.empty()) {
        where += " AND IFNULL(vendor, '') LIKE ?";
        values.push_back(contains(filters.vendor));
    }
    if (!filters.start_date.empty()) {
        where += " AND date >= ?";
        values.push_back(filters.start_date);
    }
    if (!filters.end_date.empty()) {
        where += " AND date <= ?";
        values.push_back(filters.end_date);
    }
    // A bound goes in as the number it reads as, the way the rows' amounts are read: as text, one typed
    // with "$" or a thousands comma would be compared as text, above every number.
    const auto bound = [](const std::string& text, AmountBoundError::Bound which) -> QueryValue {
        const std::optional<double> amount = read_amount(text);
        if (!amount)
            throw AmountBoundError(which, text);
        return *amount;
    };
    if (!filters.min_total.empty() && !filters.max_total.empty()) {
        // Same as ">= ? AND <= ?", but the REPLACE chain runs once per row instead of twice.
        where += " AND " + normalised_amount + " BETWEEN ? AND ?";
        values.push_back(bound(filters.min_total, AmountBoundError::Bound::min_total));
        values.push_back(bound(filters.max_total, AmountBoundError::Bound::max_total));
    } else if (!filters.min_total.empty()) {
        where += " AND " + normalised_amount + " >= ?";
        values.push_back(bound(filters.min_total, AmountBoundError::Bound::min_total));
    } else if (!filters.max_total.empty()) {
        where += " AND " + normalised_amount + " <= ?";
        values.push_back(bound(filters.max_total, AmountBoundError::Bound::max_total));
    }

    if (const std::string match = !filters.search_term.empty() && text_index != TextIndexUse::None
                                      ? text_index_match(filters.search_term)
                                      : std::string();
        !match.empty()) {
        // The unary + keeps the planner from driving the query by the row ids.
        where += std::string(text_index == TextIndexUse::Drive ? " AND id" : " AND +id") + " IN (SELECT rowid FROM " +
                 kDocumentTextIndex + " WHERE " + kDocumentTextIndex + " MATCH ?" +
                 (bounds == IdBounds::Named ? " AND rowid BETWEEN :first_id AND :last_id" : "") + ")";
        values.push_back(match);
    }
    // Named, so they come after every "?" and take the numbers past the values'.
    if (bounds == IdBounds::Named)
        where += " AND id BETWEEN :first_id AND :last_id";

    // No condition at all rather than "WHERE 1=1": only a bare COUNT(*) takes SQLite's shortcut of
    // counting index pages instead of stepping through every row.
    if (!where.empty())
        query.where = " WHERE" + where.substr(4);
    return query;
}

std::int64_t page_offset(std::int64_t page, std::int64_t per_page)
{
    if (page <= 1)
        return 0;
    const std::int64_t skipped_pages = page - 1;
    return skipped_pages > std::numeric_limits<std::int64_t>::max() / per_page ? std::numeric_limits<std::int64_t>::max()
                                                                              : skipped_pages * per_page;
}

std::int64_t page_count(std::int64_t total_items, std::int64_t per_page)
{
    return total_items / per_page + (total_items % per_page != 0 ? 1 : 0);
}
