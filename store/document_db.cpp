#include "store/document_db.h"

#include "store/parallel_count.h"
#include "store/paths.h"
#include "store/settings_file.h"
#include "store/storage_folders.h"
#include "store/store_files.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// BEGIN IMMEDIATE takes the write lock up front (waiting out the busy timeout), so a transaction never
// fails half-way on a lock upgrade; the destructor rolls back unless commit() ran, so no failure path
// leaves a transaction open.
class WriteTransaction {
public:
    explicit WriteTransaction(SQLite::Database& db) : m_db(db) { m_db.exec("BEGIN IMMEDIATE"); }
    ~WriteTransaction()
    {
        if (!m_done) {
            try {
                m_db.exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit()
    {
        m_db.exec("COMMIT");
        m_done = true;
    }

private:
    SQLite::Database& m_db;
    bool m_done = false;
};

// The statement that puts a document's row in, for a single add and for a batch, which prepares it
// once for all its rows.
class DocumentInsert {
public:
    explicit DocumentInsert(SQLite::Database& db)
        : m_db(db),
          m_insert(db, "INSERT INTO documents (name, control_number, category, date, file_path, summary, "
                       "document_type, created_at, tags, total_amount, vendor) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
    {
    }
    // The new row's id. options.image_data plays no part here.
    std::int64_t run(const std::string& name, const std::string& control_number, const std::string& category,
                     const std::string& date, const std::string& file_path, const NewDocumentOptions& options,
                     const std::string& created_at)
    {
        m_insert.bind(1, name);
        m_insert.bind(2, control_number);
        m_insert.bind(3, category);
        m_insert.bind(4, date);
        m_insert.bind(5, file_path);
        m_insert.bind(6, options.summary);
        m_insert.bind(7, options.document_type);
        m_insert.bind(8, created_at);
        m_insert.bind(9, options.tags);
        m_insert.bind(10, options.total_amount);
        m_insert.bind(11, options.vendor);
        m_insert.exec();
        m_insert.reset();
        return m_db.getLastInsertRowid();
    }

private:
    SQLite::Database& m_db;
    SQLite::Statement m_insert;
};

std::string lower_ascii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string setting_text(const ordered_json& settings, const char* key, const std::string& fallback)
{
    const auto it = settings.find(key);
    if (it == settings.end())
        return fallback;
    if (!it->is_string())
        throw std::runtime_error(std::string("the setting ") + key + " is not text");
    return it->get_ref<const std::string&>();
}

fs::path resolve_db_path(const fs::path& given)
{
    const fs::path default_path = appdata_base() / "database" / "documents.db";
    try {
        if (given.is_relative()) {
            std::string text = given.string();
            std::replace(text.begin(), text.end(), '\\', '/');
            const std::string lowered = lower_ascii(text);
            if (lowered.rfind("database/", 0) == 0)
                return appdata_base() / fs::path(text).lexically_normal();
            return default_path;
        }
        const fs::path seed = fs::absolute(program_folder() / "database" / "documents.db").lexically_normal();
        if (fs::absolute(given).lexically_normal() == seed)
            return default_path;
        return given;
    } catch (const std::exception&) {
        return given;
    }
}

ordered_json column_value(const SQLite::Column& column)
{
    if (column.isInteger())
        return column.getInt64();
    if (column.isFloat())
        return column.getDouble();
    if (column.isNull())
        return nullptr;
    if (column.isBlob())
        return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
    return column.getString();
}

// The statement's column names, read once for all its rows.
std::vector<std::string> column_names(SQLite::Statement& query)
{
    std::vector<std::string> names;
    for (int i = 0; i < query.getColumnCount(); ++i)
        names.emplace_back(query.getColumnName(i));
    return names;
}

ordered_json keyed_row(SQLite::Statement& query, const std::vector<std::string>& names)
{
    ordered_json row = ordered_json::object();
    // The names of one result are distinct, so each member is appended without the lookup that
    // operator[] makes: listings of thousands of rows spend their time here.
    auto& members = row.get_ref<ordered_json::object_t&>();
    members.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        members.emplace_back(names[i], column_value(query.getColumn(static_cast<int>(i))));
    return row;
}

ordered_json keyed_row(SQLite::Statement& query)
{
    return keyed_row(query, column_names(query));
}

std::optional<std::string> optional_text(const SQLite::Column& column)
{
    if (column.isNull())
        return std::nullopt;
    return column.getString();
}

// The record fields, in the order the creation statement and the migrations give the columns.
enum class Field { Id, Name, ControlNumber, Category, Date, FilePath, Summary, DocumentType, CreatedAt, Tags,
                   TotalAmount, Vendor, Unknown };

// Which field each result column fills, worked out once per statement rather than once per row.
std::vector<Field> column_fields(SQLite::Statement& query)
{
    static const std::pair<const char*, Field> kNames[] = {
        {"id", Field::Id}, {"name", Field::Name}, {"control_number", Field::ControlNumber},
        {"category", Field::Category}, {"date", Field::Date}, {"file_path", Field::FilePath},
        {"summary", Field::Summary}, {"document_type", Field::DocumentType}, {"created_at", Field::CreatedAt},
        {"tags", Field::Tags}, {"total_amount", Field::TotalAmount}, {"vendor", Field::Vendor}};
    std::vector<Field> fields;
    for (int i = 0; i < query.getColumnCount(); ++i) {
        const std::string name = query.getColumnName(i);
        Field field = Field::Unknown;
        for (const auto& [text, value] : kNames)
            if (name == text)
                field = value;
        fields.push_back(field);
    }
    return fields;
}

DocumentRecord record_from_row(SQLite::Statement& query, const std::vector<Field>& fields)
{
    DocumentRecord record;
    for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
        const SQLite::Column column = query.getColumn(i);
        switch (fields[static_cast<std::size_t>(i)]) {
        case Field::Id: record.id = column.getInt64(); break;
        case Field::Name: record.name = column.getString(); break;
        case Field::ControlNumber: record.control_number = column.getString(); break;
        case Field::Category: record.category = column.getString(); break;
        case Field::Date: record.date = column.getString(); break;
        case Field::FilePath: record.file_path = column.getString(); break;
        case Field::Summary: record.summary = optional_text(column); break;
        case Field::DocumentType: record.document_type = optional_text(column); break;
        case Field::CreatedAt: record.created_at = column.getString(); break;
        case Field::Tags: record.tags = optional_text(column); break;
        case Field::TotalAmount: record.total_amount = optional_text(column); break;
        case Field::Vendor: record.vendor = optional_text(column); break;
        case Field::Unknown: break;
        }
    }
    return record;
}

DocumentRecord record_from_row(SQLite::Statement& query)
{
    return record_from_row(query, column_fields(query));
}

// Field lists the record's text fields in DocumentField's order, after Id.
static_assert(static_cast<std::size_t>(Field::Name) - 1 == static_cast<std::size_t>(DocumentField::Name) &&
              static_cast<std::size_t>(Field::CreatedAt) - 1 == static_cast<std::size_t>(DocumentField::CreatedAt) &&
              static_cast<std::size_t>(Field::Vendor) == kDocumentFields);

// The row's texts go straight from the statement into `rows`, without a string per field.
void append_row(DocumentRows& rows, SQLite::Statement& query, const std::vector<Field>& fields)
{
    std::int64_t id = 0;
    DocumentRows::Texts texts;
    for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
        const Field field = fields[static_cast<std::size_t>(i)];
        if (field == Field::Unknown)
            continue;
        const SQLite::Column column = query.getColumn(i);
        if (field == Field::Id) {
            id = column.getInt64();
        } else if (const char* text = column.getText(nullptr)) {  // null for NULL
            texts[static_cast<std::size_t>(field) - 1] =
                std::string_view(text, static_cast<std::size_t>(column.getBytes()));
        }
    }
    rows.append(id, texts);
}

// The connection's lock, held once while many rows are read: otherwise each call on a column takes and
// gives it back, a good part of the time a long list takes to read.
class ConnectionLock {
public:
    explicit ConnectionLock(SQLite::Database& db) : m_lock(sqlite3_db_mutex(db.getHandle())) { sqlite3_mutex_enter(m_lock); }
    ~ConnectionLock() { sqlite3_mutex_leave(m_lock); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    sqlite3_mutex* m_lock;
};

DocumentRows all_rows(SQLite::Database& db, SQLite::Statement& query)
{
    const ConnectionLock lock(db);
    DocumentRows rows;
    std::vector<Field> fields;
    while (query.executeStep()) {
        if (fields.empty())
            fields = column_fields(query);
        append_row(rows, query, fields);
    }
    return rows;
}

std::vector<DocumentRecord> all_records(SQLite::Database& db, SQLite::Statement& query)
{
    const ConnectionLock lock(db);
    std::vector<DocumentRecord> records;
    std::vector<Field> fields;
    while (query.executeStep()) {
        if (fields.empty())
            fields = column_fields(query);
        records.push_back(record_from_row(query, fields));
    }
    return records;
}

struct DefaultCategory {
    const char* name;
    const char* description;
};

constexpr DefaultCategory kDefaultCategories[] = {
    {"Invoice", "Bills and invoices"},
    {"Receipt", "Purchase receipts"},
    {"Contract", "Legal agreements and contracts"},
    {"Letter", "Correspondence and letters"},
    {"Report", "Reports and analyses"},
    {"Prescription", "Medical prescriptions"},
    {"Other", "Miscellaneous documents"},
};

// SQLite counts every allocation under one process-wide lock unless told otherwise before its first
// connection, and a count spread over several connections would queue on that lock (a filter that
// builds a text per row, such as the amount's, ran slower spread than alone). Nothing here reads the
// counts. Too late once another part of the process opened a database first: then it stays on.
void configure_sqlite()
{
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// A failed add stops with one of these when it has stored nothing.
struct AddRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

struct DocumentDatabase::Impl {
    explicit Impl(const fs::path& file)
        : db_file(file), db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs)
    {
        // A listing's count walks an index of the whole table (some 40 MiB at a million documents). In
        // SQLite's default 2 MiB cache every count reads it again through the file system; this keeps
        // it in memory between the requests of one store (taken only as pages are read, given back
        // when the store goes).
        db.exec("PRAGMA cache_size = -65536");
    }
    fs::path db_file;
    SQLite::Database db;

    // The engine falls back to read-only, silently, when the file cannot be opened for writing.
    static bool read_only(const SQLite::Database& connection)
    {
        return sqlite3_db_readonly(connection.getHandle(), "main") == 1;
    }
    // True when the connection was read-only and a writable one replaced it.
    bool reopened_writable(const fs::path& file)
    {
        if (!read_only(db))
            return false;
        try {
            SQLite::Database fresh(file, SQLite::OPEN_READWRITE, kBusyTimeoutMs);
            if (read_only(fresh))
                return false;
            db = std::move(fresh);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    std::vector<std::string> document_columns()
    {
        std::vector<std::string> names;
        SQLite::Statement query(db, "PRAGMA table_info(documents)");
        while (query.executeStep())
            names.push_back(query.getColumn(1).getString());
        return names;
    }

    void create_schema();
    void fill_default_categories();
    void migrate();
    void create_indexes();
    void create_text_index();
    // The count of get_paginated_documents; `row` reads each row of the page, in order.
    std::int64_t paged_query(const DocumentFilters& filters, std::int64_t page, std::int64_t per_page,
                             const std::function<void(SQLite::Statement&)>& row);
    // The count of paged_query spread over several connections, when it looks at enough rows to gain
    // from it; nothing otherwise or when it failed (the caller then counts on `db`).
    std::optional<std::int64_t> spread_count(const DocumentFilters& filters, TextIndexUse use, std::int64_t candidates);

    void create_mail_import_table();
    void require_mail_import_table();

    bool text_index = false;  // the file holds the search term's trigram index, kept by its triggers
    std::unique_ptr<ParallelCount> counter;  // opened at the first count worth spreading
};

void DocumentDatabase::Impl::create_schema()
{
    db.exec(
        "CREATE TABLE IF NOT EXISTS documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
        "control_number TEXT UNIQUE NOT NULL, category TEXT NOT NULL, date TEXT NOT NULL, file_path TEXT NOT NULL, "
        "summary TEXT, document_type TEXT DEFAULT 'image', created_at TEXT NOT NULL)");
    db.exec(
        "CREATE TABLE IF NOT EXISTS categories (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, "
        "description TEXT, created_at TEXT NOT NULL)");
}

void DocumentDatabase::Impl::fill_default_categories()
{
    auto empty = [this] { return db.execAndGet("SELECT COUNT(*) FROM categories").getInt64() == 0; };
    // The usual case needs no write lock; the count is repeated inside the write transaction so two
    // stores starting at once cannot both fill.
    if (!empty())
        return;
    WriteTransaction transaction(db);
    if (!empty())
        return;
    const std::string created_at = local_time_text();
    SQLite::Statement insert(db, "INSERT INTO categories (name, description, created_at) VALUES (?, ?, ?)");
    for (const auto& category : kDefaultCategories) {
        insert.bind(1, category.name);
        insert.bind(2, category.description);
        insert.bind(3, created_at);
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

void DocumentDatabase::Impl::migrate()
{
    auto has = [](const std::vector<std::string>& names, const char* column) {
        return std::find(names.begin(), names.end(), column) != names.end();
    };
    auto step = [](const char* column, auto&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            std::cout << "Error checking or adding " << column << " column: " << e.what() << std::endl;
        }
    };
    std::vector<std::string> names;
    try {
        names = document_columns();
    } catch (const std::exception& e) {
        std::cout << "Error checking or adding document_type column: " << e.what() << std::endl;
    }
    step("document_type", [&] {
        if (has(names, "document_type"))
            return;
        std::cout << "Adding document_type column to documents table" << std::endl;
        db.exec("ALTER TABLE documents ADD COLUMN document_type TEXT DEFAULT 'image'");
        db.exec("UPDATE documents SET document_type = 'pdf' WHERE LOWER(file_path) LIKE '%.pdf'");
    });
    step("summary", [&] {
        if (has(names, "summary"))
            return;
        std::cout << "Adding summary column to documents table" << std::endl;
        db.exec("ALTER TABLE documents ADD COLUMN summary TEXT");
    });
    step("tags", [&] {
        if (has(names, "tags"))
            return;
        std::cout << "Adding tags column to documents table" << std::endl;
        db.exec("ALTER TABLE documents ADD COLUMN tags TEXT");
    });
    step("total_amount", [&] {
        if (has(document_columns(), "total_amount"))
            return;
        std::cout << "Adding total_amount column to documents table" << std::endl;
        db.exec("ALTER TABLE documents ADD COLUMN total_amount TEXT");
    });
    step("vendor", [&] {
        if (has(document_columns(), "vendor"))
            return;
        std::cout << "Adding vendor column to documents table" << std::endl;
        db.exec("ALTER TABLE documents ADD COLUMN vendor TEXT");
    });
    create_indexes();
    create_text_index();
}

void DocumentDatabase::Impl::create_indexes()
{
    // The listing order, and the two filters an index can serve, each followed by the listing order so
    // a filtered page is read in order too. Each index also holds the row id, so the paged query finds
    // a page's ids without touching the table. Built once; on an older file the first opening builds
    // them. A failure (another process holding the write lock past the busy timeout) leaves the
    // queries correct, only slower, and the next opening tries again.
    static const char* const kIndexes[][2] = {
        {"idx_documents_created_at", "documents (created_at)"},
        {"idx_documents_category_created_at", "documents (category, created_at)"},
        {"idx_documents_date_created_at", "documents (date, created_at)"},
    };
    for (const auto& [name, columns] : kIndexes) {
        try {
            db.exec(std::string("CREATE INDEX IF NOT EXISTS ") + name + " ON " + columns);
        } catch (const std::exception& e) {
            std::cout << "Error creating index " << name << ": " << e.what() << std::endl;
        }
    }
}

void DocumentDatabase::Impl::create_text_index()
{
    // A trigram index of the five columns the search term looks at, over the table's own rows (no copy
    // of the text). Triggers keep it, so every writer of the file keeps it right: this program, another
    // process, an older version that knows nothing of it, the sqlite3 shell. It only ever narrows the
    // rows that the LIKE terms then decide, so an entry left behind (a REPLACE deletes without firing
    // the delete trigger) costs a look at a row and never a wrong match. It keeps only which rows hold
    // each trigram (detail=none), not where: a fifth of the size of an index with positions, half its
    // build time, and the LIKE terms check the order of the trigrams anyway. Built once, in one
    // transaction with its triggers; a file where any piece is missing gets all of them anew.
    static const std::string kColumns = "name, control_number, summary, tags, vendor";
    static const std::string kIndex = kDocumentTextIndex;
    static const std::string kAdd = "INSERT INTO " + kIndex + " (rowid, " + kColumns +
                                    ") VALUES (new.id, new.name, new.control_number, new.summary, new.tags, new.vendor);";
    static const std::string kRemove = "INSERT INTO " + kIndex + " (" + kIndex + ", rowid, " + kColumns +
                                       ") VALUES ('delete', old.id, old.name, old.control_number, old.summary, "
                                       "old.tags, old.vendor);";
    static const std::pair<std::string, std::string> kPieces[] = {
        {kIndex, "CREATE VIRTUAL TABLE " + kIndex + " USING fts5(" + kColumns +
                     ", content='documents', content_rowid='id', tokenize='trigram', detail=none, columnsize=0)"},
        {kIndex + "_insert", "CREATE TRIGGER " + kIndex + "_insert AFTER INSERT ON documents BEGIN " + kAdd + " END"},
        {kIndex + "_delete", "CREATE TRIGGER " + kIndex + "_delete AFTER DELETE ON documents BEGIN " + kRemove + " END"},
        {kIndex + "_update", "CREATE TRIGGER " + kIndex + "_update AFTER UPDATE OF id, " + kColumns +
                                 " ON documents BEGIN " + kRemove + " " + kAdd + " END"},
    };
    auto present = [this] {
        int found = 0;
        SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE name = ?");
        for (const auto& [name, sql] : kPieces) {
            query.bind(1, name);
            found += query.executeStep() ? 1 : 0;
            query.reset();
        }
        return found == static_cast<int>(std::size(kPieces));
    };
    try {
        text_index = present();
        if (text_index)
            return;
        WriteTransaction transaction(db);
        if (!present()) {
            // Seconds at a million rows, once: worth a line when an older file's rows are indexed.
            if (db.execAndGet("SELECT EXISTS (SELECT 1 FROM documents)").getInt() != 0)
                std::cout << "Building the search index of the documents table" << std::endl;
            for (const auto& [name, sql] : kPieces)
                db.exec((name == kIndex ? "DROP TABLE IF EXISTS " : "DROP TRIGGER IF EXISTS ") + name);
            for (const auto& [name, sql] : kPieces)
                db.exec(sql);
            db.exec("INSERT INTO " + kIndex + " (" + kIndex + ") VALUES ('rebuild')");
        }
        transaction.commit();
        text_index = true;
    } catch (const std::exception& e) {
        // The search term is then matched by scanning, as before; the next opening tries again.
        std::cout << "Error creating the search index: " << e.what() << std::endl;
        text_index = false;
    }
}

StoreLocations resolve_store_locations(const ordered_json& settings, std::optional<fs::path> db_file)
{
    StoreLocations locations;
    locations.db_file = resolve_db_path(db_file ? *db_file
                                                : fs::path(setting_text(settings, "db_path", "database/documents.db")));
    locations.storage_method = setting_text(settings, "storage_method", "filesystem");
    locations.method = parse_storage_method(locations.storage_method);
    fs::path storage_directory = appdata_base() / "images";
    if (locations.method == StorageMethod::folder) {
        storage_directory = fs::path(setting_text(settings, "storage_directory", storage_directory.string()));
    } else if (const auto it = settings.find("storage_directory"); it != settings.end() && it->is_string()) {
        storage_directory = fs::path(it->get<std::string>());
    }
    if (storage_directory.is_relative())
        storage_directory = appdata_base() / storage_directory;
    locations.storage_directory = storage_directory;
    return locations;
}

DocumentDatabase::DocumentDatabase(std::optional<fs::path> db_file, const fs::path& settings_file)
    : m_settings(get_settings(settings_file))
{
    // A file holding some other JSON value cannot be read for its keys: treat it like an unreadable file.
    if (!m_settings.is_object()) {
        std::cout << "Error loading settings: the settings file does not hold a JSON object" << std::endl;
        m_settings = default_settings();
    }
    const StoreLocations locations = resolve_store_locations(m_settings, db_file);
    m_db_file = locations.db_file;

    fs::create_directories(m_db_file.parent_path().empty() ? fs::path(".") : m_db_file.parent_path());
    copy_seed_database(m_db_file);

    configure_sqlite();
    m_impl = std::make_unique<Impl>(m_db_file);
    m_impl->create_schema();
    m_impl->fill_default_categories();
    m_impl->migrate();
    m_impl->create_mail_import_table();

    m_storage_method = locations.method;
    m_storage_directory = locations.storage_directory;
    m_storage = create_storage_strategy(m_storage_method, m_storage_directory, m_db_file);
    // An installation from before the record: its current folder is where its documents are.
    std::error_code ec;
    if (!fs::exists(storage_folders_file(), ec)) {
        try {
            record_storage_folder(m_storage_directory);
        } catch (const std::exception& e) {
            std::cout << "Error recording the storage folder " << m_storage_directory.string() << ": " << e.what()
                      << std::endl;
        }
    }

    // The line names the folder only for the exact word "filesystem", as it always has.
    std::cout << "Using " << locations.storage_method << " storage strategy with path: "
              << (locations.storage_method == "filesystem" ? m_storage_directory.string() : m_db_file.string())
              << std::endl;
}

DocumentDatabase::~DocumentDatabase() = default;

bool DocumentDatabase::use_write_ahead_log()
{
    try {
        // Readers keep the log's shared index beside the file: in a folder that cannot be written they
        // could not even read.
        const fs::path folder = m_db_file.parent_path().empty() ? fs::path(".") : m_db_file.parent_path();
        if (::access(folder.c_str(), W_OK) != 0 || Impl::read_only(m_impl->db))
            return false;
        return lower_ascii(m_impl->db.execAndGet("PRAGMA journal_mode = WAL").getString()) == "wal";
    } catch (const std::exception& e) {
        std::cout << "Error switching the database to write-ahead logging: " << e.what() << std::endl;
        return false;
    }
}

bool DocumentDatabase::database_writable()
{
    if (m_impl->reopened_writable(m_db_file)) {
        // The strategy's own connection (the BLOB table) was opened alongside the read-only one.
        try {
            m_storage = create_storage_strategy(m_storage_method, m_storage_directory, m_db_file);
        } catch (const std::exception& e) {
            std::cout << "Error reopening the document storage: " << e.what() << std::endl;
        }
        std::cout << "Database " << m_db_file.string() << " can be written again" << std::endl;
    }
    return !Impl::read_only(m_impl->db);
}

LeftoverSweep sweep_leftovers(const std::vector<fs::path>& folders)
{
    LeftoverSweep sweep;
    for (const fs::path& folder : folders)
        for (fs::path& removed : store_files::remove_abandoned_temporaries(folder))
            sweep.removed.push_back(std::move(removed));
    return sweep;
}

std::vector<fs::path> DocumentDatabase::leftover_folders() const
{
    std::vector<fs::path> folders;
    if (auto folder = m_storage->storage_folder())
        folders.push_back(std::move(*folder));
    try {
        folders.push_back(private_temp_folder());
    } catch (const std::exception&) {
        // Not ours to sweep.
    }
    return folders;
}

LeftoverSweep DocumentDatabase::sweep_leftovers()
{
    return ::sweep_leftovers(leftover_folders());
}

std::vector<fs::path> DocumentDatabase::storage_folders() const
{
    return trusted_storage_folders(m_storage_directory);
}

void DocumentDatabase::record_own_storage_folder()
{
    const std::optional<fs::path> folder = m_storage->storage_folder();
    if (!folder || m_storage_folder_recorded)
        return;
    try {
        record_storage_folder(*folder);
        m_storage_folder_recorded = true;
    } catch (const std::exception& e) {
        // The document stays reachable while this folder is the current one.
        std::cout << "Error recording the storage folder " << folder->string() << ": " << e.what() << std::endl;
    }
}

std::optional<std::int64_t> DocumentDatabase::add_document(const std::string& name, const std::string& control_number,
                                                           const std::string& category, const std::string& date,
                                                           const std::string& file_path,
                                                           const NewDocumentOptions& options)
{
    const std::string created_at = local_time_text();
    std::string extension = store_files::file_extension(file_path);
    if (extension.empty())
        extension = ".png";
    const std::string storage_name = control_number + extension;

    std::optional<std::string> stored_reference;
    database_writable();
    try {
        if (get_document_by_control_number(control_number))
            throw AddRefused("control number " + control_number + " is already in use");
        if (m_storage->has_document(storage_name))
            throw AddRefused("a stored file named " + storage_name + " already exists");

        const DocumentContent content = options.image_data ? *options.image_data : DocumentContent(fs::path(file_path));
        record_own_storage_folder();
        // Exclusive saves: a store in another process adding the same storage name at the same moment
        // makes this save fail instead of replacing (and later deleting) the other's file.
        stored_reference = m_storage->save_new_document(content, storage_name);

        std::cout << "[DEBUG DB] Adding document with type: " << options.document_type << std::endl;
        WriteTransaction transaction(m_impl->db);
        const std::int64_t id =
            DocumentInsert(m_impl->db).run(name, control_number, category, date, *stored_reference, options, created_at);
        std::cout << "[DEBUG DB] Inserted document with ID: " << id << std::endl;
        transaction.commit();
        return id;
    } catch (const std::exception& e) {
        std::cout << "Error saving document: " << e.what() << std::endl;
        if (stored_reference) {
            try {
                m_storage->delete_document(*stored_reference);
            } catch (const std::exception& cleanup) {
                std::cout << "Error deleting document file: " << cleanup.what() << std::endl;
            }
        }
        return std::nullopt;
    }
}

std::optional<DocumentRecord> DocumentDatabase::get_document_by_control_number(const std::string& control_number)
{
    SQLite::Statement query(m_impl->db, "SELECT * FROM documents WHERE control_number = ?");
    query.bind(1, control_number);
    if (!query.executeStep())
        return std::nullopt;
    return record_from_row(query);
}

std::vector<DocumentRecord> DocumentDatabase::get_documents_by_category(const std::string& category)
{
    SQLite::Statement query(m_impl->db, "SELECT * FROM documents WHERE category = ? ORDER BY id");
    query.bind(1, category);
    return all_records(m_impl->db, query);
}

std::vector<DocumentRecord> DocumentDatabase::get_documents_by_date_range(const std::string& start_date,
                                                                          const std::string& end_date)
{
    SQLite::Statement query(m_impl->db, "SELECT * FROM documents WHERE date >= ? AND date <= ? ORDER BY id");
    query.bind(1, start_date);
    query.bind(2, end_date);
    return all_records(m_impl->db, query);
}

std::vector<DocumentRecord> DocumentDatabase::get_documents_by_name(const std::string& name_pattern)
{
    SQLite::Statement query(m_impl->db, "SELECT * FROM documents WHERE name LIKE ? ORDER BY id");
    query.bind(1, "%" + name_pattern + "%");
    return all_records(m_impl->db, query);
}

std::vector<DocumentRecord> DocumentDatabase::get_all_documents()
{
    SQLite::Statement query(m_impl->db, "SELECT * FROM documents ORDER BY id");
    return all_records(m_impl->db, query);
}

DocumentDatabase::Listing DocumentDatabase::count_documents(const std::optional<std::string>& category)
{
    // Two subqueries rather than one aggregate: alone, each has its shortcut (a count of index pages, a
    // look at the table's last row); together in one SELECT they would scan every row.
    SQLite::Statement query(m_impl->db, category ? "SELECT (SELECT COUNT(*) FROM documents WHERE category = ?1), "
                                                   "(SELECT IFNULL(MAX(id), 0) FROM documents WHERE category = ?1)"
                                                 : "SELECT (SELECT COUNT(*) FROM documents), "
                                                   "(SELECT IFNULL(MAX(id), 0) FROM documents)");
    if (category)
        query.bind(1, *category);
    query.executeStep();
    return {query.getColumn(0).getInt64(), query.getColumn(1).getInt64()};
}

DocumentRows DocumentDatabase::get_documents_after(std::int64_t after_id, std::int64_t last_id, std::int64_t limit,
                                                   const std::optional<std::string>& category)
{
    // A range of the table itself, in its own order: each batch starts where the last one ended instead
    // of skipping rows. The unary + keeps the planner off the category index, whose order is not by id
    // and would mean sorting every match of the category for each batch.
    SQLite::Statement query(m_impl->db, category ? "SELECT * FROM documents WHERE id > ? AND id <= ? AND "
                                                   "+category = ? ORDER BY id LIMIT ?"
                                                 : "SELECT * FROM documents WHERE id > ? AND id <= ? ORDER BY id LIMIT ?");
    int index = 1;
    query.bind(index++, after_id);
    query.bind(index++, last_id);
    if (category)
        query.bind(index++, *category);
    query.bind(index, limit);
    return all_rows(m_impl->db, query);
}

std::optional<ordered_json> DocumentDatabase::get_document_by_id(std::int64_t doc_id)
{
    SQLite::Statement query(m_impl->db, "SELECT * FROM documents WHERE id = ?");
    query.bind(1, doc_id);
    if (!query.executeStep())
        return std::nullopt;
    return keyed_row(query);
}

std::int64_t DocumentDatabase::Impl::paged_query(const DocumentFilters& filters, std::int64_t page,
                                                std::int64_t per_page,
                                                const std::function<void(SQLite::Statement&)>& row)
{
    if (per_page < 1)
        throw std::invalid_argument("per_page must be at least 1");

    const std::int64_t offset = page_offset(page, per_page);
    // The index pays where the term is rare. Each of its matches costs a look-up of the row, several
    // times what a row costs a scan, so a term in more than a fifth of the rows is matched by the scan.
    TextIndexUse use = TextIndexUse::None;
    std::int64_t candidates = 0;
    std::int64_t rows_estimate = 0;
    if (const std::string match = text_index ? text_index_match(filters.search_term) : std::string(); !match.empty()) {
        try {
            rows_estimate = db.execAndGet("SELECT IFNULL(MAX(id), 0) FROM documents").getInt64();
            SQLite::Statement probe(db, std::string("SELECT COUNT(*) FROM (SELECT rowid FROM ") + kDocumentTextIndex +
                                            " WHERE " + kDocumentTextIndex + " MATCH ? LIMIT ?)");
            probe.bind(1, match);
            probe.bind(2, rows_estimate / 5 + 1);
            probe.executeStep();
            candidates = probe.getColumn(0).getInt64();
            if (candidates <= rows_estimate / 5)
                use = TextIndexUse::Drive;
        } catch (const std::exception& e) {
            // Another process took the index away since this store opened the file: scan.
            std::cout << "Error reading the search index: " << e.what() << std::endl;
        }
    }

    auto bind_all = [](SQLite::Statement& statement, const DocumentQuery& query) {
        for (std::size_t i = 0; i < query.values.size(); ++i)
            statement.bind(static_cast<int>(i + 1), query.values[i]);
    };

    const DocumentQuery counted = build_document_query(filters, use);
    std::optional<std::int64_t> total = spread_count(filters, use, candidates);
    if (!total) {
        SQLite::Statement count(db, "SELECT COUNT(*) FROM documents" + counted.where);
        bind_all(count, counted);
        count.executeStep();
        total = count.getColumn(0).getInt64();
    }
    const std::int64_t total_items = *total;
    // Nothing to read past the last match (a term in no row would otherwise walk the whole listing).
    if (offset >= total_items)
        return total_items;

    // The page: from the index's matches, sorted; or, when the matches are many and the page near the
    // front, the listing order walked until the page is full (about rows / matches rows per row kept).
    // Each row walked is looked up in the index's matches, which are gathered first; when the walk is
    // much shorter than that list, the walked rows are matched by the LIKE terms alone.
    const double walked = use == TextIndexUse::Drive && total_items > 0
                              ? (static_cast<double>(offset) + static_cast<double>(per_page)) *
                                    static_cast<double>(rows_estimate) / static_cast<double>(total_items)
                              : 0;
    const bool walk = use == TextIndexUse::Drive && total_items > 0 && walked < static_cast<double>(candidates);
    const DocumentQuery query =
        walk ? build_document_query(filters, walked * 4 < static_cast<double>(candidates) ? TextIndexUse::None
                                                                                          : TextIndexUse::Check)
             : counted;
    const std::string& where = query.where;

    // The inner query walks an index in listing order (each index holds the row id, which orders equal
    // times) and skips to the page by row id alone; only the page's rows are then read whole. Sorting
    // the whole table by created_at (and carrying every column through the sorter) is what made a deep
    // page cost seconds.
    SQLite::Statement rows(db, "SELECT documents.* FROM (SELECT id AS page_id, created_at AS page_created_at "
                               "FROM documents" + where + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?) "
                               "JOIN documents ON documents.id = page_id ORDER BY page_created_at DESC, page_id DESC");
    bind_all(rows, query);
    rows.bind(static_cast<int>(query.values.size() + 1), per_page);
    rows.bind(static_cast<int>(query.values.size() + 2), offset);
    while (rows.executeStep())
        row(rows);
    return total_items;
}

std::optional<std::int64_t> DocumentDatabase::Impl::spread_count(const DocumentFilters& filters, TextIndexUse use,
                                                                std::int64_t candidates)
{
    // Only a count that looks at the rows themselves; the category and the dates are counted from
    // their indexes.
    const bool looks_at_rows = !filters.search_term.empty() || !filters.tags.empty() || !filters.vendor.empty() ||
                               !filters.min_total.empty() || !filters.max_total.empty();
    // Rows of another connection's open transaction would not be seen by the counting connections.
    if (!looks_at_rows || sqlite3_get_autocommit(db.getHandle()) == 0)
        return std::nullopt;
    // Each on its own: MIN and MAX in one SELECT walk the whole table instead of one end of it each.
    SQLite::Statement span(db, "SELECT IFNULL((SELECT MIN(id) FROM documents), 0), "
                               "IFNULL((SELECT MAX(id) FROM documents), -1)");
    span.executeStep();
    const std::int64_t first_id = span.getColumn(0).getInt64();
    const std::int64_t last_id = span.getColumn(1).getInt64();
    const double rows = static_cast<double>(last_id) - static_cast<double>(first_id) + 1;
    // Below this many rows to look at, starting the threads costs more than they save.
    constexpr double kSpreadRows = 50000;
    if ((use == TextIndexUse::Drive ? static_cast<double>(candidates) : rows) < kSpreadRows)
        return std::nullopt;
    if (!counter) {
        const std::size_t width = parallel_count_width(std::thread::hardware_concurrency());
        if (width < 2)
            return std::nullopt;
        counter = std::make_unique<ParallelCount>(db_file, width, kBusyTimeoutMs);
    }
    return counter->count(build_document_query(filters, use, IdBounds::Named), first_id, last_id);
}

ordered_json DocumentDatabase::get_paginated_documents(const DocumentFilters& filters, std::int64_t page,
                                                       std::int64_t per_page)
{
    ordered_json data = ordered_json::array();
    std::vector<std::string> names;
    const std::int64_t total_items = m_impl->paged_query(filters, page, per_page, [&](SQLite::Statement& rows) {
        if (names.empty())
            names = column_names(rows);
        data.push_back(keyed_row(rows, names));
    });
    const std::int64_t total_pages = page_count(total_items, per_page);

    ordered_json result;
    result["data"] = std::move(data);
    ordered_json& pagination = result["pagination"];
    pagination["currentPage"] = page;
    pagination["itemsPerPage"] = per_page;
    pagination["totalItems"] = total_items;
    pagination["totalPages"] = total_pages;
    pagination["hasNextPage"] = page < total_pages;
    pagination["hasPreviousPage"] = page > 1;
    return result;
}

DocumentDatabase::RecordPage DocumentDatabase::get_paginated_records(const DocumentFilters& filters, std::int64_t page,
                                                                     std::int64_t per_page)
{
    RecordPage result;
    std::vector<Field> fields;
    const ConnectionLock lock(m_impl->db);
    result.total_items = m_impl->paged_query(filters, page, per_page, [&](SQLite::Statement& rows) {
        if (fields.empty())
            fields = column_fields(rows);
        append_row(result.documents, rows, fields);
    });
    return result;
}

bool DocumentDatabase::delete_document(const std::string& control_number)
{
    database_writable();
    const auto record = get_document_by_control_number(control_number);
    if (!record)
        return false;
    {
        SQLite::Statement del(m_impl->db, "DELETE FROM documents WHERE control_number = ?");
        del.bind(1, control_number);
        del.exec();
    }
    try {
        m_storage->delete_document(record->file_path);
        std::cout << "Document " << control_number << " deleted successfully" << std::endl;
    } catch (const std::exception& e) {
        std::cout << "Error deleting document file: " << e.what() << std::endl;
    }
    return true;
}

bool DocumentDatabase::update_document_tags(std::optional<std::int64_t> doc_id,
                                            std::optional<std::string> control_number, const std::string& tags)
{
    database_writable();
    try {
        if (!doc_id && !control_number)
            throw std::invalid_argument("Either doc_id or control_number must be provided");
        WriteTransaction transaction(m_impl->db);
        if (doc_id) {
            SQLite::Statement update(m_impl->db, "UPDATE documents SET tags = ? WHERE id = ?");
            update.bind(1, tags);
            update.bind(2, *doc_id);
            update.exec();
        } else {
            SQLite::Statement update(m_impl->db, "UPDATE documents SET tags = ? WHERE control_number = ?");
            update.bind(1, tags);
            update.bind(2, *control_number);
            update.exec();
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        std::cout << "Error updating document tags: " << e.what() << std::endl;
        return false;
    }
}

namespace {
// BINARY collation: plain character-code order, capitals before small letters.
constexpr const char* kAllCategories = "SELECT id, name, description FROM categories ORDER BY name COLLATE BINARY";
}  // namespace

ordered_json DocumentDatabase::get_all_categories()
{
    SQLite::Statement query(m_impl->db, kAllCategories);
    ordered_json categories = ordered_json::array();
    while (query.executeStep())
        categories.push_back(keyed_row(query));
    return categories;
}

std::vector<Category> DocumentDatabase::categories()
{
    SQLite::Statement query(m_impl->db, kAllCategories);
    std::vector<Category> categories;
    while (query.executeStep())
        categories.push_back({query.getColumn(0).getInt64(), optional_text(query.getColumn(1)).value_or(""),
                              optional_text(query.getColumn(2)).value_or("")});
    return categories;
}

std::optional<std::int64_t> DocumentDatabase::add_category(const std::string& name, const std::string& description)
{
    if (name.empty())
        return std::nullopt;
    database_writable();
    try {
        WriteTransaction transaction(m_impl->db);
        SQLite::Statement insert(m_impl->db, "INSERT INTO categories (name, description, created_at) VALUES (?, ?, ?)");
        insert.bind(1, name);
        insert.bind(2, description);
        insert.bind(3, local_time_text());
        insert.exec();
        const std::int64_t id = m_impl->db.getLastInsertRowid();
        transaction.commit();
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool DocumentDatabase::update_category(std::int64_t category_id, const std::string& name,
                                       const std::string& description)
{
    database_writable();
    try {
        WriteTransaction transaction(m_impl->db);
        SQLite::Statement update(m_impl->db, "UPDATE categories SET name = ?, description = ? WHERE id = ?");
        update.bind(1, name);
        update.bind(2, description);
        update.bind(3, category_id);
        const bool matched = update.exec() > 0;
        transaction.commit();
        return matched;
    } catch (const std::exception&) {
        return false;
    }
}

bool DocumentDatabase::delete_category(std::int64_t category_id)
{
    database_writable();
    WriteTransaction transaction(m_impl->db);
    SQLite::Statement lookup(m_impl->db, "SELECT name FROM categories WHERE id = ?");
    lookup.bind(1, category_id);
    if (!lookup.executeStep())
        return false;
    const std::string name = lookup.getColumn(0).getString();
    lookup.reset();
    SQLite::Statement count(m_impl->db, "SELECT COUNT(*) FROM documents WHERE category = ?");
    count.bind(1, name);
    count.executeStep();
    if (count.getColumn(0).getInt64() > 0)
        return false;
    count.reset();
    SQLite::Statement del(m_impl->db, "DELETE FROM categories WHERE id = ?");
    del.bind(1, category_id);
    del.exec();
    transaction.commit();
    return true;
}

std::optional<fs::path> DocumentDatabase::file_in_storage(const std::string& file_path)
{
    if (file_path.empty())
        return std::nullopt;
    std::error_code ec;
    const fs::path file = fs::canonical(file_path, ec);
    if (ec || !fs::is_regular_file(file, ec))
        return std::nullopt;
    // Most files lie in the current folder: the record is read only for the others.
    if (store_files::lies_within(file, canonical_folder(m_storage_directory), /*or_same=*/false))
        return file;
    for (const fs::path& folder : storage_folders())
        if (store_files::lies_within(file, folder, /*or_same=*/false))
            return file;
    std::cout << "Refused to open " << file_path << ": the file lies outside the storage folder "
              << m_storage_directory.string() << " and the earlier ones" << std::endl;
    return std::nullopt;
}

std::optional<fs::path> DocumentDatabase::resolve_document_file(const std::string& file_path)
{
    if (file_path.empty())
        return std::nullopt;
    if (auto file = file_in_storage(file_path))
        return file;
    try {
        // Asked of the file itself, not of the current strategy: BLOB rows stay readable after the
        // storage method was switched back to the folder.
        if (!m_impl->db.tableExists("document_blobs"))
            return std::nullopt;
        SQLite::Statement query(m_impl->db, "SELECT data FROM document_blobs WHERE name = ?");
        query.bind(1, file_path);
        if (!query.executeStep())
            return std::nullopt;
        const SQLite::Column data = query.getColumn(0);
        const std::string bytes(static_cast<const char*>(data.getBlob()), static_cast<std::size_t>(data.getBytes()));
        query.reset();
        // One copy per database file and stored name, rewritten at each call (a replaced BLOB must not
        // show its old bytes), so looking at a document again does not leave another file behind.
        // The name keeps the extension, since viewers and printers go by it.
        char key[17];
        std::snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(m_db_file.string() + '\n' + file_path));
        const fs::path copy = private_temp_folder() / ("document-" + std::string(key) +
                                                        store_files::file_extension(file_path));
        store_files::place_private_bytes(copy, bytes);
        return copy;
    } catch (const std::exception& e) {
        std::cout << "Error reading stored document: " << e.what() << std::endl;
        return std::nullopt;
    }
}

std::optional<DocumentRecord> document_record_from_keyed(ordered_json keyed)
{
    if (!keyed.is_object())
        return std::nullopt;
    bool complete = true;
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = keyed.find(key);
        if (it == keyed.end() || !(it->is_string() || it->is_null())) {
            complete = false;
            return std::nullopt;
        }
        if (it->is_null())
            return std::nullopt;
        return std::move(it->get_ref<std::string&>());
    };
    DocumentRecord record;
    const auto id = keyed.find("id");
    if (id == keyed.end() || !id->is_number_integer())
        return std::nullopt;
    record.id = id->get<std::int64_t>();
    record.name = text("name").value_or(std::string());
    record.control_number = text("control_number").value_or(std::string());
    record.category = text("category").value_or(std::string());
    record.date = text("date").value_or(std::string());
    record.file_path = text("file_path").value_or(std::string());
    record.summary = text("summary");
    record.document_type = text("document_type");
    record.created_at = text("created_at").value_or(std::string());
    record.tags = text("tags");
    record.total_amount = text("total_amount");
    record.vendor = text("vendor");
    if (!complete)
        return std::nullopt;
    return record;
}

void copy_seed_database(const fs::path& db_file)
{
    std::error_code ec;
    const fs::path seed = program_folder() / "database" / "documents.db";
    if (fs::exists(db_file, ec) || !fs::is_regular_file(seed, ec))
        return;
    try {
        // Exclusive placement: a store in another process that got there first keeps its file.
        store_files::place_copy(seed, db_file, false);
    } catch (const std::exception&) {
        // Ignored: the engine then creates an empty database.
    }
}

// ---- The mail import's record.

void DocumentDatabase::Impl::create_mail_import_table()
{
    // Made at every opening, so older files get it too; it changes no row of theirs. A failure (the
    // write lock held past the busy timeout) is tried again by the first call that needs the table.
    try {
        db.exec("CREATE TABLE IF NOT EXISTS mail_imports (id INTEGER PRIMARY KEY, mailbox TEXT NOT NULL, "
                "uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL, attachment INTEGER NOT NULL, "
                "message_id TEXT NOT NULL, file_name TEXT NOT NULL, size INTEGER NOT NULL, number INTEGER NOT NULL, "
                "control_number TEXT NOT NULL, imported_at TEXT NOT NULL, "
                "UNIQUE (mailbox, uidvalidity, uid, attachment))");
        db.exec("CREATE INDEX IF NOT EXISTS idx_mail_imports_message_id ON mail_imports (message_id, attachment) "
                "WHERE message_id <> ''");
    } catch (const std::exception& e) {
        std::cout << "Error creating the mail import table: " << e.what() << std::endl;
    }
}

void DocumentDatabase::Impl::require_mail_import_table()
{
    if (!db.tableExists("mail_imports"))
        create_mail_import_table();
    if (!db.tableExists("mail_imports"))
        throw std::runtime_error("the database has no mail import table");
}

namespace {
// The key's fields as the statement's parameters 1 to 7.
void bind_mail_key(SQLite::Statement& statement, const MailAttachmentKey& key)
{
    statement.bind(1, key.mailbox);
    statement.bind(2, key.uidvalidity);
    statement.bind(3, key.uid);
    statement.bind(4, key.attachment);
    statement.bind(5, key.message_id);
    statement.bind(6, key.file_name);
    statement.bind(7, key.size);
}

void insert_mail_record(SQLite::Database& db, const MailAttachmentKey& key, std::int64_t number,
                        const std::string& control_number)
{
    SQLite::Statement insert(db, "INSERT OR IGNORE INTO mail_imports (mailbox, uidvalidity, uid, attachment, "
                                 "message_id, file_name, size, number, control_number, imported_at) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bind_mail_key(insert, key);
    insert.bind(8, number);
    insert.bind(9, control_number);
    insert.bind(10, local_time_text());
    insert.exec();
}
}  // namespace

bool DocumentDatabase::mail_attachment_imported(const MailAttachmentKey& key)
{
    m_impl->require_mail_import_table();
    // Each side of the OR has an index of its own.
    SQLite::Statement query(m_impl->db, "SELECT 1 FROM mail_imports WHERE (mailbox = ?1 AND uidvalidity = ?2 AND "
                                        "uid = ?3 AND attachment = ?4) OR (message_id = ?5 AND message_id <> '' AND "
                                        "attachment = ?4 AND file_name = ?6 AND size = ?7) LIMIT 1");
    bind_mail_key(query, key);
    return query.executeStep();
}

std::optional<std::int64_t> DocumentDatabase::mail_message_number(const std::string& mailbox, std::int64_t uidvalidity,
                                                                  std::int64_t uid)
{
    m_impl->require_mail_import_table();
    SQLite::Statement query(m_impl->db, "SELECT number FROM mail_imports WHERE mailbox = ? AND uidvalidity = ? AND "
                                        "uid = ? ORDER BY attachment LIMIT 1");
    query.bind(1, mailbox);
    query.bind(2, uidvalidity);
    query.bind(3, uid);
    if (!query.executeStep())
        return std::nullopt;
    return query.getColumn(0).getInt64();
}

std::int64_t DocumentDatabase::highest_mail_number(const std::string& prefix)
{
    m_impl->require_mail_import_table();
    std::int64_t highest = m_impl->db.execAndGet("SELECT IFNULL(MAX(number), 0) FROM mail_imports").getInt64();
    // A range of the control number's own index: only the documents of that prefix are read.
    std::string end = prefix;
    if (!end.empty())
        ++end.back();
    SQLite::Statement query(m_impl->db, "SELECT control_number FROM documents WHERE control_number >= ? AND "
                                        "control_number < ?");
    query.bind(1, prefix);
    query.bind(2, end);
    while (query.executeStep()) {
        const std::string rest = query.getColumn(0).getString().substr(prefix.size());
        const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
        // Digits, alone or before a "-"; more digits than any count of messages reaches do not count.
        if (digits == 0 || digits > 18 || (digits < rest.size() && rest[digits] != '-'))
            continue;
        highest = std::max<std::int64_t>(highest, std::stoll(rest.substr(0, digits)));
    }
    return highest;
}

void DocumentDatabase::record_mail_attachment(const MailAttachmentKey& key, std::int64_t number,
                                              const std::string& control_number)
{
    database_writable();
    m_impl->require_mail_import_table();
    insert_mail_record(m_impl->db, key, number, control_number);
}

std::vector<std::int64_t> DocumentDatabase::insert_placed_documents(const std::vector<PlacedDocument>& documents)
{
    database_writable();
    m_impl->require_mail_import_table();
    record_own_storage_folder();
    std::vector<std::int64_t> ids;
    WriteTransaction transaction(m_impl->db);
    DocumentInsert insert(m_impl->db);
    for (const PlacedDocument& document : documents) {
        ids.push_back(insert.run(document.name, document.control_number, document.category, document.date,
                                 document.file_path, {.document_type = document.document_type}, local_time_text()));
        if (document.mail)
            insert_mail_record(m_impl->db, *document.mail, document.mail_number, document.control_number);
    }
    transaction.commit();
    return ids;
}
