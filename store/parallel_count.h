#pragma once
// A count of the documents that match a filter, spread over several read-only connections to the
// store's file: each counts its own stretch of row ids on its own thread. A filter that has to look at
// every row (a search term in many rows, a tag, an amount) then takes a fraction of one connection's
// time. The connections are opened at the first count and kept, mapped into memory, so later counts
// find the file's pages without a read each; they see what was committed, never a transaction still
// open on another connection.
#include "store/document_query.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace SQLite {
class Database;
}

class ParallelCount {
public:
    // `connections` of at least 1; `busy_timeout_ms` as the store's own connection waits for a lock.
    ParallelCount(std::filesystem::path db_file, std::size_t connections, int busy_timeout_ms);
    ~ParallelCount();
    ParallelCount(const ParallelCount&) = delete;
    ParallelCount& operator=(const ParallelCount&) = delete;

    std::size_t connections() const { return m_connections.size(); }

    // SELECT COUNT(*) FROM documents with `query`, built with bounded ids (see build_document_query),
    // over the ids first_id..last_id, the stretches counted at once. Nothing when a connection could
    // not be opened or a statement failed: the caller then counts on its own connection. One count at
    // a time; other callers wait.
    std::optional<std::int64_t> count(const DocumentQuery& query, std::int64_t first_id, std::int64_t last_id);

private:
    std::filesystem::path m_db_file;
    int m_busy_timeout_ms;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<SQLite::Database>> m_connections;  // null until first used
};

// The connections a machine of `cores` cores counts on: one per core, at most 8 (past that the
// threads mostly wait for memory).
std::size_t parallel_count_width(unsigned cores);
