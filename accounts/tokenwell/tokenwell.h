#pragma once
// libtokenwell.so: e-mail verification. Asks the outside verification service to send a verification
// mail, keeps the tokens it issued and the verified addresses in "verification_data.json" in the folder
// `data` beside the library (every change locks the file, reads it afresh into `verification_data`,
// applies the one change and rewrites it, so two verifiers keep each other's tokens), and tells where an
// address stands from `verification_data` as the object last saw the file. Everything runs on the
// caller's thread and blocks until done (a request for at most its 10 s time-out); no failure of the
// service or the network reaches the caller.
#include "accounts/account_types.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#define TOKENWELL_EXPORT __attribute__((visibility("default")))

// Raised whenever this header changes in a way the program and the library must agree on.
inline constexpr int TOKENWELL_INTERFACE_VERSION = 2;

// The library's one entry: the interface version it was built with.
extern "C" TOKENWELL_EXPORT int tokenwell_entry() noexcept;

// Empty when the loaded library was built from this header; otherwise why the program cannot go on.
[[nodiscard]] inline std::string tokenwell_version_problem()
{
    return library_version_problem("libtokenwell.so", tokenwell_entry(), TOKENWELL_INTERFACE_VERSION);
}

// Where an address stands: "verified", "pending", "expired" or "not_found", with the deciding token.
struct [[nodiscard]] StatusPair {
    std::string status;
    std::optional<std::string> token;
};

// Builds the program's mock mail server with its defaults. The library cannot link the program, so the
// program registers this at start; the verifier keeps the object and never calls it.
using MockServerFactory = std::function<std::shared_ptr<void>()>;

namespace account_files {
class SharedJsonFile;
}

struct EmailVerifierOptions {
    std::filesystem::path program_folder;  // empty: the folder that holds libtokenwell.so
    LocalClock clock;                      // empty: the local wall clock
    EnvironmentLookup environment;         // empty: the process environment
    std::string service_base;              // empty: service_base_address(use_mock)
};

class TOKENWELL_EXPORT EmailVerifier {
public:
    // Takes the mail settings from EMAIL_USER / EMAIL_PASSWORD, and while the password is empty from
    // "email_settings.json" in the program folder (written as a template when missing); makes `data_dir`
    // (throws std::filesystem::filesystem_error when it cannot) and loads the record. A record file that
    // cannot be loaded is moved aside under a name with the time; the verifier starts with an empty one.
    explicit EmailVerifier(bool use_mock = false, EmailVerifierOptions options = {});
    ~EmailVerifier();
    EmailVerifier(EmailVerifier&&) noexcept;
    EmailVerifier& operator=(EmailVerifier&&) noexcept;

    // The verification service's base address: the built-in HTTPS one ending in "/api", or with
    // `use_mock` plain HTTP to port 3001 of this machine.
    static std::string service_base_address(bool use_mock);
    // The service's notion of a true answer value: anything but false, null, 0, "", [] and {}.
    static bool counts_as_true(const nlohmann::ordered_json& value);
    // Replaces the factory that mock mode uses; an empty one means the component is missing. The program
    // calls it once at start, before it builds a verifier.
    static void register_mock_server_factory(MockServerFactory factory);

    // {"pending_verifications": {token: entry}, "verified_users": {address: entry}}; the empty record
    // when the file is missing or cannot be loaded.
    nlohmann::ordered_json load_verification_data();
    // Rewrites the record file whole from `verification_data`; a failure is printed, and the change
    // stays in memory.
    void save_verification_data();
    // Issues a random token for the address, pending for 2 days, and saves.
    std::string generate_verification_token(const std::string& email);

    // (true, token) when the service accepted the request (or, in mock mode, the local fallback ran);
    // otherwise (false, reason) and nothing is recorded.
    ResultPair send_verification_email(const std::string& email, const std::string& user_name = "");
    // (true, address) when the token is pending and not expired; it then counts the address as verified.
    ResultPair verify_token(const std::string& token);
    bool is_email_verified(const std::string& email);
    // "verified" when the address was verified here; else the address's last pending entry with a readable
    // expiry decides between "pending" and "expired"; else "not_found". Throws on a malformed record.
    StatusPair get_verification_status(const std::string& email);

    // Mail settings as found (a settings file value is kept whatever its JSON type); nothing reads them.
    nlohmann::ordered_json smtp_server;
    nlohmann::ordered_json port;
    nlohmann::ordered_json sender_email;
    nlohmann::ordered_json password;
    std::filesystem::path data_dir;
    std::filesystem::path data_file;
    nlohmann::ordered_json verification_data;
    bool use_mock = false;
    std::shared_ptr<void> mock_server;  // mock mode only, and only when the program registered a factory

private:
    bool _load_email_settings();
    std::string base_address() const;
    // Adds (or replaces in place) the pending entry of a token, expiring 2 days from now, and saves.
    void record_pending(const std::string& token, const std::string& email);
    // Applies one change to the record as it is in the file now (see account_files::SharedJsonFile);
    // whether it changed anything. A failed write is printed.
    bool change(const std::function<bool(nlohmann::ordered_json&)>& apply);

    LocalClock m_clock;
    EnvironmentLookup m_environment;
    std::filesystem::path m_program_folder;
    std::string m_service_base;
    std::unique_ptr<account_files::SharedJsonFile> m_file;
};
