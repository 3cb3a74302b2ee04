#pragma once
// librosterbook.so: the local store of user accounts, keyed by e-mail address (exact text). The accounts
// live in "rosterbook.json" in the folder `data` beside the library and in `users`, this object's copy.
// Every change locks the file, reads it afresh into `users`, applies the one change and rewrites it, so
// two objects on one file (two windows) keep each other's accounts; the queries read `users` as the
// object last saw the file. Runs on the caller's thread.
#include "accounts/account_types.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#define ROSTERBOOK_EXPORT __attribute__((visibility("default")))

// Raised whenever this header changes in a way the program and the library must agree on.
inline constexpr int ROSTERBOOK_INTERFACE_VERSION = 2;

// The library's one entry: the interface version it was built with.
extern "C" ROSTERBOOK_EXPORT int rosterbook_entry() noexcept;

// Empty when the loaded library was built from this header; otherwise why the program cannot go on.
[[nodiscard]] inline std::string rosterbook_version_problem()
{
    return library_version_problem("librosterbook.so", rosterbook_entry(), ROSTERBOOK_INTERFACE_VERSION);
}

struct UserDatabaseOptions {
    std::filesystem::path program_folder;  // empty: the folder that holds librosterbook.so
    LocalClock clock;                      // empty: the local wall clock
};

namespace account_files {
class SharedJsonFile;
}

class ROSTERBOOK_EXPORT UserDatabase {
public:
    // Makes `data_dir` (throws std::filesystem::filesystem_error when it cannot) and loads the file. A file
    // that exists but cannot be loaded is moved aside under a name with the time; the store starts empty.
    explicit UserDatabase(UserDatabaseOptions options = {});
    ~UserDatabase();
    UserDatabase(UserDatabase&&) noexcept;
    UserDatabase& operator=(UserDatabase&&) noexcept;

    // The account file's mapping; empty when the file is missing or cannot be loaded.
    nlohmann::ordered_json load_users();
    // Rewrites the account file whole from `users`; a failure is printed, and the change stays in memory.
    void save_users();

    // "<64 hex digest>:<32 hex salt>", the digest PBKDF2-HMAC-SHA256 over the password with the salt text.
    std::string hash_password(const std::string& password);
    // Also accepts a digest of the older single SHA-256 pass in the same form.
    bool check_password(const std::string& hashed_password, const std::string& user_password);

    // Fails with "Error saving user database: ..." when the new account cannot be written.
    ResultPair create_user(const std::string& email, const std::string& name, const std::string& password);
    bool mark_verified(const std::string& email);
    bool is_verified(const std::string& email);
    // {verified, verification_time, email}; none for an address that is not registered.
    std::optional<nlohmann::ordered_json> get_verification_status(const std::string& email);
    // A successful check counts as a login (and replaces a hash of the older form); both results that
    // pass say whether the account is verified.
    ResultPair authenticate(const std::string& email, const std::string& password);
    // A copy of the record without `password`; none for an address that is not registered.
    std::optional<nlohmann::ordered_json> get_user_data(const std::string& email);
    ResultPair update_user_data(const std::string& email, const std::string& field, const nlohmann::ordered_json& value);
    ResultPair update_password(const std::string& email, const std::string& current_password,
                               const std::string& new_password);
    bool delete_user(const std::string& email);

    std::filesystem::path data_dir;
    std::filesystem::path users_file;
    nlohmann::ordered_json users;  // e-mail address -> account record, in the order of the file

private:
    // Applies one change to the file as it is now (see account_files::SharedJsonFile); whether it changed
    // anything. A failed write is printed; its text goes to `failure` when asked for.
    bool change(const std::function<bool(nlohmann::ordered_json&)>& apply,
                const std::function<bool(nlohmann::ordered_json&)>& undo = {},
                std::optional<std::string>* failure = nullptr);

    LocalClock m_clock;
    std::unique_ptr<account_files::SharedJsonFile> m_file;
};
