#pragma once
// Imports the PDF attachments of one IMAP folder into the document store, one document per message
// ("EMAIL-" and the message's sequence number), named by the message's subject. Built for one run on
// the thread that uses it; it reports through its results and the log category `email_processor`.
// The password stays in memory: it reaches no log line and no error text.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DocumentDatabase;
class ImapClient;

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
    std::string file_name;       // the attachment's name as sent
    std::string control_number;  // "EMAIL-" and the sequence number
    std::string text() const;    // "Invoice.pdf (EMAIL-3)"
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
    ~EmailProcessor();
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
    // Stores the message's PDF attachments; one entry per stored PDF. Empty when the message cannot
    // be fetched or parsed.
    std::vector<ImportedPdf> process_email(const std::string& sequence_number);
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
    std::string m_password;
    EmailProcessorOptions m_options;
    std::unique_ptr<DocumentDatabase> m_db;
    std::unique_ptr<ImapClient> m_mail;
};
