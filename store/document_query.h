#pragma once
// The filtered query behind get_paginated_documents: the filters become fixed SQL fragments with every
// value bound, never text spliced into the statement.
#include <cstdint>
#include <string>
#include <vector>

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

// " WHERE ..." over table `documents` (empty without filters) and its values, bound in order to the
// statement's "?".
struct DocumentQuery {
    std::string where;
    std::vector<std::string> values;
};

DocumentQuery build_document_query(const DocumentFilters& filters);

// The rows skipped before `page` (pages count from 1; the product saturates instead of overflowing).
std::int64_t page_offset(std::int64_t page, std::int64_t per_page);
std::int64_t page_count(std::int64_t total_items, std::int64_t per_page);
