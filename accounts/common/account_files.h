#pragma once
// The JSON files of the account libraries. Each is read once by its owner and rewritten whole: indent 4,
// every non-ASCII character escaped, no line end after the last brace, written to a temporary file
// beside it (mode 0600), flushed to disk and renamed into place, so a failed write leaves the old file.
#include "accounts/account_types.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace account_files {

// The folder that holds the shared library this code is built into (found through the loader, so the
// working directory and the executable's folder play no part).
std::filesystem::path library_folder();

// The file's JSON; none when it does not exist. Throws std::runtime_error when it exists but cannot be
// read or is not JSON. The error texts never quote the file's contents (they may hold a password).
std::optional<nlohmann::ordered_json> read_json_file(const std::filesystem::path& file);

// Throws std::runtime_error with the system's reason when the file cannot be written.
void write_json_file(const std::filesystem::path& file, const nlohmann::ordered_json& value);

// Loads a file that one object reads once and saves whole; none when it is missing. A file that exists
// but cannot be loaded (`check` may throw to refuse JSON of the wrong shape) gets the console line
// `error_prefix` + the failure's text and is moved aside under a name with the time, so no later save
// can replace it; when even that fails, `kept_in_place` is set and saving it must be refused.
std::optional<nlohmann::ordered_json> load_store_file(
    const std::filesystem::path& file, std::string_view error_prefix, LocalTime now, bool& kept_in_place,
    const std::function<void(const nlohmann::ordered_json&)>& check = {});

// Writes the store file; the failure's text, none on success.
[[nodiscard]] std::optional<std::string> save_store_file(const std::filesystem::path& file,
                                                         const nlohmann::ordered_json& value, bool kept_in_place);

}  // namespace account_files
