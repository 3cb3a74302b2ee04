/*
 * Keeps the user accounts in a JSON file and checks their passwords. Every method that alters
 * accounts wraps one edit in a lambda and hands it to `change`, which runs it through the shared
 * file against the file's current content. The query methods read `users` without touching the
 * file. Passwords are stored as a salted PBKDF2 digest; a digest of the older single SHA-256 form
 * is still accepted and is replaced on the next successful login.
 */
#include "accounts/rosterbook/rosterbook.h"

#include "accounts/common/account_crypto.h"
#include "accounts/common/account_files.h"
#include "accounts/common/account_time.h"

#include <iostream>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Only the build of the mismatching library for the start-up test sets another value.
#ifndef ROSTERBOOK_BUILT_VERSION
#define ROSTERBOOK_BUILT_VERSION ROSTERBOOK_INTERFACE_VERSION
#endif

extern "C" int rosterbook_entry() noexcept
{
    // Equals ROSTERBOOK_INTERFACE_VERSION unless the build defines ROSTERBOOK_BUILT_VERSION, so
    // `rosterbook_version_problem` finds no mismatch in a normal build.
    return ROSTERBOOK_BUILT_VERSION;
}

namespace {

// About a quarter of a second per hash on a current machine: slow for guessing, unnoticed at a login.
constexpr int PBKDF2_ITERATIONS = 600'000;

// A SHA-256 digest is 32 bytes, which is 64 hex characters; the length check in `match_password`
// relies on this.
constexpr std::size_t DIGEST_HEX_LENGTH = 64;

// The record's `verified`: only a stored true counts.
bool verified_flag(const ordered_json& record)
{
    const auto it = record.find("verified");
    // A stored "true" text or a 1 does not count as verified.
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

std::string new_password_hash(const std::string& password)
{
    // A version-4 UUID text is 36 characters with four hyphens, so the salt is 32 hex characters
    // once they are removed.
    std::string salt = account_crypto::random_uuid4();
    std::erase(salt, '-');
    return account_crypto::pbkdf2_sha256_hex(password, salt, PBKDF2_ITERATIONS) + ":" + salt;
}

enum class PasswordMatch { none, current, legacy };

PasswordMatch match_password(const std::string& hashed_password, const std::string& user_password)
{
    // There must be exactly one colon: "a:b:c" and a text with no colon both give none, and no
    // hash is computed.
    const std::size_t colon = hashed_password.find(':');
    if (colon == std::string::npos || hashed_password.find(':', colon + 1) != std::string::npos)
        return PasswordMatch::none;
    const std::string_view digest = std::string_view(hashed_password).substr(0, colon);
    const std::string_view salt = std::string_view(hashed_password).substr(colon + 1);
    // Neither form can match another length; the check costs nothing and skips the slow hash.
    if (digest.size() != DIGEST_HEX_LENGTH)
        return PasswordMatch::none;
    // The current form is tried first, so an account already on PBKDF2 costs one slow hash; a
    // legacy account, or a wrong password, costs the slow hash plus one SHA-256 pass.
    if (account_crypto::equal_in_constant_time(
            digest, account_crypto::pbkdf2_sha256_hex(user_password, salt, PBKDF2_ITERATIONS)))
        return PasswordMatch::current;
    // Accounts made before the slow hash: one SHA-256 pass over the salt text and the password.
    std::string salted(salt);
    salted += user_password;
    if (account_crypto::equal_in_constant_time(digest, account_crypto::sha256_hex(salted)))
        return PasswordMatch::legacy;
    return PasswordMatch::none;
}

void check_account_file_shape(const ordered_json& value)
{
    if (!value.is_object())
        throw std::runtime_error("the account file does not hold a JSON object");
    // Only the top level and each record's type are checked; the fields inside a record are not.
    for (const auto& [email, record] : value.items())
        if (!record.is_object())
            throw std::runtime_error("the account file's entry for " + email + " is not an object");
}

}  // namespace

// A relative program_folder is made absolute here, so later changes of the working directory do
// not move the data folder.
UserDatabase::UserDatabase(UserDatabaseOptions options)
    : m_clock(options.clock ? std::move(options.clock) : LocalClock(&account_time::system_local_now))
{
    const fs::path program_folder =
        options.program_folder.empty() ? account_files::library_folder() : fs::absolute(options.program_folder);
    data_dir = program_folder / "data";
    fs::create_directories(data_dir);
    users_file = data_dir / "rosterbook.json";
    m_file = std::make_unique<account_files::SharedJsonFile>(users_file, "Error loading user database: ", m_clock,
                                                              check_account_file_shape);
    users = load_users();
}

UserDatabase::~UserDatabase() = default;
UserDatabase::UserDatabase(UserDatabase&&) noexcept = default;
UserDatabase& UserDatabase::operator=(UserDatabase&&) noexcept = default;

ordered_json UserDatabase::load_users()
{
    std::optional<ordered_json> loaded = m_file->load();
    // A missing or unreadable file gives an empty mapping, never null, so `find` and `contains` on
    // `users` work from the start.
    return loaded ? std::move(*loaded) : ordered_json::object();
}

void UserDatabase::save_users()
{
    // The failure is only printed: the caller gets no result and `users` keeps the unsaved
    // content.
    if (const auto failure = m_file->write(users))
        std::cout << "Error saving user database: " << *failure << std::endl;
}

bool UserDatabase::change(const std::function<bool(ordered_json&)>& apply,
                          const std::function<bool(ordered_json&)>& undo, std::optional<std::string>* failure)
{
    const account_files::SharedJsonFile::Outcome outcome = m_file->change(users, apply, undo);
    // The failure text is copied only when the caller passed a place for it; the change result is
    // returned either way.
    if (outcome.failure) {
        std::cout << "Error saving user database: " << *outcome.failure << std::endl;
        if (failure)
            *failure = *outcome.failure;
    }
    return outcome.changed;
}

std::string UserDatabase::hash_password(const std::string& password)
{
    return new_password_hash(password);
}

bool UserDatabase::check_password(const std::string& hashed_password, const std::string& user_password)
{
    return match_password(hashed_password, user_password) != PasswordMatch::none;
}

ResultPair UserDatabase::create_user(const std::string& email, const std::string& name, const std::string& password)
{
    // The whole record, including the slow hash, is built before `change`, so none of that work
    // happens while the file is locked.
    ordered_json record = ordered_json::object();
    record["name"] = name;
    record["password"] = hash_password(password);
    record["created_at"] = account_time::local_time_text(m_clock());
    record["verified"] = false;
    record["verification_time"] = nullptr;
    record["last_login"] = nullptr;
    record["login_count"] = 0;
    record["doc_count"] = 0;
    record["user_settings"] = {{"theme", "default"}, {"language", "en"}, {"notifications_enabled", true}};
    std::optional<std::string> failure;
    const bool created = change(
        [email, record](ordered_json& accounts) {
            // A duplicate address leaves the file untouched and makes `created` false, which gives
            // "Email already registered".
            if (accounts.contains(email))
                return false;
            accounts[email] = record;
            return true;
        },
        // An account that is not in the file would vanish at the next start: it is not kept.
        [email](ordered_json& accounts) { return accounts.erase(email) > 0; }, &failure);
    // A write that fails after the account was added reports the save error. The failure test must
    // come first because `created` is true in that case.
    if (failure && created)
        return {false, "Error saving user database: " + *failure};
    if (!created)
        return {false, "Email already registered"};
    return {true, "User created successfully"};
}

bool UserDatabase::mark_verified(const std::string& email)
{
    const std::string now = account_time::local_time_text(m_clock());
    // The time is read before the lambda; an unknown address gives false and writes nothing.
    return change([email, now](ordered_json& accounts) {
        const auto it = accounts.find(email);
        if (it == accounts.end())
            return false;
        (*it)["verified"] = true;
        (*it)["verification_time"] = now;
        return true;
    });
}

bool UserDatabase::is_verified(const std::string& email)
{
    // Reads the in-memory copy, so an account verified through another object counts only after
    // this object's next change.
    const auto it = users.find(email);
    return it != users.end() && verified_flag(*it);
}

std::optional<ordered_json> UserDatabase::get_verification_status(const std::string& email)
{
    const auto it = users.find(email);
    if (it == users.end())
        return std::nullopt;
    // Missing fields default to false and null, but values are returned as stored, so `verified`
    // may not be a boolean here even though `is_verified` would say false.
    return ordered_json{{"verified", it->value("verified", ordered_json(false))},
                        {"verification_time", it->value("verification_time", ordered_json(nullptr))},
                        {"email", email}};
}

ResultPair UserDatabase::authenticate(const std::string& email, const std::string& password)
{
    const std::string now = account_time::local_time_text(m_clock());
    // Checked against the record as it is in the file, so an account made or changed by another window
    // counts; the check holds the lock for the length of one hash.
    const bool passed = change([email, password, now](ordered_json& accounts) {
        const auto it = accounts.find(email);
        if (it == accounts.end())
            return false;
        ordered_json& record = *it;
        const auto stored = record.find("password");
        if (stored == record.end() || !stored->is_string())
            return false;
        // The password is checked inside the change, so it is compared with the digest the file
        // holds at that moment.
        const PasswordMatch match = match_password(stored->get<std::string>(), password);
        if (match == PasswordMatch::none)
            return false;
        // A legacy match rewrites the digest in the current form; this costs a second slow hash
        // under the lock.
        if (match == PasswordMatch::legacy)
            record["password"] = new_password_hash(password);
        record["last_login"] = now;
        const auto count = record.find("login_count");
        // A missing or non-integer count starts again from 0; for example, a stored "7" becomes 1.
        const std::int64_t logins = count != record.end() && count->is_number_integer() ? count->get<std::int64_t>() : 0;
        record["login_count"] = logins + 1;
        return true;
    });
    if (!passed)
        return {false, "Invalid email or password"};
    // After `change`, `users` holds the file as just read, so this verified test sees changes made
    // by other windows.
    const auto it = users.find(email);
    return {true, it != users.end() && verified_flag(*it) ? "Authentication successful" : "Account not verified"};
}

std::optional<ordered_json> UserDatabase::get_user_data(const std::string& email)
{
    const auto it = users.find(email);
    if (it == users.end())
        return std::nullopt;
    // A copy is returned, so a caller that edits it cannot alter `users`, and it cannot see the
    // digest.
    ordered_json copy = *it;
    copy.erase("password");
    return copy;
}

ResultPair UserDatabase::update_user_data(const std::string& email, const std::string& field,
                                          const ordered_json& value)
{
    // These three fields are refused before any file access. The in-memory membership test makes
    // an unknown address give "User not found" rather than a refusal.
    if (field == "password" || field == "verified" || field == "verification_time") {
        if (!users.contains(email))
            return {false, "User not found"};
        return {false, "Cannot update this field"};
    }
    // Any other field name is written as given, including new names and counters such as
    // `login_count`.
    const bool updated = change([email, field, value](ordered_json& accounts) {
        const auto it = accounts.find(email);
        if (it == accounts.end())
            return false;
        (*it)[field] = value;
        return true;
    });
    if (!updated)
        return {false, "User not found"};
    return {true, field + " updated successfully"};
}

ResultPair UserDatabase::update_password(const std::string& email, const std::string& current_password,
                                         const std::string& new_password)
{
    // A passing check here counts as a login and may already have rewritten a legacy digest before
    // the new one is written.
    if (!authenticate(email, current_password).ok)
        return {false, "Current password is incorrect"};
    // The new digest is computed before `change`, so the lock is not held for the slow hash.
    const std::string hash = hash_password(new_password);
    change([email, hash](ordered_json& accounts) {
        const auto it = accounts.find(email);
        if (it == accounts.end())
            return false;
        (*it)["password"] = hash;
        return true;
    });
    return {true, "Password updated successfully"};
}

bool UserDatabase::delete_user(const std::string& email)
{
    // True only when the file held the address when it was read under the lock.
    return change([email](ordered_json& accounts) { return accounts.erase(email) > 0; });
}
