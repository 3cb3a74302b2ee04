/*
 * Verifies e-mail addresses with tokens. A send asks the verification service for a token by HTTP
 * POST and records it as pending with a two-day expiry; `verify_token` moves a valid pending token
 * into `verified_users`. Both groups live in `verification_data` and in the shared file, and every
 * edit goes through `change`, so it works on the file as it is now; the queries read the in-memory
 * copy. In mock mode a failed exchange falls back to a token made locally and an e-mail printed on
 * the console. The sender settings come from the environment or from a settings file, which is
 * created as a template when it is missing.
 */
#include "accounts/tokenwell/tokenwell.h"

#include "accounts/common/account_crypto.h"
#include "accounts/common/account_files.h"
#include "accounts/common/account_time.h"
#include "accounts/tokenwell/service_client.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

extern "C" int tokenwell_entry() noexcept
{
    // No build override exists here, unlike the account store.
    return TOKENWELL_INTERFACE_VERSION;
}

namespace {

// Reserved names (.invalid never resolves, example.com is no one's mail host): until a real service
// exists, nothing the verifier sends can reach a third party.
constexpr const char* SERVICE_BASE = "https://verify.quillbox.invalid/api";
constexpr const char* MOCK_SERVICE_BASE = "http://localhost:3001";
constexpr const char* DEFAULT_SMTP_HOST = "smtp.example.com";
constexpr const char* PLACEHOLDER_SENDER = "noreply@example.com";
constexpr int DEFAULT_SMTP_PORT = 587;
// Used as the whole POST timeout of `send_verification_email`.
constexpr std::chrono::seconds SEND_TIMEOUT{10};
// `record_pending` adds this to the clock: an entry made at 10:00 on the 5th expires at 10:00 on
// the 7th.
constexpr auto TOKEN_LIFETIME = std::chrono::days{2};

MockServerFactory& mock_server_factory()
{
    // A function-local static, so the factory exists before its first use and one factory is
    // shared by every verifier in the process.
    static MockServerFactory factory;
    return factory;
}

std::optional<std::string> process_environment(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    // An unset variable gives none; a variable set to an empty text gives "".
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// A member of the record that must be an object; a hand-edited file may lack it.
ordered_json& record_member(ordered_json& record, const char* name)
{
    // `at` throws when the member is missing; a member of the wrong type throws the error below
    // instead.
    ordered_json& member = record.at(name);
    if (!member.is_object())
        throw std::runtime_error(std::string("the verification record's ") + name + " is not an object");
    return member;
}

// An answer value "used as text".
std::string answer_text(const ordered_json& value)
{
    // Non-texts become compact JSON with invalid UTF-8 replaced, for example 42 gives "42" and
    // null gives "null".
    return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

// The service's token as the record's key: texts as sent, numbers and true as their JSON text.
std::string answer_token(const ordered_json& value)
{
    // Only reached with a value that `counts_as_true` accepted, so false, 0 and "" are never
    // turned into keys here.
    if (value.is_array() || value.is_object())
        throw std::runtime_error("the token in the answer is not a text");
    return answer_text(value);
}

std::optional<LocalTime> entry_expiry(const ordered_json& entry)
{
    const auto it = entry.find("expiry");
    if (it == entry.end() || !it->is_string())
        return std::nullopt;
    // A missing expiry, a non-text expiry or one that does not parse all give none; callers treat
    // these as unusable entries.
    return account_time::parse_local_time(it->get<std::string>());
}

}  // namespace

std::string EmailVerifier::service_base_address(bool mock)
{
    return mock ? MOCK_SERVICE_BASE : SERVICE_BASE;
}

// Decides truth by type: null is false, numbers are true when non-zero, and texts, containers and
// binary values are true when non-empty. For example, "0" counts as true and 0.0 as false.
bool EmailVerifier::counts_as_true(const ordered_json& value)
{
    switch (value.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
        return false;
    case ordered_json::value_t::boolean:
        return value.get<bool>();
    case ordered_json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case ordered_json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case ordered_json::value_t::number_float:
        return value.get<double>() != 0.0;
    case ordered_json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
        return !value.empty();
    case ordered_json::value_t::binary:
        return !value.get_binary().empty();
    }
    // The switch covers every value_t; this return only covers values outside the enumeration.
    return true;
}

void EmailVerifier::register_mock_server_factory(MockServerFactory factory)
{
    // The factory is read only in the constructor, so verifiers that already exist keep the server
    // they made.
    mock_server_factory() = std::move(factory);
}

EmailVerifier::EmailVerifier(bool use_mock_mode, EmailVerifierOptions options)
    : m_clock(options.clock ? std::move(options.clock) : LocalClock(&account_time::system_local_now)),
      m_environment(options.environment ? std::move(options.environment) : EnvironmentLookup(&process_environment)),
      m_program_folder(options.program_folder.empty() ? account_files::library_folder()
                                                      : fs::absolute(options.program_folder)),
      m_service_base(std::move(options.service_base))
{
    smtp_server = DEFAULT_SMTP_HOST;
    port = DEFAULT_SMTP_PORT;
    // The settings file read below can still override this sender.
    sender_email = m_environment("EMAIL_USER").value_or(PLACEHOLDER_SENDER);
    password = m_environment("EMAIL_PASSWORD").value_or("");
    // The settings file is read only when EMAIL_PASSWORD is unset or empty. Errors it throws are
    // printed as warnings, and construction goes on with the values set so far.
    if (password.is_string() && password.get<std::string>().empty()) {
        try {
            (void)_load_email_settings();
        } catch (const std::exception& e) {
            std::cout << "Warning: Could not load email settings: " << e.what() << std::endl;
        }
    }
    data_dir = m_program_folder / "data";
    fs::create_directories(data_dir);
    data_file = data_dir / "verification_data.json";
    m_file = std::make_unique<account_files::SharedJsonFile>(data_file, "Error loading verification data: ", m_clock);
    verification_data = load_verification_data();
    use_mock = use_mock_mode;
    if (use_mock) {
        // Without a registered factory, mock mode still works but leaves `mock_server` unset.
        if (const MockServerFactory& factory = mock_server_factory()) {
            mock_server = factory();
        } else {
            std::cout << "Warning: MockEmailServer not found. Using console output instead." << std::endl;
        }
    }
}

EmailVerifier::~EmailVerifier() = default;
EmailVerifier::EmailVerifier(EmailVerifier&&) noexcept = default;
EmailVerifier& EmailVerifier::operator=(EmailVerifier&&) noexcept = default;

bool EmailVerifier::_load_email_settings()
{
    const fs::path settings_file = m_program_folder / "email_settings.json";
    std::error_code ec;
    if (fs::exists(settings_file, ec)) {
        ordered_json settings;
        try {
            // A file that yields no value becomes null and is then refused by the object test
            // below.
            settings = account_files::read_json_file(settings_file).value_or(ordered_json());
        } catch (const std::exception& e) {
            std::cout << "Error loading email settings: " << e.what() << std::endl;
            return false;
        }
        // Not caught above: the constructor reports it as a warning.
        if (!settings.is_object())
            throw std::runtime_error("the email settings file does not hold a JSON object");
        // Values are taken as stored JSON of any type, so a port written as text stays text.
        if (settings.contains("email"))
            sender_email = settings["email"];
        // Unlike the other settings, a file without a password resets it to "" rather than keeping
        // the earlier value.
        password = settings.value("password", ordered_json(""));
        if (settings.contains("smtp_server"))
            smtp_server = settings["smtp_server"];
        if (settings.contains("port"))
            port = settings["port"];
        return true;
    }
    // False is returned after the template is written because the template holds no usable
    // credentials.
    const ordered_json templ = {{"email", PLACEHOLDER_SENDER},
                                {"password", "enter_mail_secret"},
                                {"smtp_server", DEFAULT_SMTP_HOST},
                                {"port", DEFAULT_SMTP_PORT}};
    try {
        account_files::write_json_file(settings_file, templ);
    } catch (const std::exception& e) {
        std::cout << "Error creating email settings template: " << e.what() << std::endl;
        return false;
    }
    std::cout << "Created email settings template at " << settings_file.string() << std::endl;
    std::cout << "Please edit this file with your email credentials" << std::endl;
    return false;
}

ordered_json EmailVerifier::load_verification_data()
{
    if (std::optional<ordered_json> loaded = m_file->load())
        return std::move(*loaded);
    // The fallback has both groups, so `record_member` finds them in a fresh store.
    return {{"pending_verifications", ordered_json::object()}, {"verified_users", ordered_json::object()}};
}

void EmailVerifier::save_verification_data()
{
    if (const auto failure = m_file->write(verification_data))
        std::cout << "Error saving verification data: " << *failure << std::endl;
}

// No undo is passed, unlike in the account store.
bool EmailVerifier::change(const std::function<bool(ordered_json&)>& apply)
{
    const account_files::SharedJsonFile::Outcome outcome = m_file->change(verification_data, apply);
    if (outcome.failure)
        std::cout << "Error saving verification data: " << *outcome.failure << std::endl;
    return outcome.changed;
}

std::string EmailVerifier::generate_verification_token(const std::string& email)
{
    const std::string token = account_crypto::random_uuid4();
    // Local tokens are version-4 UUIDs; an entry already stored under the same token would be
    // replaced.
    record_pending(token, email);
    return token;
}

void EmailVerifier::record_pending(const std::string& token, const std::string& email)
{
    // Two clock readings, as a caller looking at the entry would expect: the expiry from the first.
    const LocalTime expiry = m_clock() + TOKEN_LIFETIME;
    const ordered_json entry = {{"email", email},
                                {"expiry", account_time::local_time_text(expiry)},
                                {"created_at", account_time::local_time_text(m_clock())}};
    change([token, entry](ordered_json& record) {
        record_member(record, "pending_verifications")[token] = entry;
        return true;
    });
}

std::string EmailVerifier::base_address() const
{
    // An explicit service_base option wins over the choice between mock and real service.
    return m_service_base.empty() ? service_base_address(use_mock) : m_service_base;
}

ResultPair EmailVerifier::send_verification_email(const std::string& email, const std::string& user_name)
{
    const std::string base = base_address();
    std::optional<std::string> exchange_failure;
    try {
        service_client::Answer answer;
        ordered_json data;
        // The inner handler catches only ExchangeError. A transport failure, or a 200 answer that
        // is not JSON, goes to the fallback below, while a non-object answer or a bad token goes
        // to the outer handler and becomes the failure text.
        try {
            const ordered_json body = {{"email", email}, {"name", user_name}};
            answer = service_client::post_json(base, "/verify/request",
                                               body.dump(-1, ' ', true, ordered_json::error_handler_t::replace),
                                               SEND_TIMEOUT);
            // A 200 answer that is not JSON counts as a failed exchange, like no answer at all.
            if (answer.status == 200) {
                data = ordered_json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
                if (data.is_discarded())
                    throw service_client::ExchangeError("the answer of " + base + " is not JSON");
            }
        } catch (const service_client::ExchangeError& e) {
            exchange_failure = e.what();
        }
        if (!exchange_failure) {
            // A non-200 status is an answer, not a network failure, so mock mode does not fall
            // back for it.
            if (answer.status != 200)
                return {false, "Server returned status code " + std::to_string(answer.status)};
            if (!data.is_object())
                throw std::runtime_error("the answer of the verification service is not a JSON object");
            // A missing success field counts as false, and so does a value such as 0 or "".
            if (!counts_as_true(data.value("success", ordered_json(false)))) {
                const ordered_json message = data.value("message", ordered_json());
                return {false,
                        "Server error: " + (message.is_null() ? std::string("Unknown error") : answer_text(message))};
            }
            const ordered_json served = data.value("token", ordered_json());
            // A missing or false token leads to a locally made UUID, so the pending entry always
            // has a usable key.
            const std::string token = counts_as_true(served) ? answer_token(served) : account_crypto::random_uuid4();
            record_pending(token, email);
            return {true, token};
        }
    } catch (const std::exception& e) {
        std::cout << "Error requesting verification email: " << e.what() << std::endl;
        return {false, e.what()};
    }

    // Reached only after the exchange failed; every other path has already returned.
    std::cout << "Network error when contacting verification server: " << *exchange_failure << std::endl;
    if (!use_mock)
        return {false, "Network error: " + *exchange_failure};
    // Outside the handler above: a failure of the fallback passes to the caller.
    std::cout << "Falling back to mock email service..." << std::endl;
    // This also records the token as pending, so the printed token can be passed to
    // `verify_token`.
    const std::string token = generate_verification_token(email);
    std::cout << '\n'
              << "-------- Email to: " << email << " --------\n"
              << "Subject: Verify your Quillbox account\n"
              << "Verification URL: " << base << "/verify?token=" << token << '\n'
              << "Token: " << token << '\n'
              << "-------- End of Email --------\n"
              << std::endl;
    return {true, token};
}

ResultPair EmailVerifier::verify_token(const std::string& token)
{
    const LocalTime now = m_clock();
    // Decided on the record as it is in the file, so a token that another window issued counts. The
    // outcome is shared with the change, which may run again after a failed write.
    auto outcome = std::make_shared<ResultPair>(ResultPair{false, "Invalid verification token"});
    change([token, now, outcome](ordered_json& record) {
        ordered_json& pending = record_member(record, "pending_verifications");
        const auto it = pending.find(token);
        if (it == pending.end()) {
            *outcome = {false, "Invalid verification token"};
            return false;
        }
        const auto expiry_value = it->find("expiry");
        if (expiry_value == it->end()) {
            *outcome = {false, "Invalid token data: the entry has no expiry"};
            return false;
        }
        const std::optional<LocalTime> expiry = entry_expiry(*it);
        if (!expiry) {
            *outcome = {false, "Invalid token data: the expiry " + answer_text(*expiry_value) + " is not a date-time"};
            return false;
        }
        // Strictly later: a token checked at the exact expiry time is still accepted.
        if (now > *expiry) {
            *outcome = {false, "Verification link expired"};
            return false;
        }
        // The address is copied before the erase below, which invalidates `it`.
        const std::string email = it->at("email").get<std::string>();
        record_member(record, "verified_users")[email] = {{"verified_at", account_time::local_time_text(now)},
                                                          {"verification_token", token}};
        pending.erase(token);
        *outcome = {true, email};
        return true;
    });
    return *outcome;
}

bool EmailVerifier::is_email_verified(const std::string& email)
{
    // Reads the in-memory copy, so a token verified by another window counts only after this
    // object's next change.
    return record_member(verification_data, "verified_users").contains(email);
}

StatusPair EmailVerifier::get_verification_status(const std::string& email)
{
    if (record_member(verification_data, "verified_users").contains(email))
        return {"verified", std::nullopt};
    // The newest entry decides: after a resend, the new token is the one the user was mailed.
    std::optional<std::pair<std::string, LocalTime>> deciding;
    // Entries are visited in file order and each match with a readable expiry replaces the last
    // one, so the last such entry decides; entries whose expiry cannot be read are skipped.
    for (const auto& [token, entry] : record_member(verification_data, "pending_verifications").items()) {
        if (entry.at("email") != email)
            continue;
        if (const auto expiry = entry_expiry(entry))
            deciding.emplace(token, *expiry);
    }
    if (!deciding)
        return {"not_found", std::nullopt};
    // "expired" only when the clock is strictly past the expiry, which matches the test in
    // `verify_token`.
    return {m_clock() > deciding->second ? "expired" : "pending", deciding->first};
}
