/*
 * Runs the mail import dialog. The fields are loaded from and saved to a settings file and a
 * password store. Test Connection or Import PDFs copies them into a job that a detached background
 * thread carries out. The worker reports back only through a shared, locked message queue, putting
 * status, progress and result messages and finally "done". The dialog polls that queue every 100
 * ms on the GUI thread, updating the status box, progress bar and message boxes, and re-enables
 * the buttons on "done". Closing stops the polling and saves the settings but leaves the worker
 * running.
 */
#include "desktop/email_import_dialog.h"
#include "ui/free_text_chooser.h"
#include "ui/scrolling_rows.h"

#include "desktop/email_settings.h"
#include "desktop/engine/tasks/background_threads.h"
#include "desktop/engine/mail/imap_client.h"
#include "store/settings_file.h"
#include "ui/ui_services.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

using nlohmann::ordered_json;

namespace {
// Interval between polls of the queue while a worker runs.
constexpr int kPollMs = 100;
const QString kRequired = QStringLiteral("Error: Server, user, and password are required.");
const QString kConnectionFailed = QStringLiteral("Connection failed. Please check your settings.");

// A line edit that asks for room for `chars` characters but may be given less.
class CharacterLineEdit final : public QLineEdit {
public:
    // m_chars is the number of characters the size hint makes room for.
    CharacterLineEdit(int chars, QWidget* parent) : QLineEdit(parent), m_chars(chars) {}
    QSize sizeHint() const override
    {
        const QSize base = QLineEdit::sizeHint();
        const int text = fontMetrics().horizontalAdvance(QLatin1Char('0')) * m_chars;
        // The hint is the base width, minus the width of seventeen 'x' characters, plus m_chars
        // '0' widths; e.g. a base of 150 with both glyphs 7 px and 40 chars gives 150 - 119 + 280
        // = 311.
        return {text + base.width() - fontMetrics().horizontalAdvance(QString(17, QLatin1Char('x'))), base.height()};
    }

private:
    int m_chars;
};

// Copies of the fields: the worker reads nothing of the dialog.
struct MailJob {
    std::string server;
    std::string user;
    std::string password;
    std::string folder;
    std::string criteria;
    std::string category;
    // How many matching emails to process; the test job passes 0, since it searches nothing.
    long long limit = 10;
    // The connection options from the dialog's options, copied with the rest.
    EmailProcessorOptions connection;
};

// A message of the given kind with text and no progress; check_queue acts on status, error,
// warning, success and done.
MailQueueMessage text_message(const char* kind, const QString& text)
{
    return MailQueueMessage{QString::fromLatin1(kind), text, 0};
}

// A progress message; the value is set straight on the 0–100 progress bar.
MailQueueMessage progress_message(int value)
{
    return MailQueueMessage{QStringLiteral("progress"), QString(), value};
}

QString from_exception(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// Only connects and disconnects, reporting 30 and then 70 percent; the processor is given
// "download" as its category. A std::exception becomes an error message instead of leaving the
// thread.
void test_worker(const MailJob& job, const std::shared_ptr<MailImportQueue>& queue)
{
    try {
        EmailProcessor processor(job.server, job.user, job.password, job.folder, "download", job.connection);
        queue->put(progress_message(30));
        if (processor.connect()) {
            queue->put(progress_message(70));
            processor.disconnect();
            queue->put(text_message("success", QStringLiteral("Connection successful!")));
        } else {
            queue->put(text_message("error", kConnectionFailed));
        }
    } catch (const std::exception& e) {
        queue->put(text_message("error", QStringLiteral("Error: ") + from_exception(e)));
    }
}

void import_worker(const MailJob& job, const std::shared_ptr<MailImportQueue>& queue)
{
    // Held outside the try, so the catch can disconnect a processor once it exists.
    std::unique_ptr<EmailProcessor> processor;
    try {
        processor = std::make_unique<EmailProcessor>(job.server, job.user, job.password, job.folder, job.category,
                                                     job.connection);
        queue->put(text_message("status", QStringLiteral("Connecting to email server...")));
        queue->put(progress_message(10));
        if (!processor->connect()) {
            queue->put(text_message("error", kConnectionFailed));
            return;
        }
        queue->put(text_message("status", QStringLiteral("Searching for emails matching criteria: ") +
                                              QString::fromStdString(job.criteria)));
        queue->put(progress_message(20));
        // Up to job.limit message numbers matching the criteria; finding none ends the run with a
        // warning.
        const std::vector<std::string> numbers = processor->search_emails(job.criteria, job.limit);
        if (numbers.empty()) {
            processor->disconnect();
            queue->put(text_message("warning", QStringLiteral("No emails found matching criteria.")));
            return;
        }
        const auto n = static_cast<long long>(numbers.size());
        queue->put(text_message("status", QStringLiteral("Found %1 emails. Processing...").arg(n)));
        queue->put(progress_message(30));
        queue->put(text_message("status", QStringLiteral("Creating backup before processing...")));
        // Backs up before any email is processed.
        processor->_backup_files();
        std::vector<ImportedPdf> stored;
        std::vector<std::string> failed;
        size_t already_imported = 0;
        for (long long i = 0; i < n; ++i) {
            queue->put(text_message("status", QStringLiteral("Processing email %1 of %2...").arg(i + 1).arg(n)));
            // Progress runs from 30 toward 90 as each email starts: with n = 4 it reports 30, 45,
            // 60 and 75, then 100 once all are done.
            queue->put(progress_message(static_cast<int>(30 + i * 60 / n)));
            MessageImport outcome = processor->process_email(numbers[static_cast<size_t>(i)]);
            stored.insert(stored.end(), outcome.stored.begin(), outcome.stored.end());
            failed.insert(failed.end(), outcome.failed.begin(), outcome.failed.end());
            // Each email's stored PDFs, failures and skipped earlier imports are added up across
            // the run.
            already_imported += outcome.already_imported;
        }
        processor->disconnect();
        queue->put(progress_message(100));
        const auto stored_count = static_cast<long long>(stored.size());
        const auto failed_count = static_cast<long long>(failed.size());
        // Skips are reported as a status line only and do not affect which result message below is
        // chosen.
        if (already_imported > 0)
            queue->put(text_message("status", QStringLiteral("Skipped %1 PDF attachments imported before.")
                                                  .arg(static_cast<long long>(already_imported))));
        // A PDF the store refused is a failure, never "no PDF attachments were found".
        if (failed_count > 0 && stored_count == 0) {
            // For example, 3 emails with 2 refused PDFs and none stored give "Processed 3 emails,
            // but 2 PDF imports failed."
            queue->put(text_message("error", QStringLiteral("Processed %1 emails, but %2 PDF imports failed.")
                                                 .arg(n)
                                                 .arg(failed_count)));
        } else if (failed_count > 0) {
            // Some PDFs were stored and some failed: a warning with both counts.
            queue->put(text_message("warning", QStringLiteral("Imported %1 PDF files from %2 emails, but %3 PDF "
                                                              "imports failed.")
                                                   .arg(stored_count)
                                                   .arg(n)
                                                   .arg(failed_count)));
        } else if (stored_count > 0) {
            queue->put(text_message("success", QStringLiteral("Successfully imported %1 PDF files from %2 emails.")
                                                   .arg(stored_count)
                                                   .arg(n)));
        } else {
            // Nothing was stored and nothing failed, which includes the case where every PDF was
            // skipped as imported before.
            queue->put(text_message(
                "warning",
                QStringLiteral("Processed %1 emails, but no PDF attachments were found or imported.").arg(n)));
        }
        // The per-file lines come after the result message, so in the status box they follow it.
        for (const ImportedPdf& pdf : stored)
            queue->put(text_message("status", QStringLiteral("Imported: ") + QString::fromStdString(pdf.text())));
        for (const std::string& line : failed)
            queue->put(text_message("status", QStringLiteral("Failed: ") + QString::fromStdString(line)));
    } catch (const std::exception& e) {
        // Disconnects only a processor that was made; an exception from its constructor leaves it
        // null.
        queue->put(text_message("error", QStringLiteral("Error: ") + from_exception(e)));
        if (processor)
            processor->disconnect();
    }
}

bool has_line_break(const QString& text)
{
    // Passes the UTF-8 text to the IMAP client's check; the callers refuse folder or criteria text
    // for which it returns true.
    return has_imap_line_break(text.toStdString());
}

QString field_text(const ordered_json& value)
{
    // Strings are taken as they are, null gives empty text, and other JSON values give their JSON
    // text, e.g. a limit of 10 becomes "10".
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return QString();
    return QString::fromStdString(value.dump());
}

int char_width(const QWidget* widget, int chars)
{
    // Width of `chars` '0' glyphs in the widget's font, used as a button's minimum width.
    return widget->fontMetrics().horizontalAdvance(QString(chars, QLatin1Char('0')));
}
}  // namespace

void MailImportQueue::put(MailQueueMessage message)
{
    // Every method takes the one mutex, so the worker thread and the GUI thread can share the
    // queue.
    std::lock_guard<std::mutex> lock(m_mutex);
    // A "done" message also sets the flag that wait_until_done waits for; it is still queued for
    // take() like any other message.
    if (message.kind == QLatin1String("done"))
        m_done = true;
    m_messages.push_back(std::move(message));
    m_done_changed.notify_all();
}

std::optional<MailQueueMessage> MailImportQueue::take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Never blocks: an empty queue gives nullopt at once, and messages come out in the order they
    // were put.
    if (m_messages.empty())
        return std::nullopt;
    MailQueueMessage message = std::move(m_messages.front());
    m_messages.pop_front();
    return message;
}

bool MailImportQueue::wait_until_done(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // True when "done" was put before the call or within timeout_ms; false when the time ran out.
    return m_done_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return m_done; });
}

// An empty settings path means the default settings file, and a missing password store means the
// system's; a first queue exists before any worker starts.
EmailImportDialog::EmailImportDialog(QWidget* parent, EmailImportOptions options)
    : QDialog(parent),
      m_options(std::move(options)),
      m_file(m_options.settings_file.empty() ? default_email_settings_file() : m_options.settings_file),
      m_passwords(m_options.passwords ? m_options.passwords : std::shared_ptr<PasswordStore>(system_password_store())),
      m_queue(std::make_shared<MailImportQueue>())
{
    setWindowTitle(QStringLiteral("Import PDFs from Email"));
    resize(550, 550);
    setMinimumSize(550, 550);
    setModal(true);
    build_window();
    load_settings();
    // Centred over the parent's top-level window, using the size set above.
    if (QWidget* owner = parentWidget()) {
        const QRect area = owner->window()->geometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
}

EmailImportDialog::~EmailImportDialog() = default;

void EmailImportDialog::build_window()
{
    // The groups need more than the window's height at common font sizes: they scroll, while the
    // status box and the buttons stay in view.
    const auto [outer, scroll, content, rows] = add_scrolling_rows(this);
    rows->setSpacing(10);

    // Puts a label in column 0, the field in column 1 and an optional note or box in column 2 of a
    // group's grid.
    auto add_row = [](QGroupBox* group, QGridLayout* grid, int row, const QString& label, QWidget* field,
                      QWidget* beside = nullptr) {
        grid->addWidget(new QLabel(label, group), row, 0);
        grid->addWidget(field, row, 1);
        if (beside)
            grid->addWidget(beside, row, 2);
    };

    auto* connection = new QGroupBox(QStringLiteral("Email Connection Settings"), content);
    auto* connection_grid = new QGridLayout(connection);
    connection_grid->setColumnStretch(1, 1);
    server_entry = new CharacterLineEdit(40, connection);
    email_entry = new CharacterLineEdit(40, connection);
    password_entry = new CharacterLineEdit(40, connection);
    password_entry->setEchoMode(QLineEdit::Password);
    password_entry->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));  // "*"
    save_password_check = new QCheckBox(QStringLiteral("Save Password"), connection);
    folder_entry = new CharacterLineEdit(40, connection);
    add_row(connection, connection_grid, 0, QStringLiteral("IMAP Server:"), server_entry,
            new QLabel(QStringLiteral("(e.g., imap.fastmail.com)"), connection));
    add_row(connection, connection_grid, 1, QStringLiteral("Email Address:"), email_entry);
    add_row(connection, connection_grid, 2, QStringLiteral("Password:"), password_entry, save_password_check);
    add_row(connection, connection_grid, 3, QStringLiteral("Email Folder:"), folder_entry,
            new QLabel(QStringLiteral("(default: INBOX)"), connection));
    rows->addWidget(connection);

    auto* search = new QGroupBox(QStringLiteral("Search Settings"), content);
    auto* search_grid = new QGridLayout(search);
    search_grid->setColumnStretch(1, 1);
    criteria_entry = new CharacterLineEdit(40, search);
    limit_entry = new CharacterLineEdit(10, search);
    limit_entry->setAlignment(Qt::AlignLeft);
    add_row(search, search_grid, 0, QStringLiteral("Search Criteria:"), criteria_entry,
            new QLabel(QStringLiteral("(default: ALL)"), search));
    search_grid->addWidget(new QLabel(QStringLiteral("Email Limit:"), search), 1, 0);
    search_grid->addWidget(limit_entry, 1, 1, Qt::AlignLeft);
    search_grid->addWidget(new QLabel(QStringLiteral("(maximum emails to process)"), search), 1, 2);
    rows->addWidget(search);

    auto* help = new QLabel(
        QStringLiteral("This tool will search for emails matching the criteria, download any PDF attachments, "
                       "and import them into the document database. The email subject will be used as the "
                       "document name, and the category will be set to your selected default category."),
        content);
    help->setWordWrap(true);
    help->setMaximumWidth(530);
    help->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    rows->addWidget(help);

    auto* import_settings = new QGroupBox(QStringLiteral("Import Settings"), content);
    auto* import_grid = new QGridLayout(import_settings);
    import_grid->setColumnStretch(1, 1);
    category_combo = new QComboBox(import_settings);
    make_free_text_chooser(category_combo);
    category_combo->addItems({QStringLiteral("Invoice"), QStringLiteral("Receipt"), QStringLiteral("Contract"),
                              QStringLiteral("Letter"), QStringLiteral("Report"), QStringLiteral("Prescription"),
                              QStringLiteral("Other"), QStringLiteral("download")});
    add_row(import_settings, import_grid, 0, QStringLiteral("Default Category:"), category_combo);
    rows->addWidget(import_settings);

    auto* examples = new QGroupBox(QStringLiteral("Search Examples"), content);
    auto* examples_layout = new QVBoxLayout(examples);
    for (const char* line : {"ALL - All emails", "UNSEEN - Unread emails",
                             "FROM \"billing@example.com\" - From specific address",
                             "SUBJECT \"report\" - With specific subject", "SINCE 01-Jan-2023 - Since date"})
        examples_layout->addWidget(new QLabel(QString::fromLatin1(line), examples));
    rows->addWidget(examples);

    rows->addStretch(1);

    // The status box and the buttons go into the outer layout, outside the scrolling area.
    auto* status_holder = new QFrame(this);
    auto* status_row = new QVBoxLayout(status_holder);
    status_row->setContentsMargins(10, 5, 10, 0);
    auto* status = new QGroupBox(QStringLiteral("Status"), status_holder);
    auto* status_layout = new QVBoxLayout(status);
    status_text = new QPlainTextEdit(status);
    status_text->setReadOnly(true);
    status_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Six lines high plus the frame and document margin on each side; e.g. 16 px lines, a 1 px
    // frame and a 4 px margin give 96 + 10 = 106 px.
    status_text->setFixedHeight(status_text->fontMetrics().lineSpacing() * 6 +
                                2 * (status_text->frameWidth() + static_cast<int>(status_text->document()->documentMargin())));
    progress_bar = new QProgressBar(status);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setTextVisible(false);
    status_layout->addWidget(status_text);
    status_layout->addWidget(progress_bar);
    status_row->addWidget(status);
    outer->addWidget(status_holder);

    auto* buttons = new QGridLayout;
    buttons->setContentsMargins(10, 10, 10, 10);
    test_button = new QPushButton(QStringLiteral("Test Connection"), this);
    import_button = new QPushButton(QStringLiteral("Import PDFs"), this);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    const std::pair<QPushButton*, int> widths[] = {{test_button, 15}, {import_button, 15}, {cancel_button, 10}};
    int column = 0;
    for (const auto& [button, chars] : widths) {
        // No button is made the default, so pressing Enter in a field does not start a test or an
        // import.
        button->setAutoDefault(false);
        button->setMinimumWidth(char_width(button, chars));
        buttons->addWidget(button, 0, column, Qt::AlignCenter);
        // Every column stretches equally, spreading the three centred buttons evenly.
        buttons->setColumnStretch(column++, 1);
    }
    outer->addLayout(buttons);

    connect(test_button, &QPushButton::clicked, this, &EmailImportDialog::test_connection);
    connect(import_button, &QPushButton::clicked, this, &EmailImportDialog::run_import);
    // Cancel takes the same path as closing the window (see reject).
    connect(cancel_button, &QPushButton::clicked, this, &EmailImportDialog::on_close);
}

void EmailImportDialog::load_settings()
{
    // The defaults stay in place, after a warning, when the file cannot be loaded.
    settings = default_email_settings();
    try {
        settings = load_email_settings(m_file);
    } catch (const std::exception& e) {
        ui().warning(this, QStringLiteral("Warning"), QStringLiteral("Could not load saved settings: ") + from_exception(e));
    }
    QString password;
    // A password is filled in only when saving was chosen; the store is asked first, and the
    // file's own "password" value is used when the store gives nothing or fails.
    if (json_truthy(settings["save_password"])) {
        std::optional<QString> saved;
        try {
            saved = m_passwords->read();
        } catch (const std::exception& e) {
            qWarning().noquote() << "Could not read the saved mail password:" << from_exception(e);
        }
        password = saved ? *saved : field_text(settings["password"]);
    }
    server_entry->setText(field_text(settings["server"]));
    email_entry->setText(field_text(settings["user"]));
    password_entry->setText(password);
    save_password_check->setChecked(json_truthy(settings["save_password"]));
    folder_entry->setText(field_text(settings["folder"]));
    criteria_entry->setText(field_text(settings["criteria"]));
    // A numeric limit shows as its JSON text (see field_text).
    limit_entry->setText(field_text(settings["limit"]));
    category_combo->setCurrentText(field_text(settings["default_category"]));
}

bool EmailImportDialog::save_settings()
{
    const auto warn = [this](const QString& reason) {
        ui().warning(this, QStringLiteral("Warning"), QStringLiteral("Could not save settings: ") + reason);
        return false;
    };
    // An email limit that is not a whole number stops the save before anything is written,
    // including to the password store.
    const std::optional<long long> limit = parse_whole_number(limit_entry->text());
    if (!limit)
        return warn(QStringLiteral("the email limit '%1' is not a whole number").arg(limit_entry->text()));
    ordered_json values = ordered_json::object();
    values["server"] = server_entry->text().toStdString();
    values["user"] = email_entry->text().toStdString();
    // The password is never written to the file; it goes only to the password store.
    values["password"] = "";
    values["folder"] = folder_entry->text().toStdString();
    values["criteria"] = criteria_entry->text().toStdString();
    values["limit"] = *limit;
    values["save_password"] = save_password_check->isChecked();
    values["default_category"] = category_combo->currentText().toStdString();
    std::optional<QString> password_failure;
    try {
        // A file that cannot be read is left as it is: its other keys would be lost.
        const ordered_json existing = read_email_settings_file(m_file);
        if (save_password_check->isChecked()) {
            // Without a credential store the password stays unsaved, everything else is saved, and the
            // file does not claim a saved password.
            try {
                m_passwords->write(password_entry->text());
            } catch (const std::exception& e) {
                password_failure = from_exception(e);
                // The file then records that no password is saved.
                values["save_password"] = false;
            }
        } else {
            try {
                // When the box is unticked, any stored password is removed.
                m_passwords->remove();
            } catch (const std::exception& e) {
                // Nothing can be left there when the store cannot be reached; the file is saved anyway.
                qWarning().noquote() << "Could not remove the saved mail password:" << from_exception(e);
            }
        }
        // The new values are combined with the keys already in the file into one text, which is
        // then written in one step.
        write_file_atomically(m_file, email_settings_text(values, existing));
    } catch (const std::exception& e) {
        return warn(from_exception(e));
    }
    // settings is updated only after a successful write.
    settings = values;
    if (password_failure) {
        // Told once: the box goes off with the failure, so the saves at Import and at close do not ask
        // the store again until the user ticks it again.
        save_password_check->setChecked(false);
        ui().warning(this, QStringLiteral("Warning"),
                     QStringLiteral("The settings were saved, but the password could not be saved: ") + *password_failure);
    }
    return true;
}

void EmailImportDialog::update_status(const QString& message, bool append)
{
    // With append false the status starts fresh; the text is always added at the end, and the view
    // scrolls to it.
    if (!append)
        status_text->clear();
    status_text->moveCursor(QTextCursor::End);
    status_text->insertPlainText(message + QLatin1Char('\n'));
    status_text->verticalScrollBar()->setValue(status_text->verticalScrollBar()->maximum());
    // Painted at once, so the text shows before control returns to the event loop.
    status_text->repaint();
}

bool EmailImportDialog::fields_complete()
{
    // Server, address and password must all be non-empty; otherwise the error is appended to the
    // status and nothing runs.
    if (server_entry->text().isEmpty() || email_entry->text().isEmpty() || password_entry->text().isEmpty()) {
        update_status(kRequired);
        return false;
    }
    return true;
}

void EmailImportDialog::set_buttons_enabled(bool enabled)
{
    test_button->setEnabled(enabled);
    import_button->setEnabled(enabled);
}

void EmailImportDialog::start_worker(std::function<void(std::shared_ptr<MailImportQueue>)> work)
{
    set_buttons_enabled(false);
    // Each run gets a fresh queue shared with its worker, which puts "done" after its work
    // returns; the buttons stay off until check_queue reads it.
    m_queue = std::make_shared<MailImportQueue>();
    // Detached: the worker never keeps the program alive, and it outlives the dialog if need be.
    start_background_thread([work = std::move(work), queue = m_queue] {
        work(queue);
        queue->put(MailQueueMessage{QStringLiteral("done"), QString(), 0});
    });
    // Polling starts only here; check_queue does nothing while m_polling is false.
    m_polling = true;
    QTimer::singleShot(kPollMs, this, &EmailImportDialog::check_queue);
}

void EmailImportDialog::test_connection()
{
    update_status(QStringLiteral("Testing connection..."), false);
    progress_bar->setValue(0);
    if (!fields_complete())
        return;
    if (has_line_break(folder_entry->text())) {
        update_status(QStringLiteral("Error: The folder must not contain line breaks or NUL characters."));
        return;
    }
    // Only the connection fields are copied; criteria and category are empty and the limit is 0,
    // since the test searches nothing.
    MailJob job{server_entry->text().toStdString(),
                email_entry->text().toStdString(),
                password_entry->text().toStdString(),
                folder_entry->text().toStdString(),
                {},
                {},
                0,
                m_options.connection};
    start_worker([job = std::move(job)](std::shared_ptr<MailImportQueue> queue) { test_worker(job, queue); });
}

void EmailImportDialog::run_import()
{
    update_status(QStringLiteral("Starting import process..."), false);
    progress_bar->setValue(0);
    // Saved first, even when the fields then turn out to be incomplete; the result is not checked,
    // and an invalid limit has already been warned about inside the save.
    save_settings();
    std::optional<long long> limit = parse_whole_number(limit_entry->text());
    // A limit that is not a whole number runs as 10 and is shown as 10.
    if (!limit) {
        limit = 10;
        limit_entry->setText(QStringLiteral("10"));
    }
    if (!fields_complete())
        return;
    // Both texts are checked before anything starts; either one failing stops the import.
    if (has_line_break(folder_entry->text()) || has_line_break(criteria_entry->text())) {
        update_status(
            QStringLiteral("Error: The folder and the search criteria must not contain line breaks or NUL characters."));
        return;
    }
    MailJob job{server_entry->text().toStdString(),
                email_entry->text().toStdString(),
                password_entry->text().toStdString(),
                folder_entry->text().toStdString(),
                criteria_entry->text().toStdString(),
                category_combo->currentText().toStdString(),
                *limit,
                m_options.connection};
    start_worker([job = std::move(job)](std::shared_ptr<MailImportQueue> queue) { import_worker(job, queue); });
}

void EmailImportDialog::check_queue()
{
    // A poll that arrives while another is still running, or after polling stopped, does nothing
    // and schedules nothing.
    if (!m_polling || m_in_check)
        return;
    m_in_check = true;
    // Tracks whether the dialog is deleted while a message box runs its event loop.
    const QPointer<EmailImportDialog> self(this);
    // A box holds the messages behind it until it is closed; no poll runs meanwhile.
    while (std::optional<MailQueueMessage> message = m_queue->take()) {
        const QString& kind = message->kind;
        if (kind == QLatin1String("status")) {
            update_status(message->text);
        } else if (kind == QLatin1String("progress")) {
            progress_bar->setValue(message->progress);
        } else if (kind == QLatin1String("done")) {
            set_buttons_enabled(true);
            m_polling = false;
            m_in_check = false;
            return;
        } else if (kind == QLatin1String("error")) {
            update_status(QStringLiteral("ERROR: ") + message->text);
            ui().error(this, QStringLiteral("Error"), message->text);
        } else if (kind == QLatin1String("warning")) {
            update_status(QStringLiteral("WARNING: ") + message->text);
            ui().warning(this, QStringLiteral("Warning"), message->text);
        } else if (kind == QLatin1String("success")) {
            update_status(QStringLiteral("SUCCESS: ") + message->text);
            ui().information(this, QStringLiteral("Success"), message->text);
        }
        // After each message: a deleted dialog is not touched, and a close that stopped polling
        // ends the loop with no further poll.
        if (!self || !m_polling) {
            if (self)
                m_in_check = false;
            return;
        }
    }
    m_in_check = false;
    // Once the queue is empty, another poll is scheduled.
    QTimer::singleShot(kPollMs, this, &EmailImportDialog::check_queue);
}

void EmailImportDialog::on_close()
{
    // Only the first call saves and closes.
    if (m_closing)
        return;
    m_closing = true;
    // The worker goes on; its messages are no longer shown.
    m_polling = false;
    // Settings are saved on every close, including Cancel.
    save_settings();
    // Calls QDialog::done rather than reject(), which is overridden to come back here.
    QDialog::done(QDialog::Rejected);
}

void EmailImportDialog::reject()
{
    // Closing the dialog by other means, such as Escape or the window's close button, also comes
    // here, so the settings are saved just as with Cancel.
    on_close();
}
