#include "store_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

class ConcurrencyTest : public StoreTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        if (GetParam() == "database")
            use_database_strategy();
    }
};

}  // namespace

TEST_P(ConcurrencyTest, TwoStoresOnOneFileWriteAlternately)
{
    auto window = open_store();
    auto server = open_store();
    const auto src = source_file("p.png").string();
    for (int i = 0; i < 10; ++i) {
        DocumentDatabase& writer = (i % 2 == 0) ? *window : *server;
        DocumentDatabase& other = (i % 2 == 0) ? *server : *window;
        const std::string number = "CN" + std::to_string(i);
        ASSERT_TRUE(writer.add_document("d", number, "Other", "2024-01-01", src)) << number;
        ASSERT_TRUE(other.update_document_tags(std::nullopt, number, "seen"));
        ASSERT_TRUE(other.get_document_by_control_number(number));
    }
    // Both ask the same file, and neither may take a number the other used.
    EXPECT_FALSE(window->add_document("d", "CN3", "Other", "2024-01-01", src));
    EXPECT_EQ(server->get_paginated_documents({.tags = "seen"})["pagination"]["totalItems"], 10);
    EXPECT_TRUE(window->add_category("Shared"));
    EXPECT_FALSE(server->add_category("Shared"));
}

TEST_P(ConcurrencyTest, AnAddWaitsForAnotherConnectionsWriteLockAndSucceeds)
{
    auto db = open_store();
    const auto src = source_file("p.png").string();
    std::atomic<bool> locked{false};
    std::thread holder([&] {
        // A busy timeout like every connection of the program: the waiting add takes a read lock for a
        // moment at each try, and a commit without one would fail if it came at that moment.
        SQLite::Database other(db_path(), SQLite::OPEN_READWRITE, 5000);
        other.exec("BEGIN IMMEDIATE");
        other.exec("INSERT INTO categories (name, description, created_at) VALUES ('held', '', 'now')");
        locked = true;
        std::this_thread::sleep_for(1500ms);
        other.exec("COMMIT");
    });
    while (!locked)
        std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    const auto id = db->add_document("waits", "W1", "Other", "2024-01-01", src);
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    ASSERT_TRUE(id);
    EXPECT_GE(waited, 1000ms);
    EXPECT_LT(waited, 5000ms);
    EXPECT_TRUE(db->get_document_by_control_number("W1"));
    EXPECT_EQ(db->get_all_categories().size(), 8u);
}

TEST_P(ConcurrencyTest, ALockHeldPastTheTimeoutFailsTheAddCleanly)
{
    auto db = open_store();
    const auto src = source_file("p.png").string();
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        SQLite::Database other(db_path(), SQLite::OPEN_READWRITE);
        // Readers may go on, so the add gets as far as storing its file before the insert gives up.
        other.exec("BEGIN IMMEDIATE");
        locked = true;
        while (!release)
            std::this_thread::sleep_for(10ms);
        other.exec("ROLLBACK");
    });
    while (!locked)
        std::this_thread::sleep_for(5ms);
    testing::internal::CaptureStdout();
    const auto id = db->add_document("late", "L1", "Other", "2024-01-01", src);
    const std::string out = testing::internal::GetCapturedStdout();
    release = true;
    holder.join();
    EXPECT_FALSE(id);
    EXPECT_NE(out.find("Error saving document: "), std::string::npos);
    // Nothing of the failed add is left, and the store writes again at once.
    EXPECT_FALSE(db->storage().has_document("L1.png"));
    EXPECT_TRUE(db->add_document("late", "L1", "Other", "2024-01-01", src));
}

INSTANTIATE_TEST_SUITE_P(Strategies, ConcurrencyTest, ::testing::Values("filesystem", "database"),
                         [](const auto& info) { return info.param; });
