#include "store/parallel_count.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace {

// The whole file in the map (SQLite's own limit); pages are mapped as they are read.
constexpr std::int64_t kMapBytes = 0x7fff0000;

struct Stretch {
    std::int64_t first = 0;
    std::int64_t last = -1;
};

// first..last cut into `parts` stretches that differ by at most one id; an empty one where there are
// fewer ids than parts. Unsigned arithmetic wraps where the span would overflow a signed count.
std::vector<Stretch> stretches(std::int64_t first, std::int64_t last, std::size_t parts)
{
    std::vector<Stretch> result;
    const std::uint64_t ids_past_first = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    const std::uint64_t base = ids_past_first / parts;
    const std::uint64_t longer = ids_past_first % parts + 1;  // stretches of base + 1 ids
    std::uint64_t next = static_cast<std::uint64_t>(first);
    for (std::size_t k = 0; k < parts; ++k) {
        const std::uint64_t length = base + (k < longer ? 1 : 0);
        if (length == 0) {
            result.push_back({});
            continue;
        }
        result.push_back({static_cast<std::int64_t>(next), static_cast<std::int64_t>(next + (length - 1))});
        next += length;
    }
    return result;
}

}  // namespace

std::size_t parallel_count_width(unsigned cores)
{
    return std::clamp<std::size_t>(cores, 1, 8);
}

ParallelCount::ParallelCount(std::filesystem::path db_file, std::size_t connections, int busy_timeout_ms,
                             std::chrono::milliseconds idle_close)
    : m_db_file(std::move(db_file)),
      m_busy_timeout_ms(busy_timeout_ms),
      m_idle_close(idle_close),
      m_connections(std::max<std::size_t>(connections, 1))
{
}

ParallelCount::~ParallelCount()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_closer.joinable())
        m_closer.join();
}

std::size_t ParallelCount::open_connections()
{
    const std::lock_guard counting(m_count_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_connections.begin(), m_connections.end(), [](const auto& connection) { return !!connection; }));
}

void ParallelCount::close_when_idle()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const auto now = std::chrono::steady_clock::now();
        if (now < m_last_count + m_idle_close) {
            m_wake.wait_until(lock, m_last_count + m_idle_close);
        } else if (m_closed) {
            // Until the next count.
            m_wake.wait(lock, [&] { return m_stopping || !m_closed; });
        } else {
            // The connections are only touched with the count's lock held, which is taken first.
            lock.unlock();
            {
                const std::lock_guard counting(m_count_mutex);
                const std::lock_guard again(m_mutex);
                if (std::chrono::steady_clock::now() >= m_last_count + m_idle_close) {
                    for (auto& connection : m_connections)
                        connection.reset();
                    m_closed = true;
                }
            }
            lock.lock();
        }
    }
}

std::optional<std::int64_t> ParallelCount::count(const DocumentQuery& query, std::int64_t first_id,
                                                 std::int64_t last_id)
{
    if (last_id < first_id)
        return 0;
    const std::lock_guard counting(m_count_mutex);
    const std::vector<Stretch> parts = stretches(first_id, last_id, m_connections.size());
    std::vector<std::int64_t> counts(parts.size(), 0);
    std::vector<char> failed(parts.size(), 0);
    const std::string sql = "SELECT COUNT(*) FROM documents" + query.where;

    const auto count_stretch = [&](std::size_t k) {
        if (parts[k].last < parts[k].first)
            return;
        try {
            std::unique_ptr<SQLite::Database>& connection = m_connections[k];
            if (!connection) {
                connection = std::make_unique<SQLite::Database>(m_db_file, SQLite::OPEN_READONLY, m_busy_timeout_ms);
                connection->exec("PRAGMA mmap_size = " + std::to_string(kMapBytes));
            }
            SQLite::Statement statement(*connection, sql);
            bind_query_values(statement, query);
            statement.bind(":first_id", parts[k].first);
            statement.bind(":last_id", parts[k].last);
            statement.executeStep();
            counts[k] = statement.getColumn(0).getInt64();
        } catch (const std::exception&) {
            // A connection that failed once is opened afresh next time (the file may have been replaced).
            m_connections[k].reset();
            failed[k] = 1;
        }
    };

    std::vector<std::thread> threads;
    try {
        for (std::size_t k = 1; k < parts.size(); ++k)
            threads.emplace_back(count_stretch, k);
    } catch (const std::system_error&) {
        // No thread to be had: the stretches left are counted here, one after the other.
        for (std::size_t k = threads.size() + 1; k < parts.size(); ++k)
            count_stretch(k);
    }
    count_stretch(0);
    for (std::thread& thread : threads)
        thread.join();

    {
        const std::lock_guard lock(m_mutex);
        m_last_count = std::chrono::steady_clock::now();
        m_closed = false;
        if (!m_closer.joinable()) {
            try {
                m_closer = std::thread(&ParallelCount::close_when_idle, this);
            } catch (const std::system_error&) {
                // No thread to be had: the connections stay open until the store closes.
            }
        }
    }
    m_wake.notify_all();

    if (std::find(failed.begin(), failed.end(), 1) != failed.end())
        return std::nullopt;
    std::int64_t total = 0;
    for (const std::int64_t part : counts)
        total += part;
    return total;
}
