// The verification status dialog against a scripted verification service, its timers on a hand-moved
// clock.
#include "account_ui/verification_status.h"
#include "tests/account_ui/account_ui_fixture.h"

#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace std::chrono_literals;
using Delays = std::vector<std::chrono::milliseconds>;

namespace {

const QString kPendingMessage = QStringLiteral(
    "Your email verification is pending.\n\nPlease check your inbox and click the verification link in the email.");
const QString kNotVerifiedMessage =
    QStringLiteral("Your email is not verified yet.\n\nPlease request a verification email to verify your account.");
const QString kVerifiedMessage =
    QStringLiteral("Your email has been verified successfully!\n\nYou can now access all features of Quillbox.");

class VerificationStatusTest : public AccountUiTest {
protected:
    VerificationStatusDialog* open_dialog(const QString& email = QStringLiteral("ada@example.org"))
    {
        // The dialog is opened on the fixture's window and uses its store, verifier and options,
        // so anything registered through the fixture is what the dialog checks. The default
        // address matches the one that most tests register.
        return VerificationStatusDialog::open(&host.window, email, host.store, host.verifier, host.options);
    }

    // Reads the widget's own hidden flag rather than isVisible, so the answer does not depend on
    // whether the dialog itself is on screen.
    static bool shows(QWidget* widget) { return !widget->isHidden(); }
    static int place_of(VerificationStatusDialog* dialog, QWidget* widget)
    {
        // Gives the widget's index in the status frame's layout, or -1 when the widget is not in
        // that layout. Comparing two indices checks the order in which widgets were added.
        return dialog->status_frame->layout()->indexOf(widget);
    }
};

// Checks the whole verified path: the token check runs during open, the account is marked verified
// at once, and a single 3000 ms close is the only timer left.
TEST_F(VerificationStatusTest, AConfirmedTokenMarksTheAccountVerifiedAndClosesThreeSecondsLater)
{
    register_pending("ada@example.org", "tok-1");
    service_confirms("ada@example.org");
    QPointer<VerificationStatusDialog> dialog(open_dialog());
    EXPECT_EQ(dialog->windowTitle(), "Email Verification Status");
    EXPECT_EQ(dialog->size(), QSize(450, 400));
    EXPECT_EQ(token_queries(), (std::vector<std::string>{"/api/verify?token=tok-1&format=json"}));
    EXPECT_TRUE(host.store.is_verified("ada@example.org"));
    EXPECT_EQ(dialog->status_icon_label->text(), "\u2713");
    EXPECT_EQ(dialog->status_message_label->text(), kVerifiedMessage);
    EXPECT_FALSE(shows(dialog->progress));
    EXPECT_FALSE(shows(dialog->action_button));
    EXPECT_FALSE(shows(dialog->inbox_button));
    EXPECT_EQ(clock->pending(), Delays{3000ms});

    // Steps to 1 ms short of the close and then onto it, so the close must fire at exactly 3000 ms
    // and not earlier.
    clock->advance(2999ms);
    EXPECT_TRUE(dialog->isVisible());
    clock->advance(1ms);
    EXPECT_TRUE(dialog->is_closing());
    // Closing only starts the teardown; the dialog is destroyed once queued events run, and only
    // then does the QPointer become null.
    settle();
    EXPECT_TRUE(dialog.isNull());
}

// Each answer below must leave the address pending. The email match is case-sensitive ("Ada@"
// fails), the address must be this one, success values such as 0, "" or a missing key do not
// count, an email inside an array does not match, and a 404 fails even with a confirming body.
TEST_F(VerificationStatusTest, OnlyAConfirmationOfThisVeryAddressCounts)
{
    register_pending("ada@example.org", "tok-1");
    const struct {
        int status;
        const char* body;
        // Only a body that does not parse, or one whose top level is not an object, prints the
        // error line; the other answers are quietly treated as unconfirmed.
        bool printed;  // an error line
    } answers[] = {
        {200, R"({"success": true, "email": "Ada@example.org"})", false},
        {200, R"({"success": true, "email": "bob@example.org"})", false},
        {200, R"({"success": 0, "email": "ada@example.org"})", false},
        {200, R"({"success": "", "email": "ada@example.org"})", false},
        {200, R"({"email": "ada@example.org"})", false},
        {200, R"({"success": true, "email": ["ada@example.org"]})", false},
        {404, R"({"success": true, "email": "ada@example.org"})", false},
        {200, "not json", true},
        {200, R"(["ada@example.org"])", true},
    };
    for (const auto& answer : answers) {
        service.answer_get(answer.status, answer.body);
        ::testing::internal::CaptureStdout();
        VerificationStatusDialog* dialog = open_dialog();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("Error checking verification from API: ") != std::string::npos, answer.printed)
            << answer.body << "\n" << printed;
        EXPECT_FALSE(host.store.is_verified("ada@example.org")) << answer.body;
        EXPECT_EQ(dialog->status_message_label->text(), kPendingMessage) << answer.body;
        // Each dialog is closed and torn down before the next row, so one row's timers and widgets
        // cannot reach into the next.
        dialog->on_close();
        settle();
    }
}

// The re-check is rearmed after each run: after it fires at 30000 ms, a fresh 30000 ms delay is
// pending again, not the remainder of a repeating one.
TEST_F(VerificationStatusTest, APendingAddressIsCheckedAgainEveryThirtySecondsUntilConfirmed)
{
    register_pending("ada@example.org", "tok-1");
    service.answer_get(200, R"({"success": false})");
    VerificationStatusDialog* dialog = open_dialog();
    EXPECT_EQ(dialog->status_icon_label->text(), "\u23F3");
    EXPECT_EQ(dialog->status_message_label->text(), kPendingMessage);
    EXPECT_TRUE(shows(dialog->progress));
    EXPECT_EQ(dialog->progress->maximum(), 0) << "the bar runs";
    EXPECT_TRUE(shows(dialog->action_button));
    EXPECT_EQ(dialog->action_button->text(), "Resend Verification Email");
    EXPECT_TRUE(shows(dialog->inbox_button));
    EXPECT_EQ(dialog->inbox_button->text(), "Open Mock Inbox");
    EXPECT_EQ(clock->pending(), Delays{30000ms});

    clock->advance(29999ms);
    EXPECT_EQ(token_queries().size(), 1u);
    clock->advance(1ms);
    EXPECT_EQ(token_queries().size(), 2u);
    EXPECT_EQ(clock->pending(), Delays{30000ms});

    // Once the service confirms, the next re-check shows the verified display and does not rearm
    // itself. The only timer left is the 3000 ms close.
    service_confirms("ada@example.org");
    clock->advance(30000ms);
    EXPECT_EQ(token_queries().size(), 3u);
    EXPECT_EQ(dialog->status_message_label->text(), kVerifiedMessage);
    EXPECT_EQ(clock->pending(), Delays{3000ms}) << "the re-check is gone, the close is scheduled";
}

TEST_F(VerificationStatusTest, AnUnreachableServiceLeavesThePendingDisplayWithItsRecheck)
{
    register_pending("ada@example.org", "tok-1");
    // A port that nothing listens on makes the GET fail with a refused connection instead of an
    // HTTP status.
    host.options.service_base = account_tests::refusing_base_address();
    ::testing::internal::CaptureStdout();
    VerificationStatusDialog* dialog = open_dialog();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Error checking verification from API: ", 0), 0u) << printed;
    // The failure prints exactly one line and is not retried at once. The pending display and its
    // 30 s re-check stay as they were.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    EXPECT_EQ(dialog->status_message_label->text(), kPendingMessage);
    EXPECT_EQ(clock->pending(), Delays{30000ms});
}

// The service is asked only while a pending token exists. Without one, the dialog shows what the
// store records, with no re-check.
TEST_F(VerificationStatusTest, WithoutAPendingTokenTheStoreAloneDecides)
{
    // An expired entry that the service does not confirm.
    register_pending("ada@example.org", "tok-1");
    service.answer_get(200, R"({"success": false})");
    // Moves the account clock past the entry's expiry. The service is still asked once, but after
    // it declines, the entry no longer counts as pending, so the not-verified display appears.
    account_clock.set(account_tests::local_time(2024, 3, 3, 9, 0, 1));
    VerificationStatusDialog* expired = open_dialog();
    EXPECT_EQ(token_queries().size(), 1u);
    EXPECT_EQ(expired->status_icon_label->text(), "\U0001F4E7");
    EXPECT_EQ(expired->status_message_label->text(), kNotVerifiedMessage);
    EXPECT_FALSE(shows(expired->progress));
    EXPECT_EQ(expired->action_button->text(), "Send Verification Email");
    EXPECT_FALSE(shows(expired->inbox_button));
    EXPECT_TRUE(clock->pending().empty());
    expired->on_close();

    // No entry at all: the service is not asked.
    ASSERT_TRUE(host.store.create_user("bob@example.org", "Bob", "password1").ok);
    VerificationStatusDialog* unverified = open_dialog(QStringLiteral("bob@example.org"));
    EXPECT_EQ(unverified->status_message_label->text(), kNotVerifiedMessage);
    unverified->on_close();
    (void)host.store.mark_verified("bob@example.org");
    VerificationStatusDialog* verified = open_dialog(QStringLiteral("bob@example.org"));
    EXPECT_EQ(verified->status_message_label->text(), kVerifiedMessage);
    // Only the verified display arms a timer here. Earlier dialogs in this test armed none, so the
    // list holds just the one 3000 ms close.
    EXPECT_EQ(clock->pending(), Delays{3000ms});
    // Still one query: the first check was the only one, and bob, who has no token, never caused a
    // GET.
    EXPECT_EQ(token_queries().size(), 1u);
}

// A refresh runs a check and replaces the re-check. Ten seconds in, the old timer still had 20000
// ms left, yet only a full 30000 ms delay remains.
TEST_F(VerificationStatusTest, RefreshLeavesOneRecheckAndCloseLeavesNone)
{
    register_pending("ada@example.org", "tok-1");
    service.answer_get(200, R"({"success": false})");
    QPointer<VerificationStatusDialog> dialog(open_dialog());
    clock->advance(10000ms);
    dialog->refresh_button->click();
    EXPECT_EQ(token_queries().size(), 2u);
    EXPECT_EQ(clock->pending(), Delays{30000ms}) << "the old re-check was cancelled";
    ASSERT_NE(dialog->refresh_timer(), nullptr);

    // Closing clears the refresh timer and cancels every pending delay, so later clock moves
    // cannot start a check on a dialog being torn down.
    dialog->close_button->click();
    EXPECT_EQ(dialog->refresh_timer(), nullptr);
    EXPECT_TRUE(clock->pending().empty());
    EXPECT_FALSE(dialog->isVisible());
    dialog->refresh_button->click();  // a check after closing began does nothing
    EXPECT_EQ(token_queries().size(), 2u);
    settle();
    EXPECT_TRUE(dialog.isNull());
    // 120 s covers four re-check intervals. The count stays at 2, so no timer survived the close.
    clock->advance(120000ms);
    EXPECT_EQ(token_queries().size(), 2u);
}

// Refresh in the verified display schedules a second close; the first one ends the dialog, and the
// second, which belongs to it, goes with it.
TEST_F(VerificationStatusTest, ALaterCloseDiesWithTheDialog)
{
    register_pending("ada@example.org", "tok-1");
    service_confirms("ada@example.org");
    QPointer<VerificationStatusDialog> dialog(open_dialog());
    // After 1000 ms the first close has 2000 ms left. The refresh on the verified display adds
    // another full 3000 ms close, which gives the pair {2000, 3000}.
    clock->advance(1000ms);
    dialog->refresh_button->click();
    EXPECT_EQ(clock->pending(), (Delays{2000ms, 3000ms}));
    clock->advance(2000ms);
    settle();
    ASSERT_TRUE(dialog.isNull());
    EXPECT_TRUE(clock->pending().empty());
    // Moving the clock past the second close after the dialog is gone must not touch it, since
    // that timer went with the dialog.
    clock->advance(5000ms);
}

// Escape is ignored while the window's close box, reached through close(), follows the same path
// as the Close button: it cancels the timers and destroys the dialog.
TEST_F(VerificationStatusTest, TheCloseBoxClosesLikeCloseAndEscapeDoesNot)
{
    register_pending("ada@example.org", "tok-1");
    service.answer_get(200, R"({"success": false})");
    QPointer<VerificationStatusDialog> dialog(open_dialog());
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog->is_closing());
    dialog->close();
    EXPECT_TRUE(dialog->is_closing());
    EXPECT_TRUE(clock->pending().empty());
    settle();
    EXPECT_TRUE(dialog.isNull());
}

TEST_F(VerificationStatusTest, AResendFromNotVerifiedShowsPendingWithoutARecheck)
{
    // A new account has no pending entry, so the dialog opens in the not-verified display with the
    // Send caption.
    ASSERT_TRUE(host.store.create_user("ada@example.org", "Ada Lovelace", "password1").ok);
    VerificationStatusDialog* dialog = open_dialog();
    ASSERT_EQ(dialog->action_button->text(), "Send Verification Email");
    // Scripts the POST answer. The GET answer is not needed because no check follows the send.
    service.answer(200, R"({"success": true, "token": "tok-2"})");
    dialog->action_button->click();
    // Message boxes are recorded in boxes.boxes rather than shown, so the test can read their
    // titles and texts.
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Verification Email Sent");
    EXPECT_EQ(boxes.boxes[0].text, "A verification email has been sent to ada@example.org.\n\n"
                                   "Please check your inbox and click on the verification link.");
    // The send request carries the account's stored name in its JSON body.
    EXPECT_EQ(ordered_json::parse(service.requests().at(0).body)["name"], "Ada Lovelace");
    EXPECT_EQ(host.verifier.get_verification_status("ada@example.org").token, "tok-2");
    EXPECT_EQ(dialog->status_message_label->text(), kPendingMessage);
    EXPECT_EQ(dialog->action_button->text(), "Send Verification Email") << "a shown button keeps its caption";
    EXPECT_TRUE(shows(dialog->inbox_button));
    EXPECT_TRUE(shows(dialog->progress));
    // Shown again below what the frame showed: the bar and the inbox button come after the action button.
    EXPECT_LT(place_of(dialog, dialog->action_button), place_of(dialog, dialog->progress));
    EXPECT_LT(place_of(dialog, dialog->progress), place_of(dialog, dialog->inbox_button));
    // The display switches to pending after a send, but no re-check is armed; the clock's list
    // stays empty.
    EXPECT_TRUE(clock->pending().empty());

    // On a 500 the error box quotes the status code, and the label keeps the interim sending text
    // it set before the request.
    service.answer(500, "{}");
    dialog->action_button->click();
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].title, "Error");
    EXPECT_EQ(boxes.boxes[1].text, "Failed to send verification email: Server returned status code 500");
    EXPECT_EQ(dialog->status_message_label->text(), "Sending verification email...");
}

// The token is percent-encoded as a single query value: "a&b c#d" becomes "a%26b%20c%23d", so '&'
// cannot start a new parameter and '#' cannot cut off the rest as a fragment.
TEST_F(VerificationStatusTest, TheTokenTravelsAsOneQueryValue)
{
    register_pending("ada@example.org", "a&b c#d");
    service.answer_get(200, R"({"success": false})");
    (void)open_dialog();
    EXPECT_EQ(token_queries(), (std::vector<std::string>{"/api/verify?token=a%26b%20c%23d&format=json"}));
}

TEST_F(VerificationStatusTest, AMalformedVerificationRecordFailsTheCheckNotTheDialog)
{
    register_pending("ada@example.org", "tok-1");
    service.answer_get(200, R"({"success": false})");
    VerificationStatusDialog* dialog = open_dialog();
    // Replacing the pending list with a string makes the status lookup throw inside the check.
    host.verifier.verification_data["pending_verifications"] = "broken";
    ::testing::internal::CaptureStderr();
    // During a refresh the exception is caught and reported on stderr. The dialog stays open in
    // its pending display.
    dialog->refresh_button->click();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Exception in check_verification: "), std::string::npos);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->status_message_label->text(), kPendingMessage);

    // At opening the failure reaches the opener; the window is open and closes as usual.
    dialog->on_close();
    settle();
    // During open the same exception reaches the caller, yet the window has already been shown
    // with its interim text.
    EXPECT_THROW(open_dialog(), std::exception);
    // The dialog is found among the visible windows because the throwing open_dialog returned no
    // pointer.
    auto* left_open = visible_window<VerificationStatusDialog>();
    ASSERT_NE(left_open, nullptr);
    EXPECT_EQ(left_open->status_message_label->text(), "Checking verification status...");
    QPointer<VerificationStatusDialog> watched(left_open);
    left_open->close_button->click();
    settle();
    EXPECT_TRUE(watched.isNull());
}

TEST_F(VerificationStatusTest, EachInboxPressBuildsAServerAndTheFirstKeepsServing)
{
    ASSERT_TRUE(host.store.create_user("ada@example.org", "Ada", "password1").ok);
    const std::string free_base = account_tests::refusing_base_address();
    host.options.mock_server.port = std::stoi(free_base.substr(free_base.rfind(':') + 1));
    VerificationStatusDialog* dialog = open_dialog();
    ::testing::internal::CaptureStdout();
    // The first press starts a mock mail server on that port. The second cannot bind the same port
    // and prints an error, yet both presses open the inbox address and neither shows a box.
    dialog->open_mock_inbox();
    dialog->open_mock_inbox();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Mock email server started on "), std::string::npos) << printed;
    EXPECT_NE(printed.find("Error starting mock email server: "), std::string::npos) << printed;
    const QUrl inbox(QStringLiteral("http://127.0.0.1:%1/").arg(host.options.mock_server.port));
    EXPECT_EQ(boxes.opened, QList<QUrl>({inbox, inbox}));
    EXPECT_TRUE(boxes.boxes.isEmpty());
    // The first server still answers after the second press failed, and its page reports an empty
    // mailbox.
    httplib::Client client("127.0.0.1", host.options.mock_server.port);
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("Total Emails: 0"), std::string::npos);

    // A mail box folder that cannot be made fails the press with a box.
    write_text_file(dir / "blocked", "");
    // A regular file named "blocked" now stands where the mailbox folder would go, so making the
    // folder fails and the press reports it in an error box.
    host.options.mock_server.program_folder = dir / "blocked";
    VerificationStatusDialog* other = open_dialog();
    other->open_mock_inbox();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Error");
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Failed to open mock inbox: ")) << boxes.boxes[0].text.toStdString();
}

// Mock mode is chosen only when USE_MOCK_VERIFICATION equals "true" ignoring case. "yes", "1", a
// leading space, an empty value or an unset variable give the real https base ending in /api.
TEST(VerificationQueryBase, MockModeIsTheWordTrueInAnyCase)
{
    const std::string real = EmailVerifier::service_base_address(false);
    const struct {
        std::optional<std::string> value;
        std::string base;
    } cases[] = {
        {std::nullopt, real}, {"true", "http://localhost:3001"}, {"TRUE", "http://localhost:3001"},
        {"True", "http://localhost:3001"}, {"yes", real}, {"1", real}, {" true", real}, {"", real},
    };
    for (const auto& c : cases) {
        AccountUiOptions options;
        // An empty map makes the lookup return nullopt, which covers the unset case.
        options.environment = c.value ? account_tests::environment({{"USE_MOCK_VERIFICATION", *c.value}})
                                      : account_tests::environment({});
        EXPECT_EQ(verification_query_base(options), c.base) << c.value.value_or("(unset)");
    }
    EXPECT_EQ(real.rfind("https://", 0), 0u);
    EXPECT_EQ(real.substr(real.size() - 4), "/api");
    AccountUiOptions chosen;
    // A service_base set in the options is returned exactly as given.
    chosen.service_base = "http://127.0.0.1:1/api";
    EXPECT_EQ(verification_query_base(chosen), "http://127.0.0.1:1/api");
}

}  // namespace
