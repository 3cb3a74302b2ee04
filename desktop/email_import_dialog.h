#pragma once
// File > Import PDFs from Email: the IMAP settings, the connection test and the import, followed in a
// status box and a progress bar. The work runs on a detached worker thread that talks to the dialog
// only through a shared queue, polled every 100 ms; the worker owns its own processor and store, and
// the queue is shared-owned, so closing the dialog mid-run leaves the worker finishing on its own.
// The caller runs exec() and refreshes its document list afterwards.
#include "desktop/engine/mail/email_processor.h"

#include <QDialog>
#include <QString>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class PasswordStore;

// One message from a worker: "status", "error", "warning", "success" (text), "progress" (0..100),
// "done".
struct MailQueueMessage {
    QString kind;
    QString text;
    int progress = 0;
};

class MailImportQueue {
public:
    void put(MailQueueMessage message);
    std::optional<MailQueueMessage> take();
    // True once the worker has put "done" (it touches nothing of the run after that).
    bool wait_until_done(int timeout_ms);

private:
    std::mutex m_mutex;
    std::condition_variable m_done_changed;
    std::deque<MailQueueMessage> m_messages;
    bool m_done = false;
};

struct EmailImportOptions {
    std::filesystem::path settings_file{};         // empty: email_settings.json in the program folder
    std::shared_ptr<PasswordStore> passwords{};    // null: the system's credential store
    EmailProcessorOptions connection{};            // port, CA file, backup step, store files
};

class EmailImportDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EmailImportDialog)

public:
    explicit EmailImportDialog(QWidget* parent, EmailImportOptions options = {});
    ~EmailImportDialog() override;

    void load_settings();
    // false when nothing was written (a warning box said why).
    bool save_settings();
    void update_status(const QString& message, bool append = true);
    void test_connection();
    void run_import();
    void check_queue();
    void on_close();  // saves the settings, then closes

    // The running (or last) worker's queue.
    std::shared_ptr<MailImportQueue> queue() const { return m_queue; }

    nlohmann::ordered_json settings;
    QLineEdit* server_entry = nullptr;
    QLineEdit* email_entry = nullptr;
    QLineEdit* password_entry = nullptr;
    QCheckBox* save_password_check = nullptr;
    QLineEdit* folder_entry = nullptr;
    QLineEdit* criteria_entry = nullptr;
    QLineEdit* limit_entry = nullptr;
    QComboBox* category_combo = nullptr;
    QPlainTextEdit* status_text = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPushButton* test_button = nullptr;
    QPushButton* import_button = nullptr;
    QPushButton* cancel_button = nullptr;

public Q_SLOTS:
    void reject() override;  // Escape and the close box: on_close

private:
    void build_window();
    bool fields_complete();
    // `work` runs on the worker thread with copies of the fields; it reads nothing of the dialog.
    void start_worker(std::function<void(std::shared_ptr<MailImportQueue>)> work);
    void set_buttons_enabled(bool enabled);

    EmailImportOptions m_options;
    std::filesystem::path m_file;
    std::shared_ptr<PasswordStore> m_passwords;
    std::shared_ptr<MailImportQueue> m_queue;
    bool m_polling = false;
    bool m_in_check = false;
    bool m_closing = false;
};
