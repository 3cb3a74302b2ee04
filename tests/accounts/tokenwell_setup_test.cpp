// The verifier's construction, mail settings, verification record and local tokens, through the public
// class loaded from libtokenwell.so.
#include "accounts/tokenwell/tokenwell.h"
#include "account_test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace account_tests;

namespace {

// Exact bytes the verifier writes when the settings file is missing and the environment has no
// password; they are compared byte for byte, so the four-space indent and the missing trailing
// newline both matter.
constexpr const char* TEMPLATE_TEXT = "{\n"
                                      "    \"email\": \"noreply@example.com\",\n"
                                      "    \"password\": \"enter_mail_secret\",\n"
                                      "    \"smtp_server\": \"smtp.example.com\",\n"
                                      "    \"port\": 587\n"
                                      "}";

// Each test gets a fresh temporary folder as the verifier's base and a settable clock, so file
// contents and timestamps can be predicted exactly.
class TokenwellSetupTest : public ::testing::Test {
protected:
    // Pairs a verifier with everything it printed to stdout while it was being constructed.
    struct Built {
        std::unique_ptr<EmailVerifier> verifier;
        std::string console;
    };
    // Stdout is captured only around construction, so later output from calls on the verifier is
    // not in `console`; the options give the base folder, the fixture clock, an environment built
    // from `variables`, and an empty last member.
    Built build(std::map<std::string, std::string> variables, bool use_mock = false)
    {
        ::testing::internal::CaptureStdout();
        auto verifier = std::make_unique<EmailVerifier>(
            use_mock, EmailVerifierOptions{m_folder.path(), m_clock.clock(), environment(std::move(variables)), {}});
        return {std::move(verifier), ::testing::internal::GetCapturedStdout()};
    }
    // Where the verifier looks for its mail settings, directly in the base folder.
    fs::path settings_file() const { return m_folder / "email_settings.json"; }
    // Where the verification record is saved, in the `data` subfolder that construction creates.
    fs::path data_file() const { return m_folder / "data" / "verification_data.json"; }

    TempFolder m_folder;
    // The quarter-second part of the starting time makes the record test show microseconds written
    // when non-zero.
    TestClock m_clock{local_time(2024, 3, 5, 10, 15, 0, 250000)};
};

TEST_F(TokenwellSetupTest, MailSettingsFromEnvironmentAndSettingsFile)
{
    // The expected values are JSON so that a case can expect a number, a string or null for the
    // same field.
    struct Case {
        const char* what;
        std::map<std::string, std::string> variables;
        std::optional<std::string> file;
        ordered_json sender, password, smtp_server, port;
    };
    // Reading the cases: a non-empty EMAIL_PASSWORD wins and the file is ignored entirely, so even
    // its server and port are not taken; an empty EMAIL_PASSWORD counts as absent, while an empty
    // EMAIL_USER still replaces the default sender; unknown keys are ignored but `password` is
    // still read; values are taken with their JSON type, so a string port and a null server stay
    // as they are.
    const std::vector<Case> cases = {
        {"password in the environment: the file is not read", {{"EMAIL_USER", "me@x.org"}, {"EMAIL_PASSWORD", "envpw"}},
         R"({"email": "file@x.org", "password": "filepw", "smtp_server": "smtp.x.org", "port": 25})",
         "me@x.org", "envpw", "smtp.example.com", 587},
        {"all four keys of the file", {}, R"({"email": "file@x.org", "password": "filepw", "smtp_server": "smtp.x.org", "port": 25})",
         "file@x.org", "filepw", "smtp.x.org", 25},
        {"empty password variable reads the file", {{"EMAIL_PASSWORD", ""}}, R"({"password": "filepw"})",
         "noreply@example.com", "filepw", "smtp.example.com", 587},
        {"only the mail import's keys", {{"EMAIL_USER", "me@x.org"}},
         R"({"email_address": "imap@x.org", "imap_server": "imap.x.org", "password": "imappw", "save_password": false})",
         "me@x.org", "imappw", "smtp.example.com", 587},
        {"no password key", {{"EMAIL_USER", ""}}, R"({"smtp_server": "smtp.x.org"})", "", "", "smtp.x.org", 587},
        {"values of other types are kept", {}, R"({"port": "2525", "smtp_server": null})",
         "noreply@example.com", "", nullptr, "2525"},
    };
    // The file is removed first so that neither a previous case's file nor a template is seen;
    // every case here supplies a file, so no template is written in this loop.
    for (const Case& c : cases) {
        fs::remove(settings_file());
        if (c.file)
            write_bytes(settings_file(), *c.file);
        const Built built = build(c.variables);
        const EmailVerifier& v = *built.verifier;
        EXPECT_EQ(v.sender_email, c.sender) << c.what;
        EXPECT_EQ(v.password, c.password) << c.what;
        EXPECT_EQ(v.smtp_server, c.smtp_server) << c.what;
        EXPECT_EQ(v.port, c.port) << c.what;
        // A readable settings file produces no console output at all.
        EXPECT_EQ(built.console, "") << c.what;
        // Every case has a file, so dereferencing `c.file` is valid; the bytes must match what was
        // written.
        EXPECT_EQ(read_bytes(settings_file()), *c.file) << c.what << ": the file is never rewritten";
    }
}

TEST_F(TokenwellSetupTest, MissingSettingsFileGetsTheTemplate)
{
    // No password anywhere, so the template is written.
    const Built built = build({});
    EXPECT_EQ(read_bytes(settings_file()), TEMPLATE_TEXT);
    // Only the owner may read or write the template, since it is meant to hold a mail password.
    EXPECT_EQ(permissions(settings_file()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(built.console, "Created email settings template at " + settings_file().string() +
                                 "\nPlease edit this file with your email credentials\n");
    // The template is written but its values are not loaded: the password stays empty even though
    // the template holds one, and the sender equals the template's address only because that is
    // also the default.
    EXPECT_EQ(built.verifier->password, "") << "the template's values are not taken";
    EXPECT_EQ(built.verifier->sender_email, "noreply@example.com");

    fs::remove(settings_file());
    // The return value is discarded; only the side effect on the settings folder is checked.
    build({{"EMAIL_PASSWORD", "set"}});
    EXPECT_FALSE(fs::exists(settings_file())) << "with a password in the environment no template is written";
}

TEST_F(TokenwellSetupTest, SettingsFileFailuresLeaveTheDefaults)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::string console_prefix;
    };
    // Text that fails to parse gives an "Error loading" line, while valid JSON that is not an
    // object gives a "Warning" line; each case hides the same secret-looking text so that echoing
    // it would be caught.
    const std::vector<Case> cases = {
        {"malformed JSON", R"({"email": "a@x.org", "password": "hunter2)", "Error loading email settings: "},
        {"JSON array", R"(["hunter2"])", "Warning: Could not load email settings: "},
        {"JSON text", R"("hunter2")", "Warning: Could not load email settings: "},
    };
    for (const Case& c : cases) {
        write_bytes(settings_file(), c.bytes);
        // EMAIL_USER without EMAIL_PASSWORD makes the verifier read the file, and the expected
        // sender shows the environment value survives the failure.
        const Built built = build({{"EMAIL_USER", "me@x.org"}});
        // `rfind(prefix, 0) == 0` is a starts-with test.
        EXPECT_EQ(built.console.rfind(c.console_prefix, 0), 0u) << c.what << ": " << built.console;
        // The failure is reported on exactly one line.
        EXPECT_EQ(std::count(built.console.begin(), built.console.end(), '\n'), 1) << c.what;
        EXPECT_EQ(built.console.find("hunter2"), std::string::npos) << c.what << ": the password is not echoed";
        EXPECT_EQ(built.verifier->sender_email, "me@x.org") << c.what;
        EXPECT_EQ(built.verifier->password, "") << c.what;
        // A bad settings file does not stop construction; the data folder is still made.
        EXPECT_TRUE(fs::is_directory(built.verifier->data_dir)) << c.what << ": construction goes on";
    }

    // The template's folder does not exist: the verifier still makes its data folder and goes on.
    TempFolder other;
    ::testing::internal::CaptureStdout();
    // The base folder does not exist, so writing the template fails, yet the data folder and its
    // missing parents are still created afterwards.
    EmailVerifier verifier(false, {other / "missing", m_clock.clock(), environment({}), {}});
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.rfind("Error creating email settings template: ", 0), 0u) << console;
    EXPECT_FALSE(fs::exists(other / "missing" / "email_settings.json"));
    EXPECT_TRUE(fs::is_directory(other / "missing" / "data"));
}

TEST_F(TokenwellSetupTest, RecordStartsEmptyAndKeepsTokensInIssueOrder)
{
    const Built built = build({{"EMAIL_PASSWORD", "x"}});
    EmailVerifier& v = *built.verifier;
    EXPECT_EQ(v.data_file, data_file());
    // A fresh record has both maps empty, pending first; `dump()` without an indent gives this
    // compact form.
    EXPECT_EQ(v.verification_data.dump(), R"({"pending_verifications":{},"verified_users":{}})");
    // Construction alone writes nothing; the record file appears only when something changes.
    EXPECT_FALSE(fs::exists(data_file())) << "no file before the first change";

    const std::string first = v.generate_verification_token("ann@example.com");
    // The second token is issued at a whole second, with no microseconds.
    m_clock.set(local_time(2024, 3, 5, 11, 0, 0));
    const std::string second = v.generate_verification_token("ann@example.com");
    // UUID version 4 form: lowercase hex, version digit 4, and variant digit 8, 9, a or b.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first, uuid4)) << first;
    EXPECT_NE(first, second);
    // Tokens are saved in issue order, indented by four spaces, with no trailing newline; each
    // expiry is two days after `created_at`, and the fraction is written as six digits when
    // non-zero (.250000) and left out entirely when zero, as in the second entry.
    EXPECT_EQ(read_bytes(data_file()), "{\n"
                                       "    \"pending_verifications\": {\n"
                                       "        \"" + first + "\": {\n"
                                       "            \"email\": \"ann@example.com\",\n"
                                       "            \"expiry\": \"2024-03-07T10:15:00.250000\",\n"
                                       "            \"created_at\": \"2024-03-05T10:15:00.250000\"\n"
                                       "        },\n"
                                       "        \"" + second + "\": {\n"
                                       "            \"email\": \"ann@example.com\",\n"
                                       "            \"expiry\": \"2024-03-07T11:00:00\",\n"
                                       "            \"created_at\": \"2024-03-05T11:00:00\"\n"
                                       "        }\n"
                                       "    },\n"
                                       "    \"verified_users\": {}\n"
                                       "}");
    // The record is saved with owner-only permissions.
    EXPECT_EQ(permissions(data_file()), fs::perms::owner_read | fs::perms::owner_write);
    // ordered_json objects compare in insertion order, so equality also checks that reloading
    // keeps the tokens in issue order.
    EXPECT_EQ(build({{"EMAIL_PASSWORD", "x"}}).verifier->verification_data, v.verification_data)
        << "a new verifier reads the same record, order kept";
}

TEST_F(TokenwellSetupTest, TokenExpiresTwoDaysAfterIssue)
{
    const Built built = build({{"EMAIL_PASSWORD", "x"}});
    EmailVerifier& v = *built.verifier;
    m_clock.set(local_time(2024, 2, 28, 23, 30, 0));
    const std::string token = v.generate_verification_token("ann@example.com");
    // Two days from late in the day before a leap day lands on the first of the next month, which
    // shows the leap day is counted.
    EXPECT_EQ(v.verification_data["pending_verifications"][token]["expiry"], "2024-03-01T23:30:00") << "leap day";

    struct Check {
        LocalTime at;
        const char* status;
    };
    // One second before and exactly at the expiry instant the token is still pending, while one
    // microsecond later it is expired: expiry is inclusive and compared to the microsecond.
    for (const Check& check : {Check{local_time(2024, 3, 1, 23, 29, 59), "pending"},
                               Check{local_time(2024, 3, 1, 23, 30, 0), "pending"},
                               Check{local_time(2024, 3, 1, 23, 30, 0, 1), "expired"}}) {
        m_clock.set(check.at);
        const StatusPair status = v.get_verification_status("ann@example.com");
        EXPECT_EQ(status.status, check.status);
        // The status still names the token after it has expired.
        EXPECT_EQ(status.token, token);
    }
    // Verifying after expiry fails with this message and leaves the pending entry in the record.
    const ResultPair late = v.verify_token(token);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.message, "Verification link expired");
    EXPECT_TRUE(v.verification_data["pending_verifications"].contains(token)) << "an expired entry stays";
}

TEST_F(TokenwellSetupTest, RecordThatCannotBeLoadedIsSetAside)
{
    // Truncated JSON whose key looks like a token, so the test can check that the load error does
    // not echo record content.
    const std::string bad = R"({"pending_verifications": {"secret-token-value": )";
    write_bytes(data_file(), bad);
    const Built built = build({{"EMAIL_PASSWORD", "x"}});
    EXPECT_EQ(built.console.rfind("Error loading verification data: ", 0), 0u) << built.console;
    EXPECT_EQ(built.console.find("secret-token-value"), std::string::npos);
    // An unreadable record is replaced in memory by the empty form.
    EXPECT_EQ(built.verifier->verification_data.dump(), R"({"pending_verifications":{},"verified_users":{}})");

    (void)built.verifier->generate_verification_token("ann@example.com");
    // The kept copy is named after the record with an `.unreadable-` suffix stamped with the
    // fixture clock's time to the second; a prefix match allows for anything after the stamp.
    const auto kept = files_starting_with(m_folder / "data", "verification_data.json.unreadable-20240305-101500");
    ASSERT_EQ(kept.size(), 1u);
    // The moved-aside file keeps the original bytes unchanged.
    EXPECT_EQ(read_bytes(kept.front()), bad);
    // The new record holds only the token just issued, nothing from the bad file.
    EXPECT_EQ(ordered_json::parse(read_bytes(data_file()))["pending_verifications"].size(), 1u);
}

TEST_F(TokenwellSetupTest, FailedSaveStillGivesTheToken)
{
    const Built built = build({{"EMAIL_PASSWORD", "x"}});
    // A file in the data folder's place: neither the lock nor the record can be written, whoever runs the test.
    fs::remove_all(m_folder / "data");
    write_bytes(m_folder / "data", "a file where the folder belongs");
    ::testing::internal::CaptureStdout();
    const std::string token = built.verifier->generate_verification_token("ann@example.com");
    const std::string console = ::testing::internal::GetCapturedStdout();
    // 36 characters is the length of a hyphenated UUID string.
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(console.rfind("Error saving verification data: ", 0), 0u) << console;
    // Even though the save failed, the token is kept in the in-memory record.
    EXPECT_TRUE(built.verifier->verification_data["pending_verifications"].contains(token));
}

TEST_F(TokenwellSetupTest, TwoProcessesIssuingTokensAtOnceKeepEveryToken)
{
    const fs::path folder = m_folder.path();
    // Two processes issue 50 tokens each with their own verifier at the same time; their `{}`
    // clock option means no test clock is used.
    const bool all_issued = run_in_processes(2, [&](int process) {
        EmailVerifier verifier(false, {folder, {}, environment({{"EMAIL_PASSWORD", "x"}}), {}});
        for (int i = 0; i < 50; ++i)
            verifier.generate_verification_token("p" + std::to_string(process) + "@example.com");
        return true;
    });
    EXPECT_TRUE(all_issued);
    const ordered_json record = ordered_json::parse(read_bytes(data_file()));
    // 100 means that no process's save overwrote the other's tokens.
    EXPECT_EQ(record["pending_verifications"].size(), 100u);

    // A token issued by another verifier is found when it is used.
    const Built built = build({{"EMAIL_PASSWORD", "x"}});
    const std::string token = build({{"EMAIL_PASSWORD", "x"}}).verifier->generate_verification_token("ann@example.com");
    const ResultPair verified = built.verifier->verify_token(token);
    EXPECT_TRUE(verified.ok) << verified.message;
    // On success the message carries the verified address.
    EXPECT_EQ(verified.message, "ann@example.com");
    // Back to 100 after the 101st token: the verified token has left the pending map and the
    // change was saved.
    EXPECT_EQ(ordered_json::parse(read_bytes(data_file()))["pending_verifications"].size(), 100u);
}

// The verifier's two files: neither may stall its construction.
TEST_F(TokenwellSetupTest, SomethingOtherThanAFileIsRefusedAtOnce)
{
    // Each kind of non-file is tried at each of the verifier's two paths, every time in a fresh
    // folder.
    for (const NotAFile& thing : things_that_are_not_files()) {
        for (const char* name : {"data/verification_data.json", "email_settings.json"}) {
            TempFolder folder;
            fs::create_directories(folder / "data");
            thing.make(folder / name);
            std::unique_ptr<EmailVerifier> verifier;
            ::testing::internal::CaptureStdout();
            // finishes_promptly is given the path as well as the construction to run.
            const bool prompt = finishes_promptly(
                [&] {
                    verifier = std::make_unique<EmailVerifier>(
                        false, EmailVerifierOptions{folder.path(), m_clock.clock(), environment({}), {}});
                },
                folder / name);
            const std::string console = ::testing::internal::GetCapturedStdout();
            ASSERT_TRUE(prompt) << thing.what << " as " << name << ": the verifier waited on it";
            // The console names the offending path followed by " is ".
            EXPECT_NE(console.find((folder / name).string() + " is "), std::string::npos)
                << thing.what << " as " << name << ": " << console;
            // Whichever path was blocked, the verifier ends up with an empty record.
            EXPECT_EQ(verifier->verification_data.dump(), R"({"pending_verifications":{},"verified_users":{}})");
        }
    }
}

TEST_F(TokenwellSetupTest, MockServerComponentThroughTheRegisteredFactory)
{
    // Mock mode with no factory registered prints one warning and leaves `mock_server` null,
    // though `use_mock` stays true.
    const Built unregistered = build({{"EMAIL_PASSWORD", "x"}}, /*use_mock=*/true);
    EXPECT_EQ(unregistered.console, "Warning: MockEmailServer not found. Using console output instead.\n");
    EXPECT_EQ(unregistered.verifier->mock_server, nullptr);
    EXPECT_TRUE(unregistered.verifier->use_mock);

    int built_count = 0;
    // The factory counts its calls and returns an int behind the verifier's type-erased pointer.
    EmailVerifier::register_mock_server_factory([&built_count] {
        ++built_count;
        return std::make_shared<int>(8000);
    });
    // In real mode the registered factory is never called.
    EXPECT_EQ(build({{"EMAIL_PASSWORD", "x"}}, false).verifier->mock_server, nullptr) << "real mode builds none";
    EXPECT_EQ(built_count, 0);
    const Built registered = build({{"EMAIL_PASSWORD", "x"}}, true);
    EXPECT_EQ(registered.console, "");
    // Casting the pointer back shows the factory's own object is the one kept.
    EXPECT_EQ(*std::static_pointer_cast<int>(registered.verifier->mock_server), 8000);
    EXPECT_EQ(built_count, 1);

    // An exception from the factory is not caught; it propagates out of the constructor.
    EmailVerifier::register_mock_server_factory([]() -> std::shared_ptr<void> { throw std::runtime_error("port busy"); });
    EXPECT_THROW(EmailVerifier(true, {m_folder.path(), m_clock.clock(), environment({{"EMAIL_PASSWORD", "x"}}), {}}),
                 std::runtime_error)
        << "any other failure fails the construction";
    // The factory is registered on the class, not per object, so an empty factory is put back to
    // keep later tests unaffected.
    EmailVerifier::register_mock_server_factory({});
}

TEST_F(TokenwellSetupTest, BuiltInServiceAddresses)
{
    // Reserved names: nothing the verifier sends can reach a third party.
    EXPECT_EQ(EmailVerifier::service_base_address(false), "https://verify.quillbox.invalid/api");
    // Mock mode talks to a local address.
    EXPECT_EQ(EmailVerifier::service_base_address(true), "http://localhost:3001");
    const Built built = build({});
    // With no settings file and no variables, the SMTP server is the built-in default.
    EXPECT_EQ(built.verifier->smtp_server, "smtp.example.com");
}

TEST(TokenwellTruth, AnswerValuesThatCountAsTrue)
{
    // Counted as false: false, null, numeric zero, and empty strings, arrays or objects; anything
    // else counts as true, including the strings "false" and "0" and containers that hold only
    // false values.
    for (const char* falsy : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(EmailVerifier::counts_as_true(ordered_json::parse(falsy))) << falsy;
    for (const char* truthy : {"true", "1", "-1", "0.5", "\"false\"", "\"0\"", "[0]", "{\"a\": null}"})
        EXPECT_TRUE(EmailVerifier::counts_as_true(ordered_json::parse(truthy))) << truthy;
}

}  // namespace
