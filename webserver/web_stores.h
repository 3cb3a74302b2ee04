#pragma once
// The store objects behind the web server's routes. A store object is one connection and is used by one
// request at a time, so requests that run side by side each borrow one of their own: a listing never
// queues behind an upload that waits for another program's write lock, and the status answer has a
// store of its own that nothing else holds.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class DocumentDatabase;

class StorePool {
public:
    using Factory = std::function<std::unique_ptr<DocumentDatabase>()>;

    // Lends `store` (not owned) to one borrower at a time.
    explicit StorePool(DocumentDatabase& store);
    // Up to `capacity` stores made by `make`, the first one at once, the others when every made one is
    // lent; throws what `make` throws for the first.
    StorePool(Factory make, std::size_t capacity);
    ~StorePool();
    StorePool(const StorePool&) = delete;
    StorePool& operator=(const StorePool&) = delete;

    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease();
        DocumentDatabase& operator*() const { return *m_store; }
        DocumentDatabase* operator->() const { return m_store; }

    private:
        friend class StorePool;
        Lease(StorePool& pool, DocumentDatabase* store) : m_pool(&pool), m_store(store) {}
        StorePool* m_pool;
        DocumentDatabase* m_store;
    };

    // Waits until a store is free (or can be made); throws what making one throws.
    Lease borrow();
    // A store when one is free or can be made now; nothing when all are lent.
    std::optional<Lease> try_borrow();

private:
    std::optional<Lease> take(std::unique_lock<std::mutex>& lock, bool wait);
    void give_back(DocumentDatabase* store);

    Factory m_make;
    std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<DocumentDatabase>> m_owned;
    std::vector<DocumentDatabase*> m_free;
    std::size_t m_made = 0;  // stores that exist, also those being made
};
