#pragma once
// Imports the PDF attachments of one IMAP folder into the document store, one document per attachment,
// named by the message's subject. The store keeps a record of every attachment stored (by the folder's
// UIDVALIDITY and the message's UID, and by its Message-ID), so each is stored once, whatever runs,
// folders and renumbering come between. Built for one run on the thread that uses it; it reports
// through its results and the log category `email_processor`. The password stays in memory: it
// reaches no log line and no error text.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class DocumentBatch;
class DocumentDatabase;
class ImapClient;
class MimeMessage;
struct MailAttachmentKey;

// Makes a backup set and returns its descriptor; throws when the set cannot be written, which ends
// the import. A set whose copies failed (nulls in the descriptor) does not.
using BackupStep = std::function<nlohmann::ordered_json()>;

// The program's own step: a full backup set in the backups folder of the program folder.
nlohmann::ordered_json make_backup_set();

struct EmailProcessorOptions {
    int port = 993;                                       // implicit TLS
    std::string ca_file{};                                // empty: the system's trusted certificates
    BackupStep backup{};                                  // empty: make_backup_set
    std::optional<std::filesystem::path> db_file{};       // empty: the setting db_path
    std::filesystem::path settings_file = "settings.json";
};

// One stored PDF.
struct ImportedPdf {
    std::int64_t id = 0;
    std::string file_name;       // the attachment's name, encoded words decoded
    std::string control_number;  // "EMAIL-" and the message's number; "-2", "-3", ... for its later PDFs
    std::string text() const;    // "Invoice.pdf (EMAIL-3)"
};

// What one message gave.
struct MessageImport {
    std::vector<ImportedPdf> stored;
    std::vector<std::string> failed;  // one line per PDF that could not be stored, or per unreadable message
    std::size_t already_imported = 0;  // PDFs stored by an earlier run
};

struct EmailRunResult {
    std::string status;  // "success", "warning" or "error"
    std::string message;
    std::vector<ImportedPdf> saved_files;
};

class EmailProcessor final {
public:
    // Builds the processor's own store object (which throws when the database cannot be opened);
    // connects nowhere yet.
    EmailProcessor(std::string email_server, std::string email_user, std::string email_password,
                   std::string email_folder = "INBOX", std::string default_category = "download",
                   EmailProcessorOptions options = {});
    ~EmailProcessor();  // stores what is still waiting
    EmailProcessor(const EmailProcessor&) = delete;
    EmailProcessor& operator=(const EmailProcessor&) = delete;

    // Logs in and selects the folder. A folder the server refuses (NO) still counts as connected;
    // a malformed selection (BAD), a failed log-in or TLS check gives false.
    bool connect();
    // Logs out; never fails. The folder is not closed: CLOSE would expunge messages flagged deleted.
    void disconnect();
    // Sequence numbers found by SEARCH with `criteria` as typed (ASCII only), the last `limit` of them
    // when limit > 0. Empty on any failure.
    std::vector<std::string> search_emails(const std::string& criteria = "ALL", long long limit = 10);
    // Stores those PDF attachments of the message that no run stored before. A message that cannot be
    // fetched or parsed, and each PDF the store refuses, is one line of `failed`.
    //
    // The PDFs of consecutive messages of the last search go into the store together, their files
    // synced once for all (a few dozen at a time), while the transfers of the messages after them run
    // on (from the first call on, in the search's order). A call reports the PDFs stored by it, which
    // may include those of messages before it; the call for the search's last number (or for a number
    // it did not find) stores everything still waiting, and so do disconnect() and the destructor.
    MessageImport process_email(const std::string& sequence_number);
    // Makes a backup set; the backup's failure reaches the caller.
    bool _backup_files();
    // The document name for a Subject header text: encoded words decoded, characters that do not
    // belong in a file name replaced by "_"; "No Subject" when there is none.
    static std::string _clean_subject(const std::optional<std::string>& subject);
    // The whole run without a dialog: backup, connect, search, every message, disconnect.
    EmailRunResult process_emails(const std::string& criteria = "ALL", long long limit = 10);

    const std::string email_server;
    const std::string email_user;
    const std::string email_folder;
    const std::string default_category;

private:
    // A PDF in the batch, waiting for its commit.
    struct PendingPdf;

    std::int64_t uid_of(std::int64_t sequence);
    void fetch_ahead_from(const std::string& sequence_number);
    bool imported_before(const MailAttachmentKey& key);
    bool stored_before_as_legacy(const std::string& sequence_number, const std::string& bytes);
    std::int64_t message_number(std::int64_t sequence, std::int64_t uid, const std::vector<std::int64_t>& pending);
    bool control_numbers_free(std::int64_t number, const std::vector<std::int64_t>& pending);
    void stage_pdfs(const MimeMessage& message, std::int64_t sequence, std::int64_t uid, MessageImport& result);
    void store_batch(MessageImport& result);

    std::string m_password;
    EmailProcessorOptions m_options;
    std::unique_ptr<DocumentDatabase> m_db;
    std::unique_ptr<ImapClient> m_mail;
    std::string m_mailbox;                       // server, user and folder, as the store's record names them
    std::int64_t m_uidvalidity = 0;              // of the selected folder
    std::vector<std::string> m_found;            // the last search's numbers, in order
    std::map<std::int64_t, std::int64_t> m_uids;  // sequence number -> UID, from the last search
    bool m_fetching_ahead = false;               // over the last search's messages
    std::int64_t m_next_number = 0;              // above every number in use, once one was needed
    std::unique_ptr<DocumentBatch> m_batch;
    std::vector<PendingPdf> m_pending;           // in the order of the batch
    std::set<std::string> m_pending_control_numbers;
};
