#pragma once
// Where the mail import keeps its settings: email_settings.json in the program folder (shared with the
// e-mail verifier, whose keys a save keeps) and the saved password, which lives in the system's
// credential store and never in the file.
#include <QString>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The mail import's one entry in a credential store.
class PasswordStore {
public:
    virtual ~PasswordStore() = default;
    // The saved password, none when there is no entry. Throws std::runtime_error when the store
    // cannot be asked.
    virtual std::optional<QString> read() = 0;
    virtual void write(const QString& password) = 0;  // throws std::runtime_error
    virtual void remove() = 0;                        // throws; no entry is no error
};

// The system's credential store (Secret Service here) through qtkeychain. When it is unavailable the
// calls fail; there is no fallback to a plain file. Waits for the store on the calling (GUI) thread
// without handling user input meanwhile.
std::unique_ptr<PasswordStore> system_password_store();

std::filesystem::path default_email_settings_file();

// The import's eight keys in their order with their defaults.
nlohmann::ordered_json default_email_settings();

// The file's JSON object; an empty object when there is no file. Throws std::runtime_error when the
// file exists but cannot be read or parsed, or holds no object.
nlohmann::ordered_json read_email_settings_file(const std::filesystem::path& file);

// The eight keys: the file's values, as stored, over the defaults (same failures).
nlohmann::ordered_json load_email_settings(const std::filesystem::path& file);

// The file's text: `values`' eight keys in their order with `password` always "", then every other key
// of `existing` unchanged, on one line with ", " between members and ": " after keys, ASCII only.
std::string email_settings_text(const nlohmann::ordered_json& values, const nlohmann::ordered_json& existing);

// The limit field as a whole number: blanks around it and a sign allowed. None otherwise.
std::optional<long long> parse_whole_number(const QString& text);
