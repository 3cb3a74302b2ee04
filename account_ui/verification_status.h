#pragma once
// The verification status dialog: where the verification of one address stands, followed to the end.
// It asks the verifier for the address's status and, while a token is pending or expired, the
// verification service whether the token was confirmed; a confirmation marks the account verified in
// the store. While pending it checks again every 30 s (one re-check scheduled at most, owned by the
// dialog); once verified it says so and closes itself 3 s later. It works on its opener's account store
// and verifier and builds none of its own.
#include "account_ui/account_dialog.h"
#include "account_ui/account_host.h"

#include <QPointer>

#include <string>

class EmailVerifier;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class UserDatabase;

// The base address of the service's token query: `service_base` when set; else plain HTTP to port 3001
// of this machine when USE_MOCK_VERIFICATION is "true" in any letter case, else the built-in address.
std::string verification_query_base(const AccountUiOptions& options);

class VerificationStatusDialog final : public AccountDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VerificationStatusDialog)

public:
    // Builds and shows the window, then runs the first check. A first check that fails passes its
    // failure on and leaves the window open (it closes like any other).
    static VerificationStatusDialog* open(QWidget* parent, const QString& email, UserDatabase& user_db,
                                          EmailVerifier& email_verifier, AccountUiOptions options = {});

    void check_verification();
    // True when the service confirmed the token for this address and the verified display shows.
    bool check_verification_from_api(const std::string& token);
    void show_verified_status();
    void show_pending_status(const std::string& token = {});
    void show_expired_status(const std::string& token = {});
    void show_not_found_status();
    void show_send_verification();
    void resend_verification();
    void open_mock_inbox();
    // One check 5 s from now, unless closing.
    void schedule_refresh();
    void on_close();

    bool is_closing() const { return m_closing; }
    // The scheduled re-check, null when there is none.
    QObject* refresh_timer() const { return m_refresh_timer; }

    const QString email;
    QWidget* parent_window = nullptr;
    UserDatabase& user_db;
    EmailVerifier& email_verifier;
    QGroupBox* status_frame = nullptr;
    QLabel* status_icon_label = nullptr;
    QLabel* status_message_label = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* action_button = nullptr;
    QPushButton* inbox_button = nullptr;
    QPushButton* refresh_button = nullptr;
    QPushButton* close_button = nullptr;

protected:
    void close_requested() override;

private:
    VerificationStatusDialog(QWidget* parent, const QString& email, UserDatabase& user_db,
                             EmailVerifier& email_verifier, AccountUiOptions options);
    void create_dialog();
    void create_widgets();
    void set_display(const QString& icon, const QString& first_line, const QString& second_line);
    // A widget hidden until now goes below whatever the frame already shows.
    void show_in_frame(QWidget* widget);
    void show_button(QPushButton* button, const QString& caption);
    void start_progress();
    void stop_progress();
    void cancel_refresh();
    // Refresh and the re-check: a failure is printed and the dialog stays as it was.
    void guarded_check();

    AccountUiOptions m_options;
    std::shared_ptr<DialogClock> m_clock;
    QVBoxLayout* m_frame_layout = nullptr;
    QPointer<QObject> m_refresh_timer;
    bool m_closing = false;
};
