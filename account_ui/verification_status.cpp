/*
 * Shows whether one address is verified and keeps checking it. open() builds and shows the window
 * and runs check_verification at once. A check first asks the verification service with the stored
 * token, then the local user database, then shows the verified, pending or send display. A pending
 * result schedules another check after RECHECK_DELAY through the clock; a verified one marks the
 * account and closes the window after CLOSE_AFTER_VERIFIED. m_refresh_timer holds at most one
 * scheduled check, cancelled before each new one, and m_closing makes checks and scheduling do
 * nothing once closing has begun.
 */
#include "account_ui/verification_status.h"

#include "accounts/rosterbook/rosterbook.h"
#include "accounts/tokenwell/tokenwell.h"
#include "ui/ui_services.h"
#include "http/http_client.h"

#include <QByteArray>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr auto RECHECK_DELAY = 30'000ms;
constexpr auto SCHEDULED_REFRESH_DELAY = 5'000ms;
constexpr auto CLOSE_AFTER_VERIFIED = 3'000ms;
constexpr auto QUERY_TIMEOUT = 5'000ms;

QFont helvetica(int size, bool bold)
{
    QFont font(QStringLiteral("Helvetica"), size);
    font.setBold(bold);
    return font;
}

// An unset variable yields none, so verification_query_base falls back to "false".
std::optional<std::string> process_environment(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The account's `name` as the verifier's send wants it; "User" when there is none.
std::string user_name_of(const std::optional<ordered_json>& record)
{
    // A name that is not a string is written as JSON text, so 42 becomes "42"; invalid UTF-8 is
    // replaced rather than throwing.
    if (!record || !record->is_object())
        return "User";
    const auto found = record->find("name");
    if (found == record->end())
        return "User";
    return found->is_string() ? found->get<std::string>()
                              : found->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// An explicit service_base wins. Otherwise the options' environment lookup is used, or the process
// environment when none is given. "True" lowercases to "true" and selects the mock base; unset,
// "1" or any other value selects the other base.
std::string verification_query_base(const AccountUiOptions& options)
{
    if (!options.service_base.empty())
        return options.service_base;
    const EnvironmentLookup& environment = options.environment ? options.environment : EnvironmentLookup(&process_environment);
    const std::string value = environment("USE_MOCK_VERIFICATION").value_or("false");
    return EmailVerifier::service_base_address(qtext(value).toLower() == QLatin1String("true"));
}

// The first check, including a service query bounded by QUERY_TIMEOUT, runs before this returns,
// so the first display is already chosen.
VerificationStatusDialog* VerificationStatusDialog::open(QWidget* parent, const QString& email, UserDatabase& user_db,
                                                         EmailVerifier& email_verifier, AccountUiOptions options)
{
    auto* dialog = new VerificationStatusDialog(parent, email, user_db, email_verifier, std::move(options));
    dialog->show();
    dialog->check_verification();
    return dialog;
}

// The clock is taken from m_options, not from the moved-from parameter; gui_clock() is used when
// the options carry none.
VerificationStatusDialog::VerificationStatusDialog(QWidget* parent, const QString& address, UserDatabase& store,
                                                   EmailVerifier& verifier, AccountUiOptions options)
    : AccountDialog(parent, QStringLiteral("Email Verification Status"), QSize(450, 400)),
      email(address),
      parent_window(parent),
      user_db(store),
      email_verifier(verifier),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : gui_clock())
{
    create_dialog();
}

void VerificationStatusDialog::create_dialog()
{
    place_over_parent();
    set_program_icon(m_options.program_folder);
    create_widgets();
}

void VerificationStatusDialog::create_widgets()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);

    auto* heading = new QLabel(QStringLiteral("Email Verification Status"), this);
    heading->setFont(helvetica(16, true));
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    column->addSpacing(12);

    auto* address_row = new QHBoxLayout;
    address_row->setSpacing(5);
    address_row->addWidget(new QLabel(QStringLiteral("Email:"), this));
    auto* address = new QLabel(email, this);
    address->setObjectName(QStringLiteral("verification_email"));
    address->setFont(helvetica(10, true));
    address->setTextFormat(Qt::PlainText);
    address_row->addWidget(address);
    address_row->addStretch(1);
    column->addLayout(address_row);
    column->addSpacing(12);

    status_frame = new QGroupBox(QStringLiteral("Verification Status"), this);
    m_frame_layout = new QVBoxLayout(status_frame);
    // Tighter than the toolkit's spacing: the window's height is fixed and the longest display (the
    // pending one, with the bar and both buttons) must fit it at this platform's font sizes.
    m_frame_layout->setContentsMargins(20, 4, 20, 4);
    m_frame_layout->setSpacing(6);
    status_icon_label = new QLabel(status_frame);
    status_icon_label->setFont(helvetica(24, false));
    status_icon_label->setAlignment(Qt::AlignCenter);
    status_message_label = new QLabel(status_frame);
    status_message_label->setAlignment(Qt::AlignCenter);
    status_message_label->setWordWrap(true);
    status_message_label->setTextFormat(Qt::PlainText);
    status_message_label->setFixedWidth(350);  // wraps there; a fixed width also gets its wrapped height right
    progress = new QProgressBar(status_frame);
    progress->setTextVisible(false);
    action_button = make_button(QStringLiteral("Resend Verification Email"), status_frame);
    inbox_button = make_button(QStringLiteral("Open Mock Inbox"), status_frame);
    m_frame_layout->addWidget(status_icon_label);
    m_frame_layout->addWidget(status_message_label, 0, Qt::AlignHCenter);
    m_frame_layout->addWidget(progress);
    m_frame_layout->addWidget(action_button, 0, Qt::AlignHCenter);
    m_frame_layout->addWidget(inbox_button, 0, Qt::AlignHCenter);
    m_frame_layout->addStretch(1);
    // Both buttons start hidden; show_button later moves each one to the bottom of the frame when
    // it is shown.
    action_button->hide();
    inbox_button->hide();
    column->addWidget(status_frame, 1);
    column->addSpacing(12);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    refresh_button = make_button(QStringLiteral("Refresh"), this);
    close_button = make_button(QStringLiteral("Close"), this);
    buttons->addWidget(refresh_button);
    buttons->addWidget(close_button);
    buttons->addStretch(1);
    column->addLayout(buttons);

    connect(action_button, &QPushButton::clicked, this,
            [this] { run_guarded("resend_verification", [this] { resend_verification(); }); });
    connect(inbox_button, &QPushButton::clicked, this, &VerificationStatusDialog::open_mock_inbox);
    connect(refresh_button, &QPushButton::clicked, this, &VerificationStatusDialog::guarded_check);
    connect(close_button, &QPushButton::clicked, this, &VerificationStatusDialog::on_close);

    // This placeholder shows until the first check decides the display.
    set_display(QStringLiteral("\u23F3"), QStringLiteral("Checking verification status..."), QString());
    start_progress();
}

void VerificationStatusDialog::set_display(const QString& icon, const QString& first_line, const QString& second_line)
{
    status_icon_label->setText(icon);
    // The two lines are separated by one blank line.
    status_message_label->setText(second_line.isEmpty() ? first_line : first_line + QStringLiteral("\n\n") + second_line);
    // Never squeezed below its wrapped lines.
    status_message_label->setMinimumHeight(status_message_label->heightForWidth(status_message_label->width()));
}

void VerificationStatusDialog::show_in_frame(QWidget* widget)
{
    // A widget already visible keeps its place.
    if (!widget->isHidden())
        return;
    // Shown again below whatever the frame shows now, above the frame's closing stretch.
    m_frame_layout->removeWidget(widget);
    // The progress bar spans the frame's width while buttons stay centred. count()-1 is the
    // closing stretch, so with icon, message and stretch (count 3) the widget goes in at index 2.
    const Qt::Alignment alignment = widget == progress ? Qt::Alignment() : Qt::AlignHCenter;
    m_frame_layout->insertWidget(m_frame_layout->count() - 1, widget, 0, alignment);
    widget->show();
}

void VerificationStatusDialog::show_button(QPushButton* button, const QString& caption)
{
    // A button already shown keeps its caption.
    if (button->isHidden() && !caption.isEmpty())
        button->setText(caption);
    show_in_frame(button);
}

void VerificationStatusDialog::start_progress()
{
    const bool was_hidden = progress->isHidden();
    show_in_frame(progress);
    // An indeterminate bar that is already running is left untouched.
    if (was_hidden || progress->maximum() != 0)
        progress->setRange(0, 0);  // an indeterminate bar runs for as long as its range is empty
}

void VerificationStatusDialog::stop_progress()
{
    // A non-empty range ends the busy animation before the bar is hidden.
    progress->setRange(0, 1);
    progress->setValue(0);
    progress->hide();
}

void VerificationStatusDialog::cancel_refresh()
{
    if (m_refresh_timer)
        m_clock->cancel(m_refresh_timer);
    // Clearing the handle makes a second cancel do nothing.
    m_refresh_timer = nullptr;
}

void VerificationStatusDialog::guarded_check()
{
    run_guarded("check_verification", [this] { check_verification(); });
}

void VerificationStatusDialog::check_verification()
{
    // A scheduled check that fires after closing has begun returns here.
    if (m_closing)
        return;
    // Any scheduled check is dropped so that at most one stays outstanding.
    cancel_refresh();
    const std::string address = utf8(email);
    const StatusPair status = email_verifier.get_verification_status(address);
    // The service is asked only for a pending or expired record with a token. When it confirms,
    // the verified display is already set and nothing more is done.
    if (status.token && (status.status == "pending" || status.status == "expired") &&
        check_verification_from_api(*status.token))
        return;
    // Local verification outranks the verifier's status. An "expired" status that the service did
    // not confirm falls through to the send display.
    if (user_db.is_verified(address)) {
        show_verified_status();
    } else if (status.status == "pending") {
        show_pending_status(status.token.value_or(std::string()));
        if (!m_closing)
            m_refresh_timer = m_clock->call_later(RECHECK_DELAY, this, [this] { guarded_check(); });
    } else {
        show_send_verification();
    }
}

bool VerificationStatusDialog::check_verification_from_api(const std::string& token)
{
    try {
        // The token is the record's own, but a service token may hold any character: it travels as one
        // query value.
        const std::string url = verification_query_base(m_options) + "/verify?token=" +
                                QByteArray::fromStdString(token).toPercentEncoding().toStdString() + "&format=json";
        // A status other than 200 is a quiet "no" with nothing logged. Malformed JSON or a
        // non-object answer throws, is logged below and also yields false.
        const http::ClientAnswer answer = http::get(url, QUERY_TIMEOUT);
        if (answer.status != 200)
            return false;
        const ordered_json data = ordered_json::parse(answer.body);
        if (!data.is_object())
            throw std::runtime_error("the answer of the verification service is not a JSON object");
        const auto confirmed = data.find("email");
        // The service must report success and return exactly this dialog's address, so a token
        // that confirms a different account never marks this one.
        if (!EmailVerifier::counts_as_true(data.value("success", ordered_json())) || confirmed == data.end() ||
            !confirmed->is_string() || confirmed->get<std::string>() != utf8(email))
            return false;
        (void)user_db.mark_verified(utf8(email));
        show_verified_status();
        return true;
    } catch (const std::exception& e) {
        std::cout << "Error checking verification from API: " << e.what() << std::endl;
        return false;
    }
}

void VerificationStatusDialog::show_verified_status()
{
    set_display(QStringLiteral("\u2713"), QStringLiteral("Your email has been verified successfully!"),
                QStringLiteral("You can now access all features of Quillbox."));
    stop_progress();
    action_button->hide();
    inbox_button->hide();
    const std::string address = utf8(email);
    // This covers reaching the display through the local check, where nothing has been marked yet.
    if (!user_db.is_verified(address))
        (void)user_db.mark_verified(address);
    cancel_refresh();
    // This close timer is not stored in m_refresh_timer, so cancel_refresh leaves it running;
    // on_close's m_closing guard absorbs a close that already happened.
    m_clock->call_later(CLOSE_AFTER_VERIFIED, this, [this] { on_close(); });
}

void VerificationStatusDialog::show_pending_status(const std::string&)
{
    set_display(QStringLiteral("\u23F3"), QStringLiteral("Your email verification is pending."),
                QStringLiteral("Please check your inbox and click the verification link in the email."));
    start_progress();
    // An empty caption keeps the inbox button's "Open Mock Inbox" text.
    show_button(action_button, QStringLiteral("Resend Verification Email"));
    show_button(inbox_button, QString());
}

void VerificationStatusDialog::show_send_verification()
{
    set_display(QStringLiteral("\U0001F4E7"), QStringLiteral("Your email is not verified yet."),
                QStringLiteral("Please request a verification email to verify your account."));
    stop_progress();
    show_button(action_button, QStringLiteral("Send Verification Email"));
}

void VerificationStatusDialog::show_expired_status(const std::string&)
{
    set_display(QStringLiteral("\u26A0\uFE0F"), QStringLiteral("Your verification link has expired."),
                QStringLiteral("Please request a new verification email."));
    stop_progress();
    show_button(action_button, QStringLiteral("Send New Verification Email"));
    show_button(inbox_button, QString());
}

void VerificationStatusDialog::show_not_found_status()
{
    set_display(QStringLiteral("\u274C"), QStringLiteral("No verification request found for this email."),
                QStringLiteral("Please register or request a new verification email."));
    stop_progress();
    show_button(action_button, QStringLiteral("Send Verification Email"));
}

void VerificationStatusDialog::resend_verification()
{
    const std::string address = utf8(email);
    // The user's name comes from the stored record, or "User" when there is no usable record.
    const std::string user_name = user_name_of(user_db.get_user_data(address));
    status_message_label->setText(QStringLiteral("Sending verification email..."));
    status_message_label->repaint();  // the send blocks the event loop for up to 10 s
    const ResultPair sent = email_verifier.send_verification_email(address, user_name);
    if (sent.ok) {
        ui().information(this, QStringLiteral("Verification Email Sent"),
                         QStringLiteral("A verification email has been sent to %1.\n\nPlease check your inbox and "
                                        "click on the verification link.")
                             .arg(email));
        // show_pending_status schedules no recheck itself; checking continues with the next
        // scheduled or manual check.
        show_pending_status(sent.message);
    } else {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Failed to send verification email: ") + qtext(sent.message));
    }
}

void VerificationStatusDialog::open_mock_inbox()
{
    try {
        // Each click builds a fresh server object from the options. open_inbox starts it unless
        // the port is already served, and opens the browser either way.
        auto server = std::make_shared<MockEmailServer>(m_options.mock_server);
        server->open_inbox();
        // The first object to serve the port keeps serving it; the others only opened the browser.
        if (server->running())
            MockEmailServer::keep_until_exit(std::move(server));
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Failed to open mock inbox: ") + failure_text(e));
    }
}

// Refreshes are skipped while closing or while the window is hidden; a new one replaces any
// scheduled check, after 5 s.
void VerificationStatusDialog::schedule_refresh()
{
    if (m_closing || !isVisible())
        return;
    cancel_refresh();
    m_refresh_timer = m_clock->call_later(SCHEDULED_REFRESH_DELAY, this, [this] { guarded_check(); });
}

void VerificationStatusDialog::close_requested()
{
    on_close();
}

void VerificationStatusDialog::on_close()
{
    // Repeated close requests, from the button, the window or the verified timer, do the work
    // once.
    if (m_closing)
        return;
    m_closing = true;
    cancel_refresh();
    // The bar is made determinate so its busy animation stops before the window goes.
    progress->setRange(0, 1);
    destroy_window();
}
