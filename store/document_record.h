#pragma once
#include <cstdint>
#include <optional>
#include <string>

// One row of `documents`, read by column name (so migrated files with other column orders read alike).
struct DocumentRecord {
    std::int64_t id = 0;
    std::string name;
    std::string control_number;
    std::string category;
    std::string date;
    std::string file_path;
    std::optional<std::string> summary;
    std::optional<std::string> document_type;
    std::string created_at;
    std::optional<std::string> tags;
    std::optional<std::string> total_amount;
    std::optional<std::string> vendor;
};
