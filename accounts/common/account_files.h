#pragma once
// The JSON files of the account libraries: indent 4, every non-ASCII character escaped, no line end after
// the last brace, written to a temporary file beside them (mode 0600), flushed to disk and renamed into
// place, so a failed write leaves the old file. Only regular files are read, up to a size limit, so a
// pipe or a device in a file's place cannot stall the program.
#include "accounts/account_types.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace account_files {

// The folder that holds the shared library this code is built into (found through the loader, so the
// working directory and the executable's folder play no part).
std::filesystem::path library_folder();

// The file's JSON, objects in the file's order; none when it does not exist. Throws std::runtime_error
// when it exists but is no regular file, is too large, cannot be read or is not JSON. The error texts
// never quote the file's contents (they may hold a password).
std::optional<nlohmann::ordered_json> read_json_file(const std::filesystem::path& file);

// Throws std::runtime_error with the system's reason when the file cannot be written.
void write_json_file(const std::filesystem::path& file, const nlohmann::ordered_json& value);

// Throws to refuse JSON of the wrong shape; the file then counts as one that cannot be loaded.
using JsonCheck = std::function<void(const nlohmann::ordered_json&)>;

// Loads a file that one object reads once and saves whole; none when it is missing. A file that exists
// but cannot be loaded gets the console line `error_prefix` + the failure's text and is moved aside
// under a name with the time, so no later save can replace it; when even that fails, `kept_in_place` is
// set and saving it must be refused.
std::optional<nlohmann::ordered_json> load_store_file(const std::filesystem::path& file, std::string_view error_prefix,
                                                      LocalTime now, bool& kept_in_place, const JsonCheck& check = {});

// Writes the store file; the failure's text, none on success.
[[nodiscard]] std::optional<std::string> save_store_file(const std::filesystem::path& file,
                                                         const nlohmann::ordered_json& value, bool kept_in_place);

// A store file that objects in several processes (two windows, say) keep a copy of and change. Every
// change takes an exclusive lock ("<file>.lock" beside it), reads the file afresh, applies that one
// change and writes the file before the lock is let go, so no process loses another's change. A file
// that cannot be loaded gets the console line `load_error_prefix` + the reason and is moved aside under
// a name with the time, so no later write replaces it; when even that fails, writing is refused.
class SharedJsonFile {
public:
    using Check = JsonCheck;
    // One change to the content; false when it changes nothing. Applied again to a fresh read when its
    // write failed, so it must not refer to anything of the caller's that it outlives.
    using Change = std::function<bool(nlohmann::ordered_json&)>;

    SharedJsonFile(std::filesystem::path file, std::string load_error_prefix, LocalClock clock, Check check = {});

    // The file's content, read under the lock; none when it is missing or cannot be loaded.
    std::optional<nlohmann::ordered_json> load();

    struct [[nodiscard]] Outcome {
        bool changed = false;
        std::optional<std::string> failure;  // why the file could not be written (or locked)
    };
    // Under the lock: `content` becomes the file as it is now (a missing file, or one that cannot be
    // loaded, leaves it as it is), with this object's earlier unwritten changes applied again; then
    // `change`, and the file is written when anything changed. When the write fails, `content` keeps the
    // change and it is tried again with the next one; with `undo` it is taken out of `content` instead.
    Outcome change(nlohmann::ordered_json& content, const Change& change, const Change& undo = {});

    // Writes `content` whole, under the lock; the failure's text, none on success.
    [[nodiscard]] std::optional<std::string> write(const nlohmann::ordered_json& content);

    const std::filesystem::path& path() const { return m_file; }

private:
    std::optional<std::string> write_locked(const nlohmann::ordered_json& content);

    std::filesystem::path m_file;
    std::string m_load_error_prefix;
    LocalClock m_clock;
    Check m_check;
    // The file could not be loaded nor moved aside: it must not be overwritten.
    bool m_kept_in_place = false;
    std::vector<Change> m_unwritten;
};

}  // namespace account_files
