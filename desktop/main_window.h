#pragma once
// The desktop program's root window: menus, the notebook with the three tabs, the server bar and the
// status bar; it owns the PDF handler and the web server child process. The tabs, handlers and dialogs
// reach it only as their AppShell.
#include "account_ui/account_host.h"
#include "desktop/app_shell.h"

#include <QColor>
#include <QMainWindow>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QMenu;
class QProcess;
class QTabWidget;
class QWidget;
class AppTheme;
class DocumentDatabase;
class EmailVerifier;
class PDFHandler;
class ScannerFrame;
class SearchFrame;
class UserDatabase;
class ViewerFrame;

// The 12 by 12 dot of the server bar and the status bar: a circle filled red or green, outlined gray.
class StatusDot final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusDot)

public:
    explicit StatusDot(QWidget* parent = nullptr);
    void set_fill(const QColor& color);
    QColor fill() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
};

// How the window starts; the defaults are the program's own behaviour, tests narrow them.
struct AppStartOptions {
    bool start_web_server = true;             // start and probe the web server child
    bool schedule_startup_disclaimer = true;  // the 500 ms start-up disclaimer timer
    QString server_executable;                // empty: this program's own executable
    std::vector<int> server_ports = {8080, 9090};
    int probe_retries = 20;
    int probe_timeout_ms = 1500;
    int probe_delay_ms = 500;
    std::filesystem::path account_folder;     // data/ of the accounts and the mock mail box; empty: the program folder
};

class QuillboxApp final : public QMainWindow, public AppShell, public AccountHost {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuillboxApp)

public:
    explicit QuillboxApp(AppStartOptions options = {});
    ~QuillboxApp() override;

    // AppShell
    void show_status(const QString& message) override;
    PDFHandler* pdf_handler() override { return m_pdf_handler; }
    DocumentDatabase* view_store() override;
    void refresh_view_tab() override;
    void reload_application() override;
    QWidget* dialog_parent() override { return this; }
    // AccountHost (show_status and dialog_parent serve both)
    UserDatabase& account_store() override { return *user_db; }
    EmailVerifier& account_verifier() override { return *email_verifier; }
    std::optional<QString> logged_in_user() const override { return current_user; }
    void set_logged_in_user(std::optional<QString> email) override { current_user = std::move(email); }
    AccountUiOptions account_ui_options() const override;

    void update_server_indicator(bool running, std::optional<int> port = std::nullopt);
    void on_tab_change(int index);

    // File menu
    void import_document();
    void import_pdf();
    void import_pdf_from_email();
    void export_documents();
    void manage_categories();
    void open_settings();
    void run_backup();
    void setup_scheduled_backup();
    void restore_from_backup();
    void open_web_interface();
    void exit_application();  // leaves the event loop without closing the window
    // Account menu
    void show_registration();
    void show_login();
    void logout();
    void show_verification_status();
    std::optional<QString> prompt_for_email();
    // Help menu
    void show_disclaimer();
    void run_storage_demo();
    void open_server_log();
    void show_web_instructions();
    void show_about();
    // Start-up disclaimer
    void show_startup_disclaimer();
    void on_disclaimer_response(bool accepted, bool dont_show_again);

    // Web server child process
    QProcess* start_web_server();
    QStringList launch_on(int port) const;  // program and arguments
    // True once the port answers with this program's status answer (of the child, when there is one).
    bool _probe_web_server(int port, int retries, int delay_ms);
    // Before the child starts, on a thread of its own: removes the temporary files of writers that are
    // gone and logs them.
    void remove_start_up_leftovers();
    void terminate_web_server();
    // Called by closeEvent, which then accepts the close: the window hides and, as the last window,
    // ends the event loop. Do not close or delete the window from here.
    void on_closing();

    std::unique_ptr<AppTheme> theme;
    std::unique_ptr<UserDatabase> user_db;
    std::unique_ptr<EmailVerifier> email_verifier;
    std::optional<QString> current_user;
    QWidget* main_container = nullptr;
    QTabWidget* notebook = nullptr;
    ScannerFrame* scan_tab = nullptr;
    ViewerFrame* view_tab = nullptr;
    SearchFrame* search_tab = nullptr;
    QMenu* file_menu = nullptr;
    QMenu* account_menu = nullptr;
    QMenu* help_menu = nullptr;
    StatusDot* top_status_indicator = nullptr;
    QLabel* top_status_text = nullptr;
    StatusDot* status_indicator = nullptr;
    QLabel* status_text = nullptr;
    int web_server_port = 8080;
    QProcess* web_server_process = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void create_menu();
    void build_status_bars(QWidget* holder);
    void configure_ocr_path();
    AppStartOptions m_options;
    PDFHandler* m_pdf_handler = nullptr;
};
