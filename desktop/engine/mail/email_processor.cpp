/*
 * Imports the PDF attachments of one IMAP folder into the store in batches and skips attachments
 * stored before. search_emails keeps the sequence numbers it found and their UIDs. For each
 * number, process_email finds the UID, starts fetch_ahead once for the remaining messages, fetches
 * by UID and UIDVALIDITY, and lets stage_pdfs stage each new PDF into a DocumentBatch, with a
 * matching entry in m_pending. store_batch commits when the last message found is done, when the
 * batch reaches 32 PDFs or 64 MiB, and on disconnect and destruction. It turns the returned ids
 * into stored entries or failures. Duplicates are caught by the store's attachment record, the
 * pending entries and a legacy check on control number and bytes. Control numbers are chosen so
 * none collides with a stored or pending one.
 */
#include "desktop/engine/mail/email_processor.h"

#include "desktop/engine/mail/imap_client.h"
#include "desktop/engine/mail/mime_message.h"
#include "store/backup_manager.h"
#include "store/document_batch.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "store/store_files.h"

#include <QLoggingCategory>
#include <algorithm>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {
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
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool ends_with_pdf(const QString& name)
{
    return name.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive);
}

// The same prefix is used to build control numbers and to look up the highest one in use.
const std::string kControlPrefix = "EMAIL-";

// A batch goes into the store at this many PDFs or bytes, whichever comes first.
constexpr size_t kBatchDocuments = 32;
// 64 MiB, i.e. 67,108,864 bytes.
constexpr std::uint64_t kBatchBytes = 64ull << 20;

// Same folder identity, UIDVALIDITY, UID and place means the same attachment. Failing that, the
// same Message-ID with the same place, name and size also matches, which covers the message after
// a UIDVALIDITY change or in another folder. An empty Message-ID never matches this second way.
bool same_attachment(const MailAttachmentKey& a, const MailAttachmentKey& b)
{
    if (a.mailbox == b.mailbox && a.uidvalidity == b.uidvalidity && a.uid == b.uid && a.attachment == b.attachment)
        return true;
    return !a.message_id.empty() && a.message_id == b.message_id && a.attachment == b.attachment &&
           a.file_name == b.file_name && a.size == b.size;
}

// The first PDF of a message is "EMAIL-<number>", its later ones "EMAIL-<number>-<place>".
std::string control_number(std::int64_t number, std::int64_t place)
{
    // For example number 7 gives "EMAIL-7" at place 1 and "EMAIL-7-3" at place 3; a place of 0 or
    // less also gives "EMAIL-7".
    std::string text = kControlPrefix + std::to_string(number);
    return place > 1 ? text + "-" + std::to_string(place) : text;
}

std::string lower_ascii(std::string text)
{
    // Only ASCII letters are lowered; other bytes pass through unchanged.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// How the store's record names a folder: the same account on the same server, the folder unquoted
// (INBOX in any case is INBOX).
std::string mailbox_name(const std::string& server, const std::string& user, const std::string& folder)
{
    std::string name = imap_unquote(folder);
    if (lower_ascii(name) == "inbox")
        name = "INBOX";
    return "imaps://" + user + "@" + lower_ascii(server) + "/" + name;
}

std::string trimmed(const std::string& text)
{
    // Text that is empty or only whitespace gives an empty string.
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return {};
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

std::int64_t to_number(const std::string& digits)
{
    // At most 18 digits always fits in a signed 64-bit number, so stoll cannot overflow. Anything
    // else gives 0, which callers treat as no number.
    return digits.size() <= 18 && is_digits(digits) ? std::stoll(digits) : 0;
}
}  // namespace

nlohmann::ordered_json make_backup_set()
{
    return BackupManager().create_full_backup();
}

std::string ImportedPdf::text() const
{
    return file_name + " (" + control_number + ")";
}

// A staged PDF waiting for the commit. Its entry's id stays 0 until then, and its key serves the
// duplicate checks and the recheck after a failed commit.
struct EmailProcessor::PendingPdf {
    ImportedPdf entry;
    std::string subject;
    MailAttachmentKey key;
};

// The folder's record name is worked out once and goes into every attachment key.
EmailProcessor::EmailProcessor(std::string email_server_, std::string email_user_, std::string email_password,
                               std::string email_folder_, std::string default_category_,
                               EmailProcessorOptions options)
    : email_server(std::move(email_server_)),
      email_user(std::move(email_user_)),
      email_folder(std::move(email_folder_)),
      default_category(std::move(default_category_)),
      m_password(std::move(email_password)),
      m_options(std::move(options)),
      m_db(std::make_unique<DocumentDatabase>(m_options.db_file, m_options.settings_file)),
      m_mailbox(mailbox_name(email_server, email_user, email_folder))
{
}

EmailProcessor::~EmailProcessor()
{
    // Staged PDFs are committed on destruction too; the outcome is only logged, because the result
    // object is dropped.
    MessageImport late;
    store_batch(late);
}

bool EmailProcessor::connect()
{
    try {
        m_mail = std::make_unique<ImapClient>(ImapEndpoint{email_server, m_options.port, m_options.ca_file},
                                              email_user, m_password);
        const ImapResponse selected = m_mail->command("SELECT " + email_folder);
        // A refused folder (NO) is no failure here: the search then finds nothing.
        if (selected.status == "BAD")
            throw std::runtime_error("SELECT command error: " + selected.status_line);
        // UIDVALIDITY comes from the SELECT answer, or 0 when the server gives none; it is part of
        // every key and every fetch.
        m_uidvalidity = imap_uidvalidity(selected).value_or(0);
        log_info("Connected to email server: " + email_server);
        return true;
    } catch (const std::exception& e) {
        log_error("Error connecting to email server: " + std::string(e.what()));
        return false;
    }
}

void EmailProcessor::disconnect()
{
    // Staged PDFs are committed before logging out. The outcome reaches only the log, so callers
    // that need it should let process_email commit at the last message.
    MessageImport late;
    store_batch(late);
    if (!m_mail)
        return;
    m_mail->logout();
    log_info("Disconnected from email server");
}

std::vector<std::string> EmailProcessor::search_emails(const std::string& criteria, long long limit)
{
    try {
        if (!m_mail)
            throw std::runtime_error("not connected to an email server");
        if (!is_ascii(criteria))
            throw std::runtime_error("the search criteria must be ASCII text");
        const ImapResponse response = m_mail->command("SEARCH " + criteria);
        if (response.status == "NO") {
            log_warning("Search failed: " + response.status_line);
            return {};
        }
        if (response.status != "OK")
            throw std::runtime_error("SEARCH command error: " + response.status_line);
        std::vector<std::string> numbers;
        for (const std::string& line : response.untagged) {
            // The client hands over untagged lines without their "* ". Only lines starting with
            // SEARCH in any letter case are read.
            if (line.size() < 6 || !std::equal(line.begin(), line.begin() + 6, "SEARCH", [](char a, char b) {
                    return (a >= 'a' && a <= 'z' ? a - 'a' + 'A' : a) == b;
                }))
                continue;
            size_t at = 6;
            while (at < line.size()) {
                const size_t start = line.find_first_not_of(' ', at);
                if (start == std::string::npos)
                    break;
                const size_t end = std::min(line.find(' ', start), line.size());
                const std::string token = line.substr(start, end - start);
                // Only numbers go on: each one becomes part of a fetch URL and a control number.
                if (is_digits(token))
                    numbers.push_back(token);
                at = end;
            }
        }
        // Keeps the last `limit` numbers in the server's order; a limit of 0 or less keeps them
        // all.
        if (limit > 0 && numbers.size() > static_cast<unsigned long long>(limit))
            numbers.erase(numbers.begin(), numbers.end() - static_cast<std::ptrdiff_t>(limit));
        // The UIDs in one exchange: each message is then fetched by its UID, which no other client's
        // expunge renumbers.
        m_uids = numbers.empty() ? std::map<std::int64_t, std::int64_t>() : m_mail->fetch_uids(numbers);
        // m_found decides where fetching ahead starts and which message is last. Clearing the flag
        // lets the new search start its own fetch-ahead.
        m_found = numbers;
        m_fetching_ahead = false;
        log_info("Found " + std::to_string(numbers.size()) + " emails matching criteria: " + criteria);
        return numbers;
    } catch (const std::exception& e) {
        log_error("Error searching emails: " + std::string(e.what()));
        return {};
    }
}

std::int64_t EmailProcessor::uid_of(std::int64_t sequence)
{
    // UIDs come from the search when possible. Otherwise the server is asked for this one number
    // and the answer is cached; the call throws when the server does not list it.
    if (const auto it = m_uids.find(sequence); it != m_uids.end())
        return it->second;
    const std::map<std::int64_t, std::int64_t> asked = m_mail->fetch_uids({std::to_string(sequence)});
    const auto it = asked.find(sequence);
    if (it == asked.end())
        throw std::runtime_error("the server names no message " + std::to_string(sequence));
    return m_uids[sequence] = it->second;
}

// From the first message of the last search on, the transfers of the messages after it run ahead on
// a thread of their own while this thread works on each and stores it.
void EmailProcessor::fetch_ahead_from(const std::string& sequence_number)
{
    // Only the first message processed after a search starts the fetch-ahead.
    if (m_fetching_ahead)
        return;
    const auto at = std::find(m_found.begin(), m_found.end(), sequence_number);
    // A number not from the last search, e.g. one passed in directly, starts nothing.
    if (at == m_found.end())
        return;
    std::vector<std::int64_t> uids;
    // UIDs are collected from this message to the end of the list, stopping at the first unknown
    // one, so the run stays unbroken and in order.
    for (auto it = at; it != m_found.end(); ++it) {
        const auto uid = m_uids.find(to_number(*it));
        if (uid == m_uids.end())
            break;
        uids.push_back(uid->second);
    }
    m_mail->fetch_ahead(imap_unquote(email_folder), m_uidvalidity, uids);
    m_fetching_ahead = true;
}

bool EmailProcessor::imported_before(const MailAttachmentKey& key)
{
    // The pending entries are checked too, so an attachment seen twice before a commit is staged
    // only once.
    return m_db->mail_attachment_imported(key) ||
           std::any_of(m_pending.begin(), m_pending.end(),
                       [&](const PendingPdf& pending) { return same_attachment(pending.key, key); });
}

// Before the store kept its record, the first PDF of a message went in as "EMAIL-" and the sequence
// number: such a document holding these very bytes is this attachment, stored by an older version.
bool EmailProcessor::stored_before_as_legacy(const std::string& sequence_number, const std::string& bytes)
{
    // Legacy documents have the control number "EMAIL-<sequence>".
    const std::optional<DocumentRecord> record = m_db->get_document_by_control_number(kControlPrefix + sequence_number);
    if (!record)
        return false;
    const std::optional<fs::path> file = m_db->resolve_document_file(record->file_path);
    std::error_code ec;
    // Sizes are compared before the bytes, so a file of another size is never read. A file that
    // cannot be found or sized counts as not stored.
    return file && fs::file_size(*file, ec) == bytes.size() && !ec && store_files::read_file_bytes(*file) == bytes;
}

bool EmailProcessor::control_numbers_free(std::int64_t number, const std::vector<std::int64_t>& pending)
{
    // Every place must have a name that is unused among pending entries, store records and store
    // files "<name>.pdf". An empty list of places is always free.
    return std::all_of(pending.begin(), pending.end(), [&](std::int64_t place) {
        const std::string name = control_number(number, place);
        return !m_pending_control_numbers.contains(name) && !m_db->get_document_by_control_number(name) &&
               !m_db->storage().has_document(name + ".pdf");
    });
}

// The number a message's control numbers are made from: the one its earlier stored PDFs have, else
// the sequence number as long as that is free, else the next number above every one in use.
std::int64_t EmailProcessor::message_number(std::int64_t sequence, std::int64_t uid,
                                            const std::vector<std::int64_t>& pending)
{
    // The candidates are tried in order: the number the store recorded for this UID, then the
    // sequence number. For example, sequence 5 with "EMAIL-5" already taken by another document
    // falls through to the counter below.
    for (const std::optional<std::int64_t> candidate :
         {m_db->mail_message_number(m_mailbox, m_uidvalidity, uid), std::optional<std::int64_t>(sequence)})
        if (candidate && *candidate > 0 && control_numbers_free(*candidate, pending))
            return *candidate;
    // 0 means the counter has not been looked up yet. After that it stays in memory, so numbers
    // handed out before a commit are not handed out again in this run.
    if (m_next_number == 0)
        m_next_number = m_db->highest_mail_number(kControlPrefix) + 1;
    while (!control_numbers_free(m_next_number, pending))
        ++m_next_number;
    return m_next_number++;
}

MessageImport EmailProcessor::process_email(const std::string& sequence_number)
{
    MessageImport result;
    try {
        if (!m_mail)
            throw std::runtime_error("not connected to an email server");
        // A non-numeric or too long sequence number gives 0 and is refused.
        const std::int64_t sequence = to_number(sequence_number);
        if (sequence <= 0)
            throw std::runtime_error("not a message sequence number: " + sequence_number);
        const std::int64_t uid = uid_of(sequence);
        // The fetch-ahead starts before this message's own fetch, so the following transfers
        // overlap with its processing.
        fetch_ahead_from(sequence_number);
        // Fetching by UID with UIDVALIDITY means a renumbering of the folder cannot swap messages.
        const ImapFetch fetched = m_mail->fetch_message(imap_unquote(email_folder), m_uidvalidity, uid);
        if (fetched.response.status != "OK") {
            log_error("Failed to fetch email " + sequence_number + ": " + fetched.response.status_line);
            result.failed.push_back("email " + sequence_number + ": " + fetched.response.status_line);
        } else {
            stage_pdfs(MimeMessage(fetched.message), sequence, uid, result);
        }
    } catch (const std::exception& e) {
        log_error("Error processing email " + sequence_number + ": " + e.what());
        result.failed.push_back("email " + sequence_number + ": " + e.what());
    }
    // The batch is committed at once for the last message found, when no search ran, or for a
    // number outside the search.
    const bool last = m_found.empty() || sequence_number == m_found.back() ||
                      std::find(m_found.begin(), m_found.end(), sequence_number) == m_found.end();
    // m_batch is null until something is first staged; store_batch also returns early when nothing
    // is pending.
    if (last || (m_batch && (m_batch->size() >= kBatchDocuments || m_batch->staged_bytes() >= kBatchBytes)))
        store_batch(result);
    return result;
}

void EmailProcessor::stage_pdfs(const MimeMessage& message, std::int64_t sequence, std::int64_t uid,
                                MessageImport& result)
{
    const std::string subject = _clean_subject(message.header("Subject"));
    log_info("Processing email: " + subject);
    const std::string date =
        message.date().value_or(QDate::currentDate()).toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    // The Message-ID is trimmed so surrounding whitespace does not break matching across runs.
    const std::string message_id = trimmed(message.header("Message-ID").value_or(std::string()));
    const std::string sequence_number = std::to_string(sequence);

    // The PDF attachments that no run stored before, in order: a file name that ends in ".pdf" once
    // its encoded words are decoded (mail programs send non-ASCII names that way).
    struct Pdf {
        MailAttachmentKey key;
        std::string name;
        std::string bytes;
    };
    std::vector<Pdf> pdfs;
    // Places count every PDF attachment, including ones already imported, so a PDF keeps the same
    // place in every run. For example, PDFs in parts 2 and 5 get places 1 and 2.
    std::int64_t place = 0;
    const auto& names = message.part_file_names();
    for (size_t i = 0; i < names.size(); ++i) {
        if (!names[i])
            continue;
        const QString decoded = decode_encoded_words(*names[i]);
        if (!ends_with_pdf(decoded))
            continue;
        log_info("Found PDF attachment: " + *names[i]);
        std::string bytes = message.part_content(i);
        MailAttachmentKey key{m_mailbox, m_uidvalidity, uid, ++place, message_id, *names[i],
                              static_cast<std::int64_t>(bytes.size())};
        bool imported = imported_before(key);
        // Only place 1 is compared with the legacy document. A match is recorded so later runs
        // find it by its key.
        if (!imported && place == 1 && stored_before_as_legacy(sequence_number, bytes)) {
            m_db->record_mail_attachment(key, sequence, kControlPrefix + sequence_number);
            imported = true;
        }
        if (imported) {
            log_info("Already imported: " + *names[i]);
            ++result.already_imported;
            continue;
        }
        // The entry keeps the decoded name while the key keeps the name as sent.
        pdfs.push_back(Pdf{std::move(key), decoded.toStdString(), std::move(bytes)});
    }
    if (pdfs.empty())
        return;

    // Only the places of new PDFs must be free; places already stored are not checked.
    std::vector<std::int64_t> places;
    for (const Pdf& pdf : pdfs)
        places.push_back(pdf.key.attachment);
    const std::int64_t number = message_number(sequence, uid, places);
    // The batch is made on first use and kept across messages until store_batch commits it.
    if (!m_batch)
        m_batch = std::make_unique<DocumentBatch>(*m_db);
    for (Pdf& pdf : pdfs) {
        const std::string control = control_number(number, pdf.key.attachment);
        try {
            // A failed stage fails only this PDF, and its control number is not reserved.
            m_batch->stage(PlacedDocument{subject, control, default_category, date, {}, "pdf", pdf.key, number}, ".pdf",
                           pdf.bytes);
            // The name is reserved until the commit, so later messages in the same batch cannot
            // take it.
            m_pending_control_numbers.insert(control);
            m_pending.push_back(PendingPdf{ImportedPdf{0, pdf.name, control}, subject, std::move(pdf.key)});
        } catch (const std::exception& e) {
            log_error("Error importing PDF: " + std::string(e.what()));
            result.failed.push_back(pdf.name + " (" + control + "): " + e.what());
        }
    }
}

void EmailProcessor::store_batch(MessageImport& result)
{
    if (m_pending.empty())
        return;
    // The pending entries are moved out and cleared first, so nothing stays pending even if the
    // commit throws.
    std::vector<PendingPdf> pending = std::move(m_pending);
    m_pending.clear();
    m_pending_control_numbers.clear();
    std::vector<std::optional<std::int64_t>> ids;
    std::string failure = "the document store refused it";
    try {
        // If the commit throws, ids stays empty and every entry below becomes a failure carrying
        // the exception's text.
        ids = m_batch->commit();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        PendingPdf& pdf = pending[i];
        // Ids pair with pending entries by position; an empty id marks a PDF the store did not
        // take.
        if (i < ids.size() && ids[i]) {
            pdf.entry.id = *ids[i];
            log_info("Successfully imported PDF: " + pdf.subject);
            result.stored.push_back(std::move(pdf.entry));
            continue;
        }
        try {
            // Before a PDF counts as failed, the store's record is checked again.
            if (m_db->mail_attachment_imported(pdf.key)) {
                ++result.already_imported;  // another import stored it at the same moment
                continue;
            }
        } catch (const std::exception&) {
            // Reported as the failure it is.
        }
        log_warning("Failed to import PDF: " + pdf.subject);
        // For example "a.pdf (EMAIL-7-2): the document store refused it".
        result.failed.push_back(pdf.entry.text() + ": " + failure);
    }
}

bool EmailProcessor::_backup_files()
{
    log_info("Creating backup before processing emails...");
    const BackupStep& step = m_options.backup;
    if (step)
        step();
    else
        make_backup_set();
    log_info("Backup completed successfully");
    return true;
}

std::string EmailProcessor::_clean_subject(const std::optional<std::string>& subject)
{
    if (!subject)
        return "No Subject";
    QString name = decode_encoded_words(*subject);
    for (QChar& c : name) {
        if (QStringView(u"/\\:*?\"<>|\t\n").contains(c))
            c = QLatin1Char('_');
    }
    return name.toStdString();
}

EmailRunResult EmailProcessor::process_emails(const std::string& criteria, long long limit)
{
    try {
        // If the backup throws, the handler below ends the run with "error" before any connection.
        _backup_files();
        if (!connect())
            return {"error", "Failed to connect to email server", {}};
        const std::vector<std::string> numbers = search_emails(criteria, limit);
        if (numbers.empty()) {
            disconnect();
            return {"warning", "No emails found matching criteria", {}};
        }
        std::vector<ImportedPdf> saved;
        size_t failed = 0;
        for (const std::string& number : numbers) {
            // process_email does not throw; a failing message adds to the failure count instead.
            MessageImport outcome = process_email(number);
            saved.insert(saved.end(), outcome.stored.begin(), outcome.stored.end());
            failed += outcome.failed.size();
        }
        // Disconnecting commits anything still staged, but those outcomes are not counted here.
        disconnect();
        std::string message = "Processed " + std::to_string(numbers.size()) + " emails, saved " +
                              std::to_string(saved.size()) + " PDF files";
        // For example "Processed 3 emails, saved 4 PDF files, 1 failed" as a warning.
        if (failed > 0)
            return {"warning", message + ", " + std::to_string(failed) + " failed", std::move(saved)};
        return {"success", message, std::move(saved)};
    } catch (const std::exception& e) {
        disconnect();
        return {"error", "Error processing emails: " + std::string(e.what()), {}};
    }
}
