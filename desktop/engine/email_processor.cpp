/*
 * Imports the PDF attachments of an IMAP folder: process_emails makes a backup, connects,
 * searches, runs process_email on each sequence number found and disconnects. process_email
 * fetches one message, parses it as MIME, writes each PDF attachment to a TemporaryPdf and hands
 * that path to the document store. The ImapClient in m_mail is the state every step after connect
 * needs, and search_emails and process_email refuse to run without it. Each step catches its own
 * exceptions, logs them and returns false or an empty list, so one bad message does not stop the
 * others. Only the backup's exception reaches process_emails' handler.
 */
#include "desktop/engine/email_processor.h"

#include "desktop/engine/imap_client.h"
#include "desktop/engine/mime_message.h"
#include "store/backup_manager.h"
#include "store/document_db.h"
#include "store/paths.h"

#include <QLoggingCategory>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Messages below info level are off by default for this category.
Q_LOGGING_CATEGORY(lc_mail, "email_processor", QtInfoMsg)

QString log_text(const std::string& text)
{
    return QString::fromStdString(text);
}

void log_info(const std::string& text)
{
    qCInfo(lc_mail).noquote() << log_text(text);
}

void log_warning(const std::string& text)
{
    qCWarning(lc_mail).noquote() << log_text(text);
}

void log_error(const std::string& text)
{
    qCCritical(lc_mail).noquote() << log_text(text);
}

bool is_ascii(const std::string& text)
{
    // The cast matters because char may be signed. Any byte of 0x80 or more, as in UTF-8 text,
    // fails the check; an empty string passes.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_digits(const std::string& text)
{
    // An empty string is not a number; "007" is.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool ends_with_pdf(const std::string& name)
{
    // Names shorter than ".pdf" cannot match.
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    // Only ASCII letters are lowered, so "Scan.PDF" matches and the name itself is left unchanged.
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return tail == ".pdf";
}

// The attachment on disk for the store: created exclusively in the private temporary folder, always
// ending in ".pdf" whatever the sender named it (only the store's copy stays), removed when it goes.
class TemporaryPdf final {
public:
    explicit TemporaryPdf(const std::string& bytes)
    {
        // mkstemps replaces the six X's and keeps the 4-character ".pdf" suffix. It needs a
        // writable buffer, which std::string::data gives.
        std::string pattern = (private_temp_folder() / "mail-XXXXXX.pdf").string();
        const int fd = ::mkstemps(pattern.data(), 4);
        if (fd < 0)
            throw std::runtime_error("cannot create a temporary file: " + std::string(std::strerror(errno)));
        // The path is kept only once the file exists.
        m_path = pattern;
        size_t written = 0;
        // write may take fewer bytes than asked, so the loop carries on from `written` until every
        // byte is out.
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            // A write interrupted by a signal is simply retried.
            if (n < 0 && errno == EINTR)
                continue;
            // A zero-byte write is treated as a failure, so the loop cannot spin forever.
            if (n <= 0) {
                // errno is saved first because close may overwrite it.
                const int error = errno;
                ::close(fd);
                throw std::runtime_error("cannot write the temporary file " + m_path.string() + ": " +
                                         std::strerror(error));
            }
            written += static_cast<size_t>(n);
        }
        // close can report a write that failed late, so its result is checked too.
        if (::close(fd) != 0)
            throw std::runtime_error("cannot write the temporary file " + m_path.string());
    }
    ~TemporaryPdf()
    {
        // Removal errors are ignored so the destructor never throws.
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
    // Copies are refused so exactly one object removes the file.
    TemporaryPdf(const TemporaryPdf&) = delete;
    TemporaryPdf& operator=(const TemporaryPdf&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};
}  // namespace

nlohmann::ordered_json make_backup_set()
{
    // The default backup step when the options name none.
    return BackupManager().create_full_backup();
}

std::string ImportedPdf::text() const
{
    // For example "Invoice.pdf (EMAIL-3)".
    return file_name + " (" + control_number + ")";
}

// The store is opened here, before any connection, so a database that cannot be opened fails the
// constructor and not a later step.
EmailProcessor::EmailProcessor(std::string email_server_, std::string email_user_, std::string email_password,
                               std::string email_folder_, std::string default_category_,
                               EmailProcessorOptions options)
    : email_server(std::move(email_server_)),
      email_user(std::move(email_user_)),
      email_folder(std::move(email_folder_)),
      default_category(std::move(default_category_)),
      m_password(std::move(email_password)),
      m_options(std::move(options)),
      m_db(std::make_unique<DocumentDatabase>(m_options.db_file, m_options.settings_file))
{
}

EmailProcessor::~EmailProcessor() = default;

bool EmailProcessor::connect()
{
    try {
        // Each connect builds a new client; assigning it destroys any earlier one, whose session
        // is then closed.
        m_mail = std::make_unique<ImapClient>(ImapEndpoint{email_server, m_options.port, m_options.ca_file},
                                              email_user, m_password);
        // The folder is sent exactly as typed, so a quoted name reaches the server quoted.
        const ImapResponse selected = m_mail->command("SELECT " + email_folder);
        // A refused folder (NO) is no failure here: the search then finds nothing.
        if (selected.status == "BAD")
            throw std::runtime_error("SELECT command error: " + selected.status_line);
        log_info("Connected to email server: " + email_server);
        return true;
    } catch (const std::exception& e) {
        log_error("Error connecting to email server: " + std::string(e.what()));
        return false;
    }
}

void EmailProcessor::disconnect()
{
    // Safe to call before connect or after a failed one.
    if (!m_mail)
        return;
    m_mail->logout();
    log_info("Disconnected from email server");
}

std::vector<std::string> EmailProcessor::search_emails(const std::string& criteria, long long limit)
{
    try {
        // The connection check throws into the handler below, which turns it into an empty result.
        if (!m_mail)
            throw std::runtime_error("not connected to an email server");
        if (!is_ascii(criteria))
            throw std::runtime_error("the search criteria must be ASCII text");
        // command refuses line breaks by throwing, which also ends up as an empty result.
        const ImapResponse response = m_mail->command("SEARCH " + criteria);
        // A refused search is a warning, not an error, and gives no numbers.
        if (response.status == "NO") {
            log_warning("Search failed: " + response.status_line);
            return {};
        }
        if (response.status != "OK")
            throw std::runtime_error("SEARCH command error: " + response.status_line);
        std::vector<std::string> numbers;
        for (const std::string& line : response.untagged) {
            // The client hands over untagged lines without their "* ". Only lines starting with
            // SEARCH in any letter case are read, e.g. "search 2 5 9".
            if (line.size() < 6 || !std::equal(line.begin(), line.begin() + 6, "SEARCH", [](char a, char b) {
                    return (a >= 'a' && a <= 'z' ? a - 'a' + 'A' : a) == b;
                }))
                continue;
            size_t at = 6;
            while (at < line.size()) {
                const size_t start = line.find_first_not_of(' ', at);
                if (start == std::string::npos)
                    break;
                // find returns npos for the last token, so min clamps the end to the line's
                // length.
                const size_t end = std::min(line.find(' ', start), line.size());
                const std::string token = line.substr(start, end - start);
                // Only numbers go on: each one becomes part of a fetch URL and a control number.
                if (is_digits(token))
                    numbers.push_back(token);
                at = end;
            }
        }
        // Keeps the last `limit` numbers in the server's order. For example, 15 found with limit
        // 10 drops the first 5; a limit of 0 or less keeps them all.
        if (limit > 0 && numbers.size() > static_cast<unsigned long long>(limit))
            numbers.erase(numbers.begin(), numbers.end() - static_cast<std::ptrdiff_t>(limit));
        log_info("Found " + std::to_string(numbers.size()) + " emails matching criteria: " + criteria);
        return numbers;
    } catch (const std::exception& e) {
        log_error("Error searching emails: " + std::string(e.what()));
        return {};
    }
}

std::vector<ImportedPdf> EmailProcessor::process_email(const std::string& sequence_number)
{
    try {
        if (!m_mail)
            throw std::runtime_error("not connected to an email server");
        // Unlike SELECT, the fetch gets the folder name unquoted, because the client escapes it
        // into the URL path.
        const ImapFetch fetched = m_mail->fetch_message(imap_unquote(email_folder), sequence_number);
        if (fetched.response.status != "OK") {
            log_error("Failed to fetch email " + sequence_number + ": " + fetched.response.status_line);
            return {};
        }
        const MimeMessage message(fetched.message);
        const std::string subject = _clean_subject(message.header("Subject"));
        log_info("Processing email: " + subject);
        // A missing or unreadable Date header falls back to today's date.
        const std::string date =
            message.date().value_or(QDate::currentDate()).toString(QStringLiteral("yyyy-MM-dd")).toStdString();
        // Every PDF of one message gets this same control number.
        const std::string control_number = "EMAIL-" + sequence_number;

        std::vector<ImportedPdf> stored;
        const auto& names = message.part_file_names();
        for (size_t i = 0; i < names.size(); ++i) {
            // Parts without a file name are skipped. The test uses the raw name as sent, so a name
            // whose ".pdf" appears only after decoding is not matched.
            if (!names[i] || !ends_with_pdf(*names[i]))
                continue;
            log_info("Found PDF attachment: " + *names[i]);
            // The temporary file lives for one pass of the loop and is removed after add_document
            // returns.
            const TemporaryPdf file(message.part_content(i));
            // The inner handler keeps one failing attachment from skipping the rest of the
            // message.
            try {
                const std::optional<std::int64_t> id = m_db->add_document(
                    subject, control_number, default_category, date, file.path().string(), {.document_type = "pdf"});
                // A store that returns no id counts as a failure to import, and the PDF is not
                // listed.
                if (id) {
                    stored.push_back(ImportedPdf{*id, *names[i], control_number});
                    log_info("Successfully imported PDF: " + subject);
                } else {
                    log_warning("Failed to import PDF: " + subject);
                }
            } catch (const std::exception& e) {
                log_error("Error importing PDF: " + std::string(e.what()));
            }
        }
        return stored;
    } catch (const std::exception& e) {
        log_error("Error processing email " + sequence_number + ": " + e.what());
        return {};
    }
}

bool EmailProcessor::_backup_files()
{
    log_info("Creating backup before processing emails...");
    // An empty step function falls back to make_backup_set.
    const BackupStep& step = m_options.backup;
    if (step)
        step();
    else
        make_backup_set();
    log_info("Backup completed successfully");
    // The result is always true; a failed backup shows up only as the exception thrown by the
    // step.
    return true;
}

std::string EmailProcessor::_clean_subject(const std::optional<std::string>& subject)
{
    if (!subject)
        return "No Subject";
    // Encoded words are decoded first, so characters that come out of the decoding are replaced as
    // well.
    QString name = decode_encoded_words(*subject);
    for (QChar& c : name) {
        // For example "Bill 3/4: paid" becomes "Bill 3_4_ paid".
        if (QStringView(u"/\\:*?\"<>|\t\n").contains(c))
            c = QLatin1Char('_');
    }
    return name.toStdString();
}

EmailRunResult EmailProcessor::process_emails(const std::string& criteria, long long limit)
{
    try {
        // The backup runs before any connection; if it throws, the handler below ends the run with
        // "error".
        _backup_files();
        if (!connect())
            return {"error", "Failed to connect to email server", {}};
        const std::vector<std::string> numbers = search_emails(criteria, limit);
        // An empty list means nothing matched or the search failed; both end as a warning.
        if (numbers.empty()) {
            disconnect();
            return {"warning", "No emails found matching criteria", {}};
        }
        std::vector<ImportedPdf> saved;
        for (const std::string& number : numbers) {
            // process_email does not throw; a message that fails simply adds nothing.
            std::vector<ImportedPdf> stored = process_email(number);
            saved.insert(saved.end(), stored.begin(), stored.end());
        }
        disconnect();
        // For example "Processed 3 emails, saved 2 PDF files".
        const std::string message = "Processed " + std::to_string(numbers.size()) + " emails, saved " +
                                    std::to_string(saved.size()) + " PDF files";
        return {"success", message, std::move(saved)};
    } catch (const std::exception& e) {
        // Safe even when connect never ran, because disconnect checks for a client.
        disconnect();
        return {"error", "Error processing emails: " + std::string(e.what()), {}};
    }
}
