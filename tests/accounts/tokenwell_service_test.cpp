// Verification requests against a loopback stand-in for the service, the token check and the status
// query, through the public class loaded from libtokenwell.so.
#include "accounts/tokenwell/tokenwell.h"
#include "account_test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace account_tests;

namespace {

// Version-4 UUID form: the third group starts with 4 and the fourth group starts with 8, 9, a or
// b.
const std::regex UUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Each test gets a fresh folder, a clock at 2024-03-05 10:15:00.000042, and a scripted loopback
// service that records requests.
class TokenwellServiceTest : public ::testing::Test {
protected:
    // Builds a verifier over the test folder and clock with EMAIL_PASSWORD set. use_mock selects
    // the console fallback, and service_base is where requests go.
    EmailVerifier verifier(bool use_mock, const std::string& service_base)
    {
        return EmailVerifier(use_mock,
                             {m_folder.path(), m_clock.clock(), environment({{"EMAIL_PASSWORD", "x"}}), service_base});
    }
    // Pending tokens and verified addresses are kept in data/verification_data.json.
    fs::path data_file() const { return m_folder / "data" / "verification_data.json"; }
    // Seeds the record file, indented by four spaces, before a verifier is built.
    void write_record(const ordered_json& record) { write_bytes(data_file(), record.dump(4)); }

    TempFolder m_folder;
    TestClock m_clock{local_time(2024, 3, 5, 10, 15, 0, 42)};
    // answer sets the service's next response, and requests() returns what it received.
    ScriptedService m_service;
};

// Each case scripts one answer of the service and checks the verifier's result, console output,
// and record.
TEST_F(TokenwellServiceTest, SendAnswersOfTheService)
{
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool ok;
        std::string text;  // "" with ok: a fresh UUID is the token
        const char* console_prefix = "";
    };
    // A served non-empty string token is used as is. A missing, empty or non-string token is
    // replaced by a fresh UUID. success counts when truthy, so 1 passes and "" fails. A failure's
    // message comes from the service's "message", or "Unknown error" when absent. Any status other
    // than 200, 201 included, is refused.
    const std::vector<Case> cases = {
        {"token served", 200, R"({"success": true, "token": "tok-1", "message": "ignored"})", true, "tok-1"},
        {"no token", 200, R"({"success": true})", true, ""},
        {"empty token", 200, R"({"success": true, "token": ""})", true, ""},
        {"zero token, truthy success", 200, R"({"success": 1, "token": 0})", true, ""},
        {"success false", 200, R"({"success": false})", false, "Server error: Unknown error"},
        {"no success", 200, R"({"token": "tok-2"})", false, "Server error: Unknown error"},
        {"empty-text success", 200, R"({"success": "", "message": "quota reached"})", false, "Server error: quota reached"},
        {"not found", 404, R"({"success": true, "token": "t"})", false, "Server returned status code 404"},
        {"created is not accepted", 201, R"({"success": true, "token": "t"})", false, "Server returned status code 201"},
        {"JSON but no object", 200, R"([true])", false, "the answer of the verification service is not a JSON object",
         "Error requesting verification email: "},
    };
    for (const Case& c : cases) {
        // A fresh verifier per case, since each case's file is removed at the end.
        EmailVerifier v = verifier(false, m_service.base_address());
        m_service.answer(c.status, c.body);
        ::testing::internal::CaptureStdout();
        const ResultPair result = v.send_verification_email("ann@example.com", "Ann \xc3\x85s");
        const std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.ok, c.ok) << c.what;
        EXPECT_EQ(console.rfind(c.console_prefix, 0), 0u) << c.what << ": " << console;
        // With no expected prefix, the console must stay empty.
        if (c.console_prefix[0] == '\0') {
            EXPECT_EQ(console, "") << c.what;
        }
        const ordered_json& pending = v.verification_data["pending_verifications"];
        // Refused answers add no pending entry and create no file.
        if (!c.ok) {
            EXPECT_EQ(result.message, c.text) << c.what;
            EXPECT_TRUE(pending.empty()) << c.what;
            EXPECT_FALSE(fs::exists(data_file())) << c.what;
            continue;
        }
        if (c.text.empty()) {
            EXPECT_TRUE(std::regex_match(result.message, UUID4)) << c.what << ": " << result.message;
        } else {
            EXPECT_EQ(result.message, c.text) << c.what;
        }
        // The entry expires 48 hours after created_at: 2024-03-05T10:15 becomes 2024-03-07T10:15.
        // Both times keep the clock's microseconds.
        EXPECT_EQ(pending[result.message], ordered_json::parse(R"({"email": "ann@example.com",
            "expiry": "2024-03-07T10:15:00.000042", "created_at": "2024-03-05T10:15:00.000042"})")) << c.what;
        // The file holds exactly the verifier's record after the send.
        EXPECT_EQ(ordered_json::parse(read_bytes(data_file())), v.verification_data) << c.what << ": saved";
        // Removed so the next refused case's check on the file's absence holds.
        fs::remove(data_file());
    }

    // One request per case. The first shows a JSON POST to /api/verify/request, with the name's
    // UTF-8 sent unchanged.
    const auto requests = m_service.requests();
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/verify/request");
    EXPECT_EQ(requests[0].content_type, "application/json");
    const ordered_json body = ordered_json::parse(requests[0].body);
    EXPECT_EQ(body.dump(), R"({"email":"ann@example.com","name":"Ann Ås"})");
}

// Covers a refused connection and a 200 answer whose body is not JSON. Both are reported as
// network errors in real mode.
TEST_F(TokenwellServiceTest, FailedExchangeInRealModeRecordsNothing)
{
    struct Case {
        const char* what;
        std::string base;
    };
    // The scripted answer only reaches the second case. The first base address refuses
    // connections.
    m_service.answer(200, "<html>not json</html>");
    for (const Case& c : {Case{"refused connection", refusing_base_address()},
                          Case{"200 that is not JSON", m_service.base_address()}}) {
        EmailVerifier v = verifier(false, c.base);
        ::testing::internal::CaptureStdout();
        const ResultPair result = v.send_verification_email("ann@example.com");
        const std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.message.rfind("Network error: ", 0), 0u) << c.what << ": " << result.message;
        // The console repeats the detail that follows "Network error: " in the result.
        EXPECT_EQ(console, "Network error when contacting verification server: " +
                               result.message.substr(std::string("Network error: ").size()) + "\n")
            << c.what;
        EXPECT_TRUE(v.verification_data["pending_verifications"].empty()) << c.what;
        // Neither failure creates the record file.
        EXPECT_FALSE(fs::exists(data_file())) << c.what << ": the record's file is not rewritten";
    }
    // Request 0 comes from the second case, since the refused connection sends nothing. An omitted
    // name is sent as "".
    EXPECT_EQ(ordered_json::parse(m_service.requests().at(0).body)["name"], "") << "the name defaults to empty";
}

// In mock mode the same two failures still succeed: a UUID token is recorded and the mail is
// printed.
TEST_F(TokenwellServiceTest, FailedExchangeInMockModeFallsBackToConsoleMail)
{
    m_service.answer(200, "not json");
    for (const std::string& base : {refusing_base_address(), m_service.base_address()}) {
        ::testing::internal::CaptureStdout();
        // Output is captured before the verifier is built, because construction prints the
        // MockEmailServer warning.
        EmailVerifier v = verifier(true, base);
        const ResultPair result = v.send_verification_email("ann@example.com", "Ann");
        const std::string console = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result.ok) << base;
        const std::string& token = result.message;
        EXPECT_TRUE(std::regex_match(token, UUID4)) << token;
        // The printed mail builds its link from the base address and the new token.
        const std::string mail = "Falling back to mock email service...\n"
                                 "\n"
                                 "-------- Email to: ann@example.com --------\n"
                                 "Subject: Verify your Quillbox account\n"
                                 "Verification URL: " + base + "/verify?token=" + token + "\n"
                                 "Token: " + token + "\n"
                                 "-------- End of Email --------\n"
                                 "\n";
        EXPECT_TRUE(console.starts_with("Warning: MockEmailServer not found. Using console output instead.\n"
                                        "Network error when contacting verification server: "))
            << console;
        EXPECT_TRUE(console.ends_with(mail)) << console;
        // The fallback token is saved as pending for the address.
        EXPECT_EQ(ordered_json::parse(read_bytes(data_file()))["pending_verifications"][token]["email"], "ann@example.com");
        fs::remove(data_file());
    }
}

// A served token that is already recorded overwrites its entry at the same position, so the count
// stays 2.
TEST_F(TokenwellServiceTest, ServedTokenThatIsRecordedReplacesItsEntryInPlace)
{
    write_record({{"pending_verifications",
                   {{"tok-a", {{"email", "old@example.com"}, {"expiry", "2020-01-01T00:00:00"}, {"created_at", "x"}}},
                    {"tok-b", {{"email", "bob@example.com"}, {"expiry", "2030-01-01T00:00:00"}, {"created_at", "x"}}}}},
                  {"verified_users", ordered_json::object()}});
    EmailVerifier v = verifier(false, m_service.base_address());
    m_service.answer(200, R"({"success": true, "token": "tok-a"})");
    EXPECT_EQ(v.send_verification_email("ann@example.com").message, "tok-a");
    const ordered_json& pending = v.verification_data["pending_verifications"];
    EXPECT_EQ(pending.begin().key(), "tok-a");
    EXPECT_EQ(pending["tok-a"]["email"], "ann@example.com");
    EXPECT_EQ(pending.size(), 2u);
}

// With no pending_verifications member, an accepted answer fails with the error printed, and a
// later status query throws.
TEST_F(TokenwellServiceTest, AcceptedSendWithRecordLackingPendingMemberFailsCleanly)
{
    write_record({{"verified_users", ordered_json::object()}});
    EmailVerifier v = verifier(false, m_service.base_address());
    m_service.answer(200, R"({"success": true, "token": "tok"})");
    ::testing::internal::CaptureStdout();
    const ResultPair result = v.send_verification_email("ann@example.com");
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(console, "Error requesting verification email: " + result.message + "\n");
    EXPECT_THROW((void)v.get_verification_status("ann@example.com"), std::exception);
}

// Refused checks leave the record untouched. A good token moves its entry to verified_users.
TEST_F(TokenwellServiceTest, VerifyTokenTexts)
{
    write_record({{"pending_verifications",
                   {{"good", {{"email", "ann@example.com"}, {"expiry", "2024-03-06T00:00:00"}, {"created_at", "x"}}},
                    {"late", {{"email", "bob@example.com"}, {"expiry", "2024-03-05T10:14:59"}, {"created_at", "x"}}},
                    {"bad", {{"email", "cy@example.com"}, {"expiry", "next week"}, {"created_at", "x"}}},
                    {"none", {{"email", "dee@example.com"}, {"created_at", "x"}}}}},
                  {"verified_users", ordered_json::object()}});
    // Kept to show that refused checks do not rewrite the file.
    const std::string before = read_bytes(data_file());
    EmailVerifier v = verifier(false, m_service.base_address());
    struct Case {
        const char* token;
        bool ok;
        const char* text;
    };
    // In order: an unknown token, an expiry one second before the clock, an expiry that is not a
    // date-time, and an entry with no expiry.
    for (const Case& c : {Case{"unknown", false, "Invalid verification token"},
                          Case{"late", false, "Verification link expired"},
                          Case{"bad", false, "Invalid token data: the expiry next week is not a date-time"},
                          Case{"none", false, "Invalid token data: the entry has no expiry"}}) {
        const ResultPair result = v.verify_token(c.token);
        EXPECT_EQ(result.ok, c.ok) << c.token;
        EXPECT_EQ(result.message, c.text) << c.token;
    }
    // The pending set still has all four entries and the file's bytes are unchanged.
    EXPECT_EQ(v.verification_data["pending_verifications"].size(), 4u) << "refused checks change nothing";
    EXPECT_EQ(read_bytes(data_file()), before);

    EXPECT_FALSE(v.is_email_verified("ann@example.com"));
    // Success returns the address and removes the token from pending. It stores verified_at from
    // the clock and the token, in that key order.
    const ResultPair verified = v.verify_token("good");
    EXPECT_TRUE(verified.ok);
    EXPECT_EQ(verified.message, "ann@example.com");
    EXPECT_TRUE(v.is_email_verified("ann@example.com"));
    // Verified addresses are looked up by exact case.
    EXPECT_FALSE(v.is_email_verified("Ann@example.com"));
    const ordered_json saved = ordered_json::parse(read_bytes(data_file()));
    EXPECT_FALSE(saved["pending_verifications"].contains("good"));
    EXPECT_EQ(saved["verified_users"]["ann@example.com"].dump(),
              R"({"verified_at":"2024-03-05T10:15:00.000042","verification_token":"good"})");
    EXPECT_EQ(v.get_verification_status("ann@example.com").status, "verified");
}

// An address's status comes from verified_users first, then from its pending entries compared with
// the clock.
TEST_F(TokenwellServiceTest, StatusOfAnAddress)
{
    // Builds a pending entry for an address with the given expiry.
    const auto entry = [](const char* email, const char* expiry) {
        return ordered_json{{"email", email}, {"expiry", expiry}, {"created_at", "2024-03-01T00:00:00"}};
    };
    write_record({{"pending_verifications",
                   {{"v-pending", entry("vera@example.com", "2030-01-01T00:00:00")},
                    {"old", entry("ann@example.com", "2024-03-05T10:00:00")},
                    {"new", entry("ann@example.com", "2024-03-07T10:00:00")},
                    {"soon", entry("bob@example.com", "2024-03-05T10:15:01")},
                    {"gone", entry("cy@example.com", "2024-03-05T10:14:59")},
                    {"cy-bad", entry("cy@example.com", "tomorrow")},
                    {"dee-bad", entry("dee@example.com", "2024-13-01T00:00:00")},
                    {"eve-short", entry("eve@example.com", "2024-03-09")}}},
                  {"verified_users", {{"vera@example.com", {{"verified_at", "x"}, {"verification_token", "t"}}}}}});
    EmailVerifier v = verifier(false, m_service.base_address());
    // The clock moves to 10:15:00 exactly, so "soon" is one second ahead and "gone" one second
    // behind.
    m_clock.set(local_time(2024, 3, 5, 10, 15, 0));
    struct Case {
        const char* email;
        const char* status;
        std::optional<std::string> token;
    };
    // A verified address reports no token. A date-only expiry ("2024-03-09") is read as a date,
    // while month 13 is unreadable, leaving dee not found. Lookups use exact case.
    for (const Case& c : {Case{"vera@example.com", "verified", std::nullopt},
                          // A resend's newer token decides, not the expired first one.
                          Case{"ann@example.com", "pending", "new"},
                          Case{"bob@example.com", "pending", "soon"},
                          // An unreadable expiry is passed over; the readable entry before it decides.
                          Case{"cy@example.com", "expired", "gone"},
                          Case{"dee@example.com", "not_found", std::nullopt},
                          Case{"eve@example.com", "pending", "eve-short"},
                          Case{"Ann@example.com", "not_found", std::nullopt},
                          Case{"nobody@example.com", "not_found", std::nullopt}}) {
        const StatusPair status = v.get_verification_status(c.email);
        EXPECT_EQ(status.status, c.status) << c.email;
        EXPECT_EQ(status.token, c.token) << c.email;
    }

    // A pending entry without an email makes even ann's lookup throw.
    v.verification_data["pending_verifications"]["broken"] = {{"expiry", "2030-01-01T00:00:00"}};
    EXPECT_THROW((void)v.get_verification_status("ann@example.com"), std::exception)
        << "an entry without an address is a malformed record";
}

}  // namespace
