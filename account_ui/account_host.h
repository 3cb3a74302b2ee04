#pragma once
// What the Account menu's commands need of the window that holds them: the status line, a parent for
// their windows, the window's one account store and verifier, and who is logged in. The window
// implements it; account_ui never sees the window itself.
#include "account_ui/dialog_clock.h"
#include "account_ui/mock_email_server.h"
#include "accounts/account_types.h"

#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class EmailVerifier;
class QWidget;
class UserDatabase;

// Where the account dialogs find their files and their outside peers; the defaults are the program's
// own, tests narrow them.
struct AccountUiOptions {
    std::filesystem::path program_folder;  // icons/quillbox.ico; empty: the folder that holds the program
    MockEmailServerOptions mock_server;    // what "Open Mock Inbox" builds
    EnvironmentLookup environment;         // USE_MOCK_VERIFICATION; empty: the process environment
    std::string service_base;              // empty: the verification service's own address
    std::shared_ptr<DialogClock> clock;    // empty: Qt's timers
};

class AccountHost {
public:
    virtual ~AccountHost() = default;

    // One line in the status bar.
    virtual void show_status(const QString& message) = 0;
    // The parent of the account windows.
    virtual QWidget* dialog_parent() = 0;
    // Built when the window starts and kept for its life; every account window works on these two.
    virtual UserDatabase& account_store() = 0;
    virtual EmailVerifier& account_verifier() = 0;
    // The address of the user logged in, none at start; only the Account commands change it.
    virtual std::optional<QString> logged_in_user() const = 0;
    virtual void set_logged_in_user(std::optional<QString> email) = 0;
    virtual AccountUiOptions account_ui_options() const { return {}; }
};
