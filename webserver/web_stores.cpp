/*
 * Lends database store objects to one borrower at a time. borrow and try_borrow both go through
 * take, which hands out a free store, makes a new one while fewer than the capacity exist, or else
 * waits (borrow) or gives up (try_borrow). A Lease returns its store through give_back when
 * destroyed, waking one waiter; all pool state is under one mutex.
 */
#include "webserver/web_stores.h"

#include "store/document_db.h"

#include <algorithm>
#include <utility>

// With no factory, m_made equal to the capacity of one keeps take from ever calling m_make.
StorePool::StorePool(DocumentDatabase& store) : m_capacity(1), m_free{&store}, m_made(1) {}

StorePool::StorePool(Factory make, std::size_t capacity) : m_make(std::move(make)), m_capacity(std::max<std::size_t>(1, capacity))
{
    m_owned.push_back(m_make());
    m_free.push_back(m_owned.back().get());
    m_made = 1;
}

StorePool::~StorePool() = default;

// Nulling the source's pool means only the moved-to lease gives the store back.
StorePool::Lease::Lease(Lease&& other) noexcept : m_pool(std::exchange(other.m_pool, nullptr)), m_store(other.m_store) {}

StorePool::Lease::~Lease()
{
    if (m_pool)
        m_pool->give_back(m_store);
}

StorePool::Lease StorePool::borrow()
{
    std::unique_lock lock(m_mutex);
    return std::move(*take(lock, /*wait=*/true));
}

std::optional<StorePool::Lease> StorePool::try_borrow()
{
    std::unique_lock lock(m_mutex);
    return take(lock, /*wait=*/false);
}

std::optional<StorePool::Lease> StorePool::take(std::unique_lock<std::mutex>& lock, bool wait)
{
    for (;;) {
        if (!m_free.empty()) {
            DocumentDatabase* store = m_free.back();
            m_free.pop_back();
            return Lease(*this, store);
        }
        if (m_made < m_capacity) {
            // Made outside the lock: opening a database may wait for another program's lock, and the
            // stores already made stay available meanwhile.
            ++m_made;
            lock.unlock();
            std::unique_ptr<DocumentDatabase> made;
            try {
                made = m_make();
            } catch (...) {
                lock.lock();
                // The failed slot is freed and one waiter woken, since that waiter may now make
                // the store itself.
                --m_made;
                m_returned.notify_one();
                throw;
            }
            lock.lock();
            m_owned.push_back(std::move(made));
            return Lease(*this, m_owned.back().get());
        }
        if (!wait)
            return std::nullopt;
        m_returned.wait(lock);
    }
}

void StorePool::give_back(DocumentDatabase* store)
{
    {
        const std::lock_guard lock(m_mutex);
        m_free.push_back(store);
    }
    m_returned.notify_one();
}
