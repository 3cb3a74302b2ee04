#pragma once
// The document store: one object owns one connection to the SQLite document database and one storage
// strategy. Construction creates and migrates the schema and fills the default categories.
// add_document and update_document_tags report failure through their result (and roll back); the
// lookups, delete_category and get_all_categories throw on database errors. Use an object on one thread
// at a time; other objects, in this or another process, may write the same file at once.
#include "store/document_query.h"
#include "store/document_record.h"
#include "store/document_rows.h"
#include "store/storage_options.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The record form of a keyed record (get_paginated_documents' data), every field taken by name; the
// strings are moved out of `keyed`. Nothing when a column is missing or holds a value of another kind.
std::optional<DocumentRecord> document_record_from_keyed(nlohmann::ordered_json keyed);

// The optional arguments of add_document, passed by name: db.add_document(..., {.tags = "a,b"}).
// Every member has an initializer, so g++ -Wextra accepts designated initializers that leave some out.
struct NewDocumentOptions {
    std::string summary{};
    std::string tags{};
    std::optional<DocumentContent> image_data{};  // when given, file_path serves only for its extension
    std::string document_type = "image";
    std::string total_amount{};
    std::string vendor{};
};

// Copies the seed database beside the program to `db_file` when there is none yet. The copy appears
// whole or not at all and never replaces a file another process placed first; failures are ignored
// (the engine then creates an empty database).
void copy_seed_database(const std::filesystem::path& db_file);

// Where a store built from `settings` (the parsed settings.json) keeps its database file and its
// document files; throws std::runtime_error when a setting it needs is not text.
struct StoreLocations {
    std::string storage_method;  // the setting's text, as written
    StorageMethod method = StorageMethod::folder;
    std::filesystem::path db_file;
    std::filesystem::path storage_directory;
};
StoreLocations resolve_store_locations(const nlohmann::ordered_json& settings,
                                       std::optional<std::filesystem::path> db_file = std::nullopt);
// What earlier runs left in the store's folders (see DocumentDatabase::sweep_leftovers).
struct [[nodiscard]] LeftoverSweep {
    std::vector<std::filesystem::path> removed;  // half-written files whose writer is gone
};
// Removes from each folder the hidden temporary files whose writer no longer runs (or that are older
// than a day): one listing of each folder, looking only at names of the store's temporary pattern, and
// nothing read from the database. Safe on any thread, so start-up need not wait for it.
LeftoverSweep sweep_leftovers(const std::vector<std::filesystem::path>& folders);

// One PDF attachment of one message as the mail import knows it (table mail_imports).
struct MailAttachmentKey {
    std::string mailbox;           // the server, user and folder the message was read from
    std::int64_t uidvalidity = 0;  // the folder's UIDVALIDITY
    std::int64_t uid = 0;          // the message's UID in that folder
    std::int64_t attachment = 0;   // its place among the message's PDF attachments, from 1
    std::string message_id{};      // the message's Message-ID header, "" when it has none
    std::string file_name{};       // as sent
    std::int64_t size = 0;         // decoded bytes
};

// One row of `categories`.
struct Category {
    std::int64_t id = 0;
    std::string name;
    std::string description;  // "" for none
};

// A document whose file a batch has already put in place (store/document_batch.h), with the mail
// import's record of it when it came from a mail.
struct PlacedDocument {
    std::string name;
    std::string control_number;
    std::string category;
    std::string date;
    std::string file_path;  // the storage reference
    std::string document_type;
    std::optional<MailAttachmentKey> mail{};
    std::int64_t mail_number = 0;
};

class DocumentDatabase {
public:
    // db_file empty: the setting db_path. settings_file is read through get_settings.
    explicit DocumentDatabase(std::optional<std::filesystem::path> db_file = std::nullopt,
                              const std::filesystem::path& settings_file = "settings.json");
    ~DocumentDatabase();
    DocumentDatabase(const DocumentDatabase&) = delete;
    DocumentDatabase& operator=(const DocumentDatabase&) = delete;

    [[nodiscard]] std::optional<std::int64_t> add_document(const std::string& name, const std::string& control_number,
                                                           const std::string& category, const std::string& date,
                                                           const std::string& file_path,
                                                           const NewDocumentOptions& options = {});

    std::optional<DocumentRecord> get_document_by_control_number(const std::string& control_number);
    std::vector<DocumentRecord> get_documents_by_category(const std::string& category);
    std::vector<DocumentRecord> get_documents_by_date_range(const std::string& start_date, const std::string& end_date);
    std::vector<DocumentRecord> get_documents_by_name(const std::string& name_pattern);
    std::vector<DocumentRecord> get_all_documents();

    // A listing of every document, or of one category's, read in batches as a list view scrolls: its
    // size and highest id taken once (one statement, so they agree), then the rows by ascending id.
    struct Listing {
        std::int64_t count = 0;
        std::int64_t last_id = 0;  // rows added later, with higher ids, stay out of this listing
    };
    Listing count_documents(const std::optional<std::string>& category = std::nullopt);
    // Up to `limit` rows of the listing with after_id < id <= last_id, ascending id.
    DocumentRows get_documents_after(std::int64_t after_id, std::int64_t last_id, std::int64_t limit,
                                     const std::optional<std::string>& category = std::nullopt);
    // {"data": [keyed records], "pagination": {...}}; throws std::invalid_argument when per_page < 1.
    // Newest first (created_at), equal times by descending id.
    nlohmann::ordered_json get_paginated_documents(const DocumentFilters& filters = {}, std::int64_t page = 1,
                                                   std::int64_t per_page = 12);
    // The same page as records, read straight from the rows.
    struct RecordPage {
        DocumentRows documents;
        std::int64_t total_items = 0;  // how many match
    };
    RecordPage get_paginated_records(const DocumentFilters& filters = {}, std::int64_t page = 1,
                                     std::int64_t per_page = 12);
    // Keyed record (column name -> value, in the table's column order), or null json when there is none.
    std::optional<nlohmann::ordered_json> get_document_by_id(std::int64_t doc_id);

    bool delete_document(const std::string& control_number);
    [[nodiscard]] bool update_document_tags(std::optional<std::int64_t> doc_id,
                                            std::optional<std::string> control_number, const std::string& tags);

    // [{"id", "name", "description"}] ordered by name in character-code order.
    nlohmann::ordered_json get_all_categories();
    // The same rows, typed.
    std::vector<Category> categories();
    [[nodiscard]] std::optional<std::int64_t> add_category(const std::string& name, const std::string& description = "");
    [[nodiscard]] bool update_category(std::int64_t category_id, const std::string& name, const std::string& description);
    bool delete_category(std::int64_t category_id);

    // The file a row's file_path names, resolved (links followed), when it is a regular file inside one
    // of storage_folders(); nothing otherwise. A row can name any path (a restored or hand-edited
    // database), so nothing outside those folders is ever opened through a row: such a file is refused
    // with a line on the output. The web server's previews and downloads go through this.
    std::optional<std::filesystem::path> file_in_storage(const std::string& file_path);
    // A path on disk holding the document's bytes: file_in_storage of file_path; for a document stored as
    // a BLOB, a copy written on demand into the private temporary folder; nothing when neither exists.
    // The view, print, open and export paths go through this.
    std::optional<std::filesystem::path> resolve_document_file(const std::string& file_path);

    // Switches the database file to write-ahead logging, which readers of any connection then use: a
    // reader never waits for a writer, nor a writer for readers. The mode is kept in the file, so the
    // window's stores and backups follow it. False when the file keeps its journal (read-only, a folder
    // that cannot be written, another connection busy past the time-out).
    bool use_write_ahead_log();

    // Whether the database file can be written. A connection that the engine opened read-only (the file
    // was write-protected when the store was built) is reopened read-write first once the file can be
    // written again; every write operation does the same before it begins.
    bool database_writable();

    // The folders whose files the store serves: the current storage folder first, then every folder a
    // store stored into before (a Storage Directory changed since keeps its documents) and the default
    // one (see store/storage_folders.h).
    std::vector<std::filesystem::path> storage_folders() const;

    // The folders where this store's writers leave their temporary files: the storage folder (with the
    // folder strategy) and the private temporary folder.
    std::vector<std::filesystem::path> leftover_folders() const;
    // sweep_leftovers of those folders, on this thread.
    LeftoverSweep sweep_leftovers();

    // The mail import's record of the PDF attachments it stored, which keeps every attachment from being
    // stored twice whatever the server's numbering does. Whether `key` was stored before: the same place
    // in the same message of that folder, or an attachment of that place, name and size in a message
    // with the same Message-ID (the same mail read from another folder).
    bool mail_attachment_imported(const MailAttachmentKey& key);
    // The number the control numbers of the message's stored attachments were made from, if any.
    std::optional<std::int64_t> mail_message_number(const std::string& mailbox, std::int64_t uidvalidity,
                                                    std::int64_t uid);
    // The highest N of the control numbers `prefix` N or `prefix` N "-" ... of the documents and of the
    // record; 0 when there is none.
    std::int64_t highest_mail_number(const std::string& prefix);
    // Notes a stored attachment; a row another store wrote for the same attachment first is kept.
    void record_mail_attachment(const MailAttachmentKey& key, std::int64_t number, const std::string& control_number);
    // The rows of documents whose files are in place, with their mail records, in one transaction: the
    // new ids in order. Throws, having rolled back, when any row cannot go in (a control number in use).
    std::vector<std::int64_t> insert_placed_documents(const std::vector<PlacedDocument>& documents);

    const nlohmann::ordered_json& settings() const { return m_settings; }
    const std::filesystem::path& db_file() const { return m_db_file; }
    DocumentStorageStrategy& storage() { return *m_storage; }

private:
    // Records the strategy's folder before a file is stored there; a failure costs only a line.
    void record_own_storage_folder();

    struct Impl;
    nlohmann::ordered_json m_settings;
    std::filesystem::path m_db_file;
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<DocumentStorageStrategy> m_storage;
    StorageMethod m_storage_method = StorageMethod::folder;
    std::filesystem::path m_storage_directory;
    bool m_storage_folder_recorded = false;
};
