#pragma once
// A count of the documents that match a filter, spread over several read-only connections to the
// store's file: each counts its own stretch of row ids on its own thread. A filter that has to look at
// every row (a search term in many rows, a tag, an amount) then takes a fraction of one connection's
// time. The connections are opened at a count and kept a while, the file mapped into memory, so the
// next counts (the next page, a refined term) find its pages without a read each; once no count came
// for `idle_close` they close and the mapped pages go with them. They see what was committed, never a
// transaction still open on another connection.
#include "store/document_query.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace SQLite {
class Database;
}

class ParallelCount {
public:
    // `connections` of at least 1; `busy_timeout_ms` as the store's own connection waits for a lock.
    ParallelCount(std::filesystem::path db_file, std::size_t connections, int busy_timeout_ms,
                  std::chrono::milliseconds idle_close = std::chrono::seconds(30));
    ~ParallelCount();
    ParallelCount(const ParallelCount&) = delete;
    ParallelCount& operator=(const ParallelCount&) = delete;

    std::size_t connections() const { return m_connections.size(); }
    // How many are open now.
    std::size_t open_connections();

    // SELECT COUNT(*) FROM documents with `query`, built with bounded ids (see build_document_query),
    // over the ids first_id..last_id, the stretches counted at once. Nothing when a connection could
    // not be opened or a statement failed: the caller then counts on its own connection. One count at
    // a time; other callers wait.
    std::optional<std::int64_t> count(const DocumentQuery& query, std::int64_t first_id, std::int64_t last_id);

private:
    void close_when_idle();

    std::filesystem::path m_db_file;
    int m_busy_timeout_ms;
    std::chrono::milliseconds m_idle_close;
    std::mutex m_count_mutex;  // one count at a time
    std::mutex m_mutex;        // the connections, the last count's time, the closer's state
    std::vector<std::unique_ptr<SQLite::Database>> m_connections;  // null while closed
    std::chrono::steady_clock::time_point m_last_count{};
    bool m_closed = false;  // by the closer, since the last count
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_closer;  // started with the first count
};

// The connections a machine of `cores` cores counts on: one per core, at most 8 (past that the
// threads mostly wait for memory).
std::size_t parallel_count_width(unsigned cores);
