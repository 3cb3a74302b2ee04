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
    return ROSTERBOOK_BUILT_VERSION;
}

namespace {

// About a quarter of a second per hash on a current machine: slow for guessing, unnoticed at a login.
constexpr int PBKDF2_ITERATIONS = 600'000;

constexpr std::size_t DIGEST_HEX_LENGTH = 64;

// The record's `verified`: only a stored true counts.
bool verified_flag(const ordered_json& record)
{
    const auto it = record.find("verified");
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

void check_account_file_shape(const ordered_json& value)
{
    if (!value.is_object())
        throw std::runtime_error("the account file does not hold a JSON object");
    for (const auto& [email, record] : value.items())
        if (!record.is_object())
            throw std::runtime_error("the account file's entry for " + email + " is not an object");
}

}  // namespace

UserDatabase::UserDatabase(UserDatabaseOptions options)
    : m_clock(options.clock ? std::move(options.clock) : LocalClock(&account_time::system_local_now))
{
    const fs::path program_folder =
        options.program_folder.empty() ? account_files::library_folder() : fs::absolute(options.program_folder);
    data_dir = program_folder / "data";
    fs::create_directories(data_dir);
    users_file = data_dir / "rosterbook.json";
    users = load_users();
}

ordered_json UserDatabase::load_users()
{
    std::optional<ordered_json> loaded = account_files::load_store_file(
        users_file, "Error loading user database: ", m_clock(), m_unreadable_file_kept, check_account_file_shape);
    return loaded ? std::move(*loaded) : ordered_json::object();
}

std::optional<std::string> UserDatabase::save()
{
    std::optional<std::string> failure = account_files::save_store_file(users_file, users, m_unreadable_file_kept);
    if (failure)
        std::cout << "Error saving user database: " << *failure << std::endl;
    return failure;
}

void UserDatabase::save_users()
{
    (void)save();
}

std::string UserDatabase::hash_password(const std::string& password)
{
    std::string salt = account_crypto::random_uuid4();
    std::erase(salt, '-');
    return account_crypto::pbkdf2_sha256_hex(password, salt, PBKDF2_ITERATIONS) + ":" + salt;
}

UserDatabase::PasswordMatch UserDatabase::match_password(const std::string& hashed_password,
                                                         const std::string& user_password)
{
    const std::size_t colon = hashed_password.find(':');
    if (colon == std::string::npos || hashed_password.find(':', colon + 1) != std::string::npos)
        return PasswordMatch::none;
    const std::string_view digest = std::string_view(hashed_password).substr(0, colon);
    const std::string_view salt = std::string_view(hashed_password).substr(colon + 1);
    // Neither form can match another length; the check costs nothing and skips the slow hash.
    if (digest.size() != DIGEST_HEX_LENGTH)
        return PasswordMatch::none;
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

bool UserDatabase::check_password(const std::string& hashed_password, const std::string& user_password)
{
    return match_password(hashed_password, user_password) != PasswordMatch::none;
}

ResultPair UserDatabase::create_user(const std::string& email, const std::string& name, const std::string& password)
{
    if (users.contains(email))
        return {false, "Email already registered"};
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
    users[email] = std::move(record);
    // An account that is not in the file would vanish at the next start: it is not kept.
    if (const auto failure = save()) {
        users.erase(email);
        return {false, "Error saving user database: " + *failure};
    }
    return {true, "User created successfully"};
}

bool UserDatabase::mark_verified(const std::string& email)
{
    const auto it = users.find(email);
    if (it == users.end())
        return false;
    (*it)["verified"] = true;
    (*it)["verification_time"] = account_time::local_time_text(m_clock());
    save_users();
    return true;
}

bool UserDatabase::is_verified(const std::string& email)
{
    const auto it = users.find(email);
    return it != users.end() && verified_flag(*it);
}

std::optional<ordered_json> UserDatabase::get_verification_status(const std::string& email)
{
    const auto it = users.find(email);
    if (it == users.end())
        return std::nullopt;
    return ordered_json{{"verified", it->value("verified", ordered_json(false))},
                        {"verification_time", it->value("verification_time", ordered_json(nullptr))},
                        {"email", email}};
}

ResultPair UserDatabase::authenticate(const std::string& email, const std::string& password)
{
    const auto it = users.find(email);
    if (it == users.end())
        return {false, "Invalid email or password"};
    ordered_json& record = *it;
    const auto stored = record.find("password");
    if (stored == record.end() || !stored->is_string())
        return {false, "Invalid email or password"};
    const PasswordMatch match = match_password(stored->get<std::string>(), password);
    if (match == PasswordMatch::none)
        return {false, "Invalid email or password"};
    if (match == PasswordMatch::legacy)
        record["password"] = hash_password(password);
    record["last_login"] = account_time::local_time_text(m_clock());
    const auto count = record.find("login_count");
    const std::int64_t logins = count != record.end() && count->is_number_integer() ? count->get<std::int64_t>() : 0;
    record["login_count"] = logins + 1;
    save_users();
    return {true, verified_flag(record) ? "Authentication successful" : "Account not verified"};
}

std::optional<ordered_json> UserDatabase::get_user_data(const std::string& email)
{
    const auto it = users.find(email);
    if (it == users.end())
        return std::nullopt;
    ordered_json copy = *it;
    copy.erase("password");
    return copy;
}

ResultPair UserDatabase::update_user_data(const std::string& email, const std::string& field,
                                          const ordered_json& value)
{
    const auto it = users.find(email);
    if (it == users.end())
        return {false, "User not found"};
    if (field == "password" || field == "verified" || field == "verification_time")
        return {false, "Cannot update this field"};
    (*it)[field] = value;
    save_users();
    return {true, field + " updated successfully"};
}

ResultPair UserDatabase::update_password(const std::string& email, const std::string& current_password,
                                         const std::string& new_password)
{
    if (!authenticate(email, current_password).ok)
        return {false, "Current password is incorrect"};
    users[email]["password"] = hash_password(new_password);
    save_users();
    return {true, "Password updated successfully"};
}

bool UserDatabase::delete_user(const std::string& email)
{
    if (users.erase(email) == 0)
        return false;
    save_users();
    return true;
}
