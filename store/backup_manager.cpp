#include "store/backup_manager.h"

#include "store/document_db.h"
#include "store/paths.h"
#include "store/settings_file.h"
#include "store/storage_folders.h"
#include "store/store_files.h"
#include "store/zip_archive.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

Q_LOGGING_CATEGORY(backup_log, "backup")

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kStampFormat = "yyyyMMdd_HHmmss";
// What a restore leaves free on the file system it unpacks documents into, for the database and the
// rest of the system.
constexpr std::uint64_t kFreeSpaceReserve = 64ull << 20;

void log_info(const std::string& text)
{
    qCInfo(backup_log).noquote() << QString::fromStdString(text);
}

void log_warning(const std::string& text)
{
    qCWarning(backup_log).noquote() << QString::fromStdString(text);
}

void log_error(const std::string& text)
{
    qCCritical(backup_log).noquote() << QString::fromStdString(text);
}

std::string time_stamp()
{
    return QDateTime::currentDateTime().toString(QLatin1String(kStampFormat)).toStdString();
}

bool is_time_stamp(const std::string& text)
{
    if (text.size() != 15 || text[8] != '_')
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != 8 && (text[i] < '0' || text[i] > '9'))
            return false;
    return true;
}

// The local time a stamp names; none when it names none.
std::optional<QDateTime> stamp_time(const std::string& stamp)
{
    if (!is_time_stamp(stamp))
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(QString::fromStdString(stamp), QLatin1String(kStampFormat));
    return time.isValid() ? std::optional<QDateTime>(time) : std::nullopt;
}

bool starts_with(const std::string& text, const std::string& head)
{
    return text.compare(0, head.size(), head) == 0;
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_descriptor_name(const std::string& name)
{
    return starts_with(name, "backup_info_") && ends_with(name, ".json");
}

// A descriptor marked as the record of a set one of whose copies failed.
bool marked_failed(const ordered_json& descriptor)
{
    const auto it = descriptor.find("failed");
    return it != descriptor.end() && it->is_boolean() && it->get<bool>();
}

std::string mebibytes(std::uint64_t bytes)
{
    return std::to_string((bytes + (1u << 19)) >> 20) + " MiB";
}

// The locations the store would use now, from a fresh read of settings.json.
StoreLocations current_locations()
{
    ordered_json settings = get_settings();
    if (!settings.is_object())
        settings = default_settings();
    return resolve_store_locations(settings);
}

// "images/" and "x/./images" name the same folder as "images"; its own name must be the last component.
fs::path folder_path(const fs::path& folder)
{
    fs::path clean = folder.lexically_normal();
    if (clean.filename().empty() && clean.has_parent_path() && clean != clean.root_path())
        clean = clean.parent_path();
    return clean;
}

// A hidden file name beside `target`, removed again unless released: the copies appear whole or not at all.
class TempName {
public:
    explicit TempName(const fs::path& target)
    {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        // The store's own temporary pattern, which names the writer of a copy a crash leaves behind.
        std::string pattern =
            (folder / (store_files::temporary_name_prefix(target.filename().string()) + "XXXXXX")).string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            throw std::runtime_error("cannot create a temporary file beside " + target.string() + ": " +
                                     std::strerror(errno));
        ::close(fd);
        m_path = pattern;
    }
    ~TempName()
    {
        if (!m_path.empty()) {
            std::error_code ec;
            fs::remove(m_path, ec);
            fs::remove(m_path.string() + "-journal", ec);
        }
    }
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;
    const fs::path& path() const { return m_path; }
    void move_to(const fs::path& target)
    {
        fs::rename(m_path, target);
        m_path.clear();
    }
    // Gives the file the name "{stem}{extension}", or "{stem}-2{extension}" and so on when that is taken
    // (two restores within one second), never replacing a file; the name it got.
    fs::path move_to_free_name(const std::string& stem, const std::string& extension)
    {
        for (int n = 1; n < 1000; ++n) {
            const fs::path target = stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + extension;
            try {
                store_files::place_handed_over(m_path, target, /*replace=*/false, 0600);
                return target;
            } catch (const store_files::FileExists&) {
            }
        }
        throw std::runtime_error("no free name for " + stem + extension);
    }

private:
    fs::path m_path;
};

// Copies the whole database in one step: a step of some pages restarts whenever another process writes
// in between and so never ends under a steady writer, while one step holds the source's read lock
// throughout, and writers wait for it within their busy timeout. Busy at the start is retried.
void online_copy(SQLite::Database& destination, SQLite::Database& source)
{
    SQLite::Backup backup(destination, source);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const int rc = backup.executeStep(-1);
        if (rc == SQLITE_DONE)
            return;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(std::string("the database copy did not finish: ") + sqlite3_errstr(rc));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A consistent copy of the live database `source` in the temporary file, with the source's times.
void copy_database_into(const fs::path& source, const TempName& temp)
{
    {
        SQLite::Database from(source, SQLite::OPEN_READWRITE, kBusyTimeoutMs);
        SQLite::Database to(temp.path(), SQLite::OPEN_READWRITE, kBusyTimeoutMs);
        // A private new file: a rollback journal would only double the writes.
        to.exec("PRAGMA journal_mode=OFF");
        online_copy(to, from);
    }
    // The copy of a file in write-ahead-log mode (the web server's) comes in that mode too; a set is a
    // plain file again, which opens alone, with no log beside it.
    SQLite::Database(temp.path(), SQLite::OPEN_READWRITE, kBusyTimeoutMs).exec("PRAGMA journal_mode=DELETE");
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, temp.path().c_str(), times, 0);
    }
}

// Writes the set's copy into the live database through SQLite, so connections that hold the file open
// (the window's tabs, the web server) see the restored data instead of a file swapped under them.
void restore_database_file(const fs::path& copy, const fs::path& database)
{
    SQLite::Database to(database, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
    // A database in write-ahead-log mode takes only a copy of its own page size: a set from a file of
    // another (an older file, another machine's) is first rewritten to it, in a private copy.
    const auto page_size = [](SQLite::Database& db) { return db.execAndGet("PRAGMA page_size").getInt(); };
    std::optional<TempName> resized;
    if (to.execAndGet("PRAGMA journal_mode").getString() == "wal") {
        SQLite::Database given(copy, SQLite::OPEN_READONLY, kBusyTimeoutMs);
        if (page_size(given) != page_size(to)) {
            resized.emplace(private_temp_folder() / "restore.db");
            store_files::place_copy(copy, resized->path(), /*replace=*/true);
            SQLite::Database rewrite(resized->path(), SQLite::OPEN_READWRITE, kBusyTimeoutMs);
            rewrite.exec("PRAGMA journal_mode=DELETE");
            rewrite.exec("PRAGMA page_size=" + std::to_string(page_size(to)));
            rewrite.exec("VACUUM");
        }
    }
    SQLite::Database from(resized ? resized->path() : copy, SQLite::OPEN_READONLY, kBusyTimeoutMs);
    online_copy(to, from);
}

// A file replaced byte for byte must not keep the old file's write-ahead log beside it: SQLite would
// replay its pages into the new file at the next opening. The log goes with the saved copy, where it
// belongs, and the shared-memory index (rebuilt from the log) is dropped.
void move_write_ahead_log(const fs::path& database, const fs::path& saved)
{
    const fs::path log = database.string() + "-wal";
    std::error_code ec;
    if (fs::exists(log, ec))
        fs::rename(log, saved.string() + "-wal");
    fs::remove(database.string() + "-shm", ec);
}

// Whether SQLite takes `file` for a database at all; a damaged header or a file of another kind it does not.
bool is_database_file(const fs::path& file)
{
    try {
        SQLite::Database db(file, SQLite::OPEN_READONLY, kBusyTimeoutMs);
        db.execAndGet("PRAGMA schema_version");
        return true;
    } catch (const SQLite::Exception& e) {
        if (e.getErrorCode() == SQLITE_NOTADB)
            return false;
        throw;
    }
}

// ---- What a database copy may hold

// One object of a database's schema. A table also has its kind as SQLite tells it ("table", "virtual",
// or "shadow" for the tables a virtual table keeps its data in) and its columns in order, each with its
// kind (0 a stored column, others generated or hidden).
struct SchemaObject {
    std::string type;  // "table", "view", "index" or "trigger"
    std::string name;
    std::string sql;
    std::string kind;
    std::vector<std::pair<std::string, int>> columns;

    bool has_column(const std::pair<std::string, int>& column) const
    {
        return std::find(columns.begin(), columns.end(), column) != columns.end();
    }
};

// The objects in the order they were made, which is an order they can be made in again.
struct Schema {
    std::vector<SchemaObject> objects;

    const SchemaObject* find(const std::string& type, const std::string& name) const
    {
        for (const SchemaObject& object : objects)
            if (object.type == type && object.name == name)
                return &object;
        return nullptr;
    }
};

Schema read_schema(SQLite::Database& db)
{
    Schema schema;
    SQLite::Statement objects(db, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY rowid");
    SQLite::Statement kind(db, "SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?");
    SQLite::Statement columns(db, "SELECT name, hidden FROM pragma_table_xinfo(?)");
    while (objects.executeStep()) {
        SchemaObject object{objects.getColumn(0).getString(), objects.getColumn(1).getString(),
                            objects.getColumn(2).getString(), {}, {}};
        if (starts_with(object.name, "sqlite_"))
            continue;  // the engine's own bookkeeping; the UNIQUE constraints' indexes show in their table's text
        if (object.type == "table" || object.type == "view") {
            kind.bind(1, object.name);
            if (kind.executeStep())
                object.kind = kind.getColumn(0).getString();
            kind.reset();
            // A virtual table's columns are its text's, compared whole; reading them would run its module.
            if (object.kind == "virtual") {
                schema.objects.push_back(std::move(object));
                continue;
            }
            columns.bind(1, object.name);
            while (columns.executeStep())
                object.columns.emplace_back(columns.getColumn(0).getString(), columns.getColumn(1).getInt());
            columns.reset();
        }
        schema.objects.push_back(std::move(object));
    }
    return schema;
}

// Runs of blanks as one, and none beside parentheses and commas: a table made by a statement written
// over several lines reads the same as one written on one.
std::string folded_blanks(const std::string& sql)
{
    std::string folded;
    bool blank = false;
    for (const char c : sql) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        const bool tight = c == '(' || c == ')' || c == ',';
        if (blank && !folded.empty() && !tight && folded.back() != '(' && folded.back() != ',')
            folded += ' ';
        blank = false;
        folded += c;
    }
    return folded;
}

// The text SQLite keeps for the store's table `known` when that table holds `columns` in this order:
// the store's definition of each column, those a migration added standing after the others, before the
// table's constraints, as ALTER TABLE ADD COLUMN writes them. None when the store's own text cannot be
// split into its definitions or a column has none there.
std::optional<std::string> store_table_text(const SchemaObject& known,
                                            const std::vector<std::pair<std::string, int>>& columns)
{
    const std::string& sql = known.sql;
    const std::size_t open = sql.find('(');
    if (open == std::string::npos)
        return std::nullopt;
    std::vector<std::string> parts;
    std::string part;
    std::optional<std::size_t> close;
    int depth = 0;
    char quote = 0;
    for (std::size_t i = open + 1; i < sql.size() && !close; ++i) {
        const char c = sql[i];
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if ((c == ')' || c == ',') && depth == 0) {
            parts.push_back(folded_blanks(part));
            part.clear();
            if (c == ')')
                close = i;
            continue;
        }
        part += c;
    }
    if (!close)
        return std::nullopt;
    // A part that begins with a column's name defines it; the others are the table's constraints.
    auto column_of = [&](const std::string& text) -> std::optional<std::string> {
        for (const auto& [name, hidden] : known.columns)
            if (text.starts_with(name) && (text.size() == name.size() || text[name.size()] == ' '))
                return name;
        return std::nullopt;
    };
    std::vector<std::string> texts;
    for (const auto& [name, hidden] : columns) {
        const auto definition = std::find_if(parts.begin(), parts.end(), [&](const std::string& text) {
            return column_of(text) == name;
        });
        if (definition == parts.end())
            return std::nullopt;
        texts.push_back(*definition);
    }
    for (const std::string& text : parts)
        if (!column_of(text))
            texts.push_back(text);
    std::string joined;
    for (const std::string& text : texts)
        joined += (joined.empty() ? "" : ",") + text;
    return folded_blanks(sql.substr(0, open) + "(" + joined + ")" + sql.substr(*close + 1));
}

// Whether `object` is the store's `known` object as the store makes it, or made it in an older file
// that its migrations bring up to date.
bool is_store_form(const SchemaObject& object, const SchemaObject& known)
{
    if (object.kind != known.kind)
        return false;
    if (object.type != "table" || object.kind == "virtual")
        return object.sql == known.sql;
    const auto text = store_table_text(known, object.columns);
    return text ? *text == folded_blanks(object.sql) : folded_blanks(object.sql) == folded_blanks(known.sql);
}

// The schema of a new database made by `statements` once a store has opened it (and so created and
// migrated what it needs), with the tables of both storage strategies. A private folder, its own
// settings file: nothing of the user's is read or touched but the record of storage folders, which a
// store seeds with its storage folder when there is none. So the private store names the user's own
// folder (the database strategy never creates it), never a temporary one that would then be trusted.
Schema schema_after_store_opens(const std::vector<std::string>& statements)
{
    fs::path storage_directory = appdata_base() / "images";
    try {
        storage_directory = current_locations().storage_directory;
    } catch (const std::exception&) {
        // A settings file the store cannot read: its default folder, which is trusted anyway.
    }
    std::string pattern = (private_temp_folder() / "schema-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("cannot make a temporary folder: ") + std::strerror(errno));
    const fs::path folder = pattern;
    struct Remover {
        fs::path folder;
        ~Remover()
        {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } remover{folder};
    const fs::path database = folder / "store.db";
    {
        // The file exists before the store opens it, so no seed database is copied in.
        SQLite::Database db(database, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        for (const std::string& statement : statements)
            db.exec(statement);
    }
    write_json_file_atomically(folder / "settings.json", {{"storage_method", "database"},
                                                          {"storage_directory", storage_directory.string()},
                                                          {"db_path", database.string()}});
    { DocumentDatabase store(database, folder / "settings.json"); }
    SQLite::Database db(database, SQLite::OPEN_READONLY);
    return read_schema(db);
}

// What the store itself makes in a new file.
const Schema& store_schema()
{
    static const Schema schema = schema_after_store_opens({});
    return schema;
}

std::string with_article(const std::string& noun)
{
    return (noun.find_first_of("aeiou") == 0 ? "an " : "a ") + noun;
}

[[noreturn]] void refuse_copy(const fs::path& copy, const std::string& reason)
{
    throw std::runtime_error("the database copy " + copy.filename().string() + " was refused: " + reason +
                             "; nothing was restored");
}

// Throws, naming the reason, unless `copy` is a sound database of the document store: every table,
// column, view, index and trigger in it one the store makes, in the store's own words (an older file's
// tables as the store's migrations left them), and once the store has opened it, everything a new file
// holds. A copy from elsewhere could bring code that runs at every later write, or a constraint or
// index that refuses every new document.
void check_database_copy(const fs::path& copy)
{
    const auto refuse = [&](const std::string& reason) { refuse_copy(copy, reason); };
    const Schema& store = store_schema();
    Schema found;
    try {
        SQLite::Database db(copy, SQLite::OPEN_READONLY, kBusyTimeoutMs);
        db.exec("PRAGMA trusted_schema = OFF");
        const std::string integrity = db.execAndGet("PRAGMA integrity_check").getString();
        if (integrity != "ok")
            throw std::runtime_error("it is damaged (" + integrity + ")");
        found = read_schema(db);
    } catch (const std::exception& e) {
        refuse(e.what());
    }
    if (!found.find("table", "documents"))
        refuse("it holds no documents table");
    for (const SchemaObject& object : found.objects) {
        const SchemaObject* known = store.find(object.type, object.name);
        if (!known)
            refuse("it holds " + with_article(object.type) + " the store does not make (" + object.name + ")");
        for (const auto& column : object.columns)
            if (!known->has_column(column))
                refuse("its table " + object.name + " has a column the store does not make (" + column.first + ")");
        if (!is_store_form(object, *known))
            refuse("its " + object.type + " " + object.name + " is not the store's own");
    }
    // The store makes a virtual table's shadow tables only together with it; one without them fails at
    // every write of the rows it indexes.
    for (const SchemaObject& shadow : store.objects) {
        if (shadow.kind != "shadow" || found.find(shadow.type, shadow.name))
            continue;
        for (const SchemaObject& owner : found.objects)
            if (owner.kind == "virtual" && shadow.name.starts_with(owner.name + "_"))
                refuse("its virtual table " + owner.name + " lacks its table " + shadow.name);
    }
    // The copy's own statements, all of them the store's, made again in an empty file, which a store
    // then opens: what it cannot add to an older file must be there already.
    std::vector<std::string> statements;
    for (const SchemaObject& object : found.objects)
        if (object.kind != "shadow" && !object.sql.empty())
            statements.push_back(object.sql);
    Schema opened;
    try {
        opened = schema_after_store_opens(statements);
    } catch (const std::exception& e) {
        refuse(std::string("the store cannot open it: ") + e.what());
    }
    for (const SchemaObject& known : store.objects) {
        const SchemaObject* made = opened.find(known.type, known.name);
        if (!made)
            refuse("the store cannot make its " + known.type + " " + known.name + " in it");
        for (const auto& column : known.columns)
            if (!made->has_column(column))
                refuse("its table " + known.name + " lacks the column " + column.first +
                       ", which the store does not add");
    }
}

// ---- Document archives
//
// A set's archive ("docs_backup_{stamp}.zip") holds, while the store keeps files in a folder, that
// folder's whole tree under the folder's own name ("images/..."), as older sets do and older restores
// read. The files that rows name in the other folders the store trusts (the earlier storage folders;
// every folder under the database strategy) follow under "storage_folders/{n}/", each by its path below
// its folder, and the descriptor's "folders" says which prefix is which folder:
// [{"entries": "storage_folders/1/", "folder": "/home/u/.quillbox/scans"}]. The descriptor's
// "incomplete" lists the document files that could not be put into the set (missing, unreadable).

constexpr const char* kFoldersPrefix = "storage_folders";

// Why `file` cannot be read, or none when it can.
std::optional<std::string> unreadable(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string(std::strerror(errno));
    ::close(fd);
    return std::nullopt;
}

// Adds every file below `folder` to `archive`, named by `entry_folder` and the file's path below the
// folder; empty sub-folders leave no trace and links to folders are not followed. What cannot be read
// goes to `cannot_read` and is left out.
void add_tree(ZipWriter& archive, const fs::path& folder, const fs::path& entry_folder,
              const std::function<void(const std::string&)>& cannot_read)
{
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec)
        cannot_read("Document folder cannot be read: " + folder.string() + " (" + ec.message() + ")");
    for (const fs::directory_entry& entry : entries) {
        const fs::path entry_name = entry_folder / entry.path().filename();
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            add_tree(archive, entry.path(), entry_name, cannot_read);
        } else if (entry.is_regular_file(ec)) {
            if (const auto reason = unreadable(entry.path()))
                cannot_read("Document file cannot be read: " + entry.path().string() + " (" + *reason + ")");
            else
                archive.add_file(entry.path(), entry_name.generic_string());
        }
    }
}

// Every file below `folder` under its path relative to the folder's parent, so each entry begins with
// the folder's own name. A safety copy leaves out nothing the restore is about to replace: a file it
// cannot read stops it.
void archive_folder(const fs::path& folder, const fs::path& archive_path)
{
    const fs::path base = folder_path(folder);
    ZipWriter archive(archive_path);
    add_tree(archive, base, base.filename(), [](const std::string& what) {
        throw std::runtime_error("the documents in place cannot be saved first: " + what);
    });
    archive.close();
}

// Every file_path of the documents table of `database`, to `each`; nothing from a file without that
// table or column, which names no files.
void for_each_file_path(const fs::path& database, const std::function<void(const std::string&)>& each)
{
    SQLite::Database db(database, SQLite::OPEN_READONLY, kBusyTimeoutMs);
    SQLite::Statement column(db, "SELECT 1 FROM pragma_table_info('documents') WHERE name = 'file_path'");
    if (!column.executeStep())
        return;
    SQLite::Statement rows(db, "SELECT file_path FROM documents WHERE file_path <> ''");
    while (rows.executeStep())
        if (rows.getColumn(0).isText())
            each(rows.getColumn(0).getString());
}

// An entry name reduced to relative parts: drive, leading separators, "." and ".." dropped.
std::vector<std::string> relative_parts(const std::string& name)
{
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&] {
        if (parts.empty() && part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0])))
            part.erase(0, 2);
        if (!part.empty() && part != "." && part != "..")
            parts.push_back(part);
        part.clear();
    };
    for (const char c : name) {
        if (c == '/' || c == '\\')
            flush();
        else
            part += c;
    }
    flush();
    return parts;
}

// Whether `inner` lies in `outer` (or is it), compared by whole path components; both normalised.
bool lies_within(const fs::path& inner, const fs::path& outer, bool or_same = true)
{
    auto i = inner.begin();
    for (const fs::path& part : outer) {
        if (i == inner.end() || *i != part)
            return false;
        ++i;
    }
    return or_same || i != inner.end();
}

fs::path canonical_or_same(const fs::path& path)
{
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    return folder_path(ec ? fs::absolute(path) : canonical);
}

// Why a restore must not write into `folder`, or none: emptying it or unpacking into it must never
// take the database, the backup sets or a whole home with it.
std::optional<std::string> unsafe_document_folder(const fs::path& folder, const fs::path& db_file,
                                                  const fs::path& backup_dir)
{
    const fs::path documents = canonical_or_same(folder);
    if (documents == canonical_or_same(appdata_base()))
        return "is the data folder";
    if (documents == canonical_or_same(QDir::homePath().toStdString()))
        return "is the home folder";
    if (lies_within(canonical_or_same(db_file), documents))
        return "holds the database file";
    if (lies_within(canonical_or_same(backup_dir), documents))
        return "holds the backups folder";
    return std::nullopt;
}

// What the documents may take on the file system that holds `folder` (or would hold it): its free
// space less the reserve.
std::uint64_t usable_space(fs::path folder)
{
    folder = fs::absolute(folder);
    std::error_code ec;
    while (!fs::exists(folder, ec) && folder.has_parent_path() && folder != folder.parent_path())
        folder = folder.parent_path();
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        throw std::runtime_error("cannot find the free space of " + folder.string() + ": " + std::strerror(errno));
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return free_bytes > kFreeSpaceReserve ? free_bytes - kFreeSpaceReserve : 0;
}

// A folder of a set's "folders" list: the first parts of its entries' names, and why the restore does
// not write into it, when it does not.
struct SetFolder {
    std::vector<std::string> prefix;
    fs::path folder;
    std::optional<std::string> refused;
    std::size_t entries = 0;  // the archive's files under the prefix
};

// The files of a set's archive to unpack into one folder.
struct ExtractionTarget {
    fs::path folder;
    std::vector<std::pair<std::size_t, fs::path>> files;  // entry index, target
    std::uint64_t size = 0;                               // as the archive states it
};

// What to unpack where, found before anything is replaced: the document folder's own entries, and those
// of each folder of the set's list.
struct ExtractionPlan {
    std::unique_ptr<ZipReader> archive;
    ExtractionTarget current;
    std::vector<ExtractionTarget> listed;  // beside the set's folders, in their order
};

// Only plain files under the document folder's own name (when `current` is given) or under a listed
// folder's prefix are taken; each final path is checked again, so no entry name can reach outside its
// folder. Throws when the archive's files fit neither, or would not fit into the free space.
ExtractionPlan plan_extraction(const fs::path& archive_path, const std::optional<fs::path>& current,
                               std::vector<SetFolder>& folders)
{
    ExtractionPlan plan;
    plan.archive = std::make_unique<ZipReader>(archive_path);
    plan.current.folder = current.value_or(fs::path());
    for (const SetFolder& folder : folders)
        plan.listed.push_back({folder.folder, {}, 0});
    const std::string folder_name = plan.current.folder.filename().string();
    bool listed_entries = false;
    const auto take = [](ExtractionTarget& into, std::size_t index, const ZipEntryInfo& entry, fs::path target) {
        if (!lies_within(target, into.folder, /*or_same=*/false))
            return;
        into.files.emplace_back(index, std::move(target));
        into.size += entry.size;
    };
    for (std::size_t i = 0; i < plan.archive->entry_count(); ++i) {
        const ZipEntryInfo entry = plan.archive->entry(i);
        const std::vector<std::string> parts = relative_parts(entry.name);
        if (entry.kind != ZipEntryInfo::Kind::File)
            continue;
        if (current && parts.size() >= 2 && parts.front() == folder_name) {
            fs::path target = current->parent_path();
            for (const std::string& part : parts)
                target /= part;
            take(plan.current, i, entry, std::move(target));
            continue;
        }
        for (std::size_t k = 0; k < folders.size(); ++k) {
            const std::vector<std::string>& prefix = folders[k].prefix;
            if (parts.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin()))
                continue;
            listed_entries = true;
            ++folders[k].entries;
            if (!folders[k].refused) {
                fs::path target = folders[k].folder;
                for (std::size_t p = prefix.size(); p < parts.size(); ++p)
                    target /= parts[p];
                take(plan.listed[k], i, entry, std::move(target));
            }
            break;
        }
    }
    if (current && plan.archive->entry_count() > 0 && plan.current.files.empty() && !listed_entries)
        throw std::runtime_error("no file in " + archive_path.filename().string() + " lies under " + folder_name +
                                 "/; the document folder was left as it is");
    std::vector<const ExtractionTarget*> targets{&plan.current};
    for (const ExtractionTarget& listed : plan.listed)
        targets.push_back(&listed);
    for (const ExtractionTarget* target : targets) {
        if (target->files.empty())
            continue;
        if (const std::uint64_t room = usable_space(target->folder); target->size > room)
            throw std::runtime_error("the documents in " + archive_path.filename().string() + " unpack to " +
                                     mebibytes(target->size) + ", more than the " + mebibytes(room) + " that " +
                                     target->folder.parent_path().string() + " can take while " +
                                     mebibytes(kFreeSpaceReserve) + " stay free; nothing was restored");
    }
    return plan;
}

// The base name of the file a descriptor field names, or none when it names none.
std::optional<std::string> named_file(const ordered_json& descriptor, const char* key)
{
    const auto it = descriptor.find(key);
    if (it == descriptor.end() || !it->is_string())
        return std::nullopt;
    const std::string name = fs::path(it->get<std::string>()).filename().string();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return name;
}

ordered_json read_json_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + file.string());
    return ordered_json::parse(in);
}

}  // namespace

BackupManager::BackupManager(std::optional<fs::path> backup_dir, int retention_days)
    : m_backup_dir(backup_dir ? *backup_dir : program_folder() / "backups"), m_retention_days(retention_days)
{
    fs::create_directories(m_backup_dir);
}

std::optional<fs::path> BackupManager::backup_database()
{
    try {
        const fs::path database = current_locations().db_file;
        if (!fs::exists(database)) {
            log_warning("Database file not found: " + database.string());
            return std::nullopt;
        }
        const fs::path target = m_backup_dir / ("db_backup_" + time_stamp() + ".db");
        TempName temp(target);
        copy_database_into(database, temp);
        temp.move_to(target);
        log_info("Database backup created: " + target.string());
        return target;
    } catch (const std::exception& e) {
        m_copy_failures.push_back(std::string("Database backup failed: ") + e.what());
        log_error(m_copy_failures.back());
        return std::nullopt;
    }
}

std::optional<fs::path> BackupManager::backup_documents()
{
    std::error_code ec;
    const fs::path database = current_locations().db_file;
    return archive_documents(fs::exists(database, ec) ? std::optional<fs::path>(database) : std::nullopt);
}

std::optional<fs::path> BackupManager::archive_documents(const std::optional<fs::path>& rows_from)
{
    m_archived_folders.clear();
    m_missing_documents.clear();
    const auto missing = [this](const std::string& what) {
        m_missing_documents.push_back(what);
        log_warning(what);
    };
    try {
        const StoreLocations locations = current_locations();
        const bool whole_folder = locations.method == StorageMethod::folder;
        const fs::path folder = folder_path(locations.storage_directory);
        const fs::path target = m_backup_dir / ("docs_backup_" + time_stamp() + ".zip");
        ZipWriter archive(target);  // written only by close()
        bool made = false;
        std::error_code ec;
        if (whole_folder && fs::exists(folder, ec)) {
            add_tree(archive, folder, folder.filename(), missing);
            made = true;
        } else if (whole_folder) {
            log_warning("Document directory not found: " + folder.string());
        }

        // The files that rows name elsewhere, each in the trusted folder that holds it; a row naming
        // any other place is outside input (a restored or edited database), and nothing is read there.
        const std::vector<fs::path> trusted = trusted_storage_folders(folder);
        const fs::path own = canonical_folder(folder);
        const std::string root =
            folder.filename() == kFoldersPrefix ? std::string(kFoldersPrefix) + "_" : std::string(kFoldersPrefix);
        std::map<fs::path, std::string> prefixes;
        std::set<std::string> entries;
        std::size_t outside = 0;
        const auto take = [&](const std::string& text) {
            const fs::path named(text);
            if (!named.has_parent_path())
                return;  // a document kept in the database
            std::error_code error;
            const fs::path file = fs::weakly_canonical(fs::absolute(named), error);
            const auto holder = std::find_if(trusted.begin(), trusted.end(), [&](const fs::path& trusted_folder) {
                return !error && store_files::lies_within(file, trusted_folder, /*or_same=*/false);
            });
            if (holder == trusted.end()) {
                ++outside;
                return;
            }
            if (!fs::is_regular_file(file, error))
                return missing("Document file not found: " + text);
            if (whole_folder && *holder == own)
                return;  // in the folder's tree, which is read whole
            if (const auto reason = unreadable(file))
                return missing("Document file cannot be read: " + text + " (" + *reason + ")");
            auto [prefix, added] = prefixes.try_emplace(*holder);
            if (added) {
                prefix->second = root + "/" + std::to_string(prefixes.size()) + "/";
                m_archived_folders.push_back({prefix->second, *holder});
            }
            const std::string entry = prefix->second + file.lexically_relative(*holder).generic_string();
            if (entries.insert(entry).second)
                archive.add_file(file, entry);
        };
        if (rows_from) {
            try {
                for_each_file_path(*rows_from, take);
            } catch (const SQLite::Exception& e) {
                missing(std::string("The documents' files cannot be listed from the database: ") + e.what());
            }
        }
        if (outside > 0)
            log_warning(std::to_string(outside) +
                        " documents name files outside the storage folders; those files are not in the set");
        if (!made && entries.empty()) {
            if (!whole_folder)
                log_info("Using database storage; no separate document files to backup");
            return std::nullopt;
        }
        archive.close();
        log_info("Documents backup created: " + target.string());
        return target;
    } catch (const std::exception& e) {
        m_archived_folders.clear();
        m_copy_failures.push_back(std::string("Documents backup failed: ") + e.what());
        log_error(m_copy_failures.back());
        return std::nullopt;
    }
}

ordered_json BackupManager::create_full_backup()
{
    m_copy_failures.clear();
    const auto database = backup_database();
    // The files the set's own copy names; without a copy, those the live database names.
    const auto documents = database ? archive_documents(database) : backup_documents();
    const std::string stamp = time_stamp();
    ordered_json descriptor;
    descriptor["timestamp"] = stamp;
    descriptor["database"] = database ? ordered_json(database->filename().string()) : ordered_json(nullptr);
    descriptor["documents"] = documents ? ordered_json(documents->filename().string()) : ordered_json(nullptr);
    if (documents && !m_archived_folders.empty()) {
        ordered_json& folders = descriptor["folders"] = ordered_json::array();
        for (const auto& [entries, folder] : m_archived_folders)
            folders.push_back({{"entries", entries}, {"folder", folder.string()}});
    }
    if (!m_missing_documents.empty())
        descriptor["incomplete"] = m_missing_documents;
    // The set keeps what could be copied, marked so that no restore takes it for a whole set.
    if (!m_copy_failures.empty())
        descriptor["failed"] = true;
    try {
        write_json_file_atomically(m_backup_dir / ("backup_info_" + stamp + ".json"), descriptor, 4);
    } catch (const std::exception&) {
        // Copies that no descriptor names belong to no set.
        std::error_code ec;
        for (const auto& copy : {database, documents})
            if (copy)
                fs::remove(*copy, ec);
        throw;
    }
    if (!m_copy_failures.empty())
        log_error("Backup " + stamp + " is incomplete; it will not be restored");
    else if (!m_missing_documents.empty())
        log_error("Backup " + stamp + " is incomplete: " + std::to_string(m_missing_documents.size()) +
                  " of the documents' files or folders are not in it");
    else
        log_info("Full backup completed at " + stamp);
    return descriptor;
}

int BackupManager::cleanup_old_backups()
{
    int removed = 0;
    try {
        // A file of a set is as old as its set, whatever times the copy kept from its source.
        struct Set {
            QDateTime made;
            bool failed = false;
            std::vector<fs::path> files;
        };
        std::vector<Set> sets;
        std::vector<fs::directory_entry> files;
        for (const auto& entry : fs::directory_iterator(m_backup_dir))
            if (entry.is_regular_file())
                files.push_back(entry);
        for (const auto& entry : files) {
            const std::string name = entry.path().filename().string();
            if (!is_descriptor_name(name))
                continue;
            ordered_json descriptor;
            try {
                descriptor = read_json_file(entry.path());
            } catch (const std::exception&) {
                continue;  // names nothing: an ordinary file
            }
            if (!descriptor.is_object())
                continue;
            const auto stamp = descriptor.find("timestamp");
            std::optional<QDateTime> made = stamp != descriptor.end() && stamp->is_string()
                                                ? stamp_time(stamp->get<std::string>())
                                                : std::nullopt;
            if (!made)
                made = stamp_time(name.substr(12, name.size() - 12 - 5));
            if (!made)
                continue;
            Set set{*made, marked_failed(descriptor), {entry.path()}};
            for (const char* key : {"database", "documents"})
                if (const auto file = named_file(descriptor, key))
                    set.files.push_back(m_backup_dir / *file);
            sets.push_back(std::move(set));
        }
        // The newest set that can be restored stays, however old: without it there is nothing to restore.
        const Set* newest = nullptr;
        for (const Set& set : sets)
            if (!set.failed && (!newest || set.made > newest->made))
                newest = &set;
        const QDateTime cutoff = QDateTime::currentDateTime().addDays(-m_retention_days);
        std::set<fs::path> kept;
        std::set<fs::path> old;
        for (const Set& set : sets)
            for (const fs::path& file : set.files)
                (set.made < cutoff && &set != newest ? old : kept).insert(file);
        // Files that no set names go by their own modification time.
        const auto file_cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24) * m_retention_days;
        for (const auto& entry : files)
            if (!kept.contains(entry.path()) && !old.contains(entry.path()) && entry.last_write_time() < file_cutoff)
                old.insert(entry.path());
        for (const fs::path& file : old) {
            if (kept.contains(file) || !fs::remove(file))
                continue;
            ++removed;
        }
        if (removed > 0)
            log_info("Removed " + std::to_string(removed) + " old backup files");
        return removed;
    } catch (const std::exception& e) {
        log_error(std::string("Error cleaning up old backups: ") + e.what());
        return 0;
    }
}

std::vector<ordered_json> BackupManager::list_available_backups()
{
    try {
        std::vector<ordered_json> records;
        for (const auto& entry : fs::directory_iterator(m_backup_dir)) {
            const std::string name = entry.path().filename().string();
            if (!is_descriptor_name(name))
                continue;
            try {
                ordered_json record = read_json_file(entry.path());
                if (!record.is_object())
                    throw std::runtime_error("the file does not hold a JSON object");
                if (marked_failed(record)) {
                    log_info("Backup " + name + " is left out: a copy of it failed when it was made");
                    continue;
                }
                const QDateTime modified = QFileInfo(QString::fromStdString(entry.path().string())).lastModified();
                record["backup_date"] = modified.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
                for (const auto& [key, flag] : {std::pair{"database", "database_exists"},
                                                std::pair{"documents", "documents_exist"}}) {
                    const auto file = named_file(record, key);
                    std::error_code ec;
                    record[flag] = file && fs::is_regular_file(m_backup_dir / *file, ec);
                }
                records.push_back(std::move(record));
            } catch (const std::exception& e) {
                log_error("Error reading backup info " + name + ": " + e.what());
            }
        }
        for (const ordered_json& record : records)
            if (!record.contains("timestamp") || !record["timestamp"].is_string())
                throw std::runtime_error("a backup record has no timestamp text");
        std::stable_sort(records.begin(), records.end(), [](const ordered_json& a, const ordered_json& b) {
            return a["timestamp"].get_ref<const std::string&>() > b["timestamp"].get_ref<const std::string&>();
        });
        return records;
    } catch (const std::exception& e) {
        log_error(std::string("Error listing backups: ") + e.what());
        return {};
    }
}

namespace {

// A restore checked as far as it can be before anything is replaced, and what it is to replace.
struct RestorePlan {
    std::optional<ResultPair> refusal;  // the restore's result when it must stop before it begins
    std::string logged;                 // the reason of the refusal, as the log gives it
    StoreLocations locations;
    std::optional<fs::path> database_copy;  // the set's copy, checked
    bool restore_current = false;           // the document folder's own entries, into the folder
    fs::path folder;
    std::vector<SetFolder> listed;  // the set's other folders
    std::optional<fs::path> archive_path;
    std::optional<ExtractionPlan> extraction;  // none when the archive is missing
};

RestorePlan refused_restore(std::string message, std::string logged = {})
{
    RestorePlan plan;
    plan.logged = logged.empty() ? message : std::move(logged);
    plan.refusal = ResultPair{false, std::move(message)};
    return plan;
}

// The set's other folders: only those the store trusts now are written into. A set is outside input,
// and its descriptor could name any folder.
std::vector<SetFolder> listed_folders(const ordered_json& descriptor, const StoreLocations& locations,
                                      const fs::path& backup_dir)
{
    std::vector<SetFolder> folders;
    const auto list = descriptor.find("folders");
    if (list == descriptor.end() || !list->is_array())
        return folders;
    const std::vector<fs::path> trusted = trusted_storage_folders(locations.storage_directory);
    for (const ordered_json& item : *list) {
        const auto text = [&](const char* key) {
            const auto it = item.is_object() ? item.find(key) : item.end();
            return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        SetFolder folder{relative_parts(text("entries")), fs::path(text("folder")), {}, 0};
        if (folder.prefix.empty() || folder.folder.empty())
            continue;
        const fs::path canonical = folder.folder.is_absolute() ? canonical_folder(folder.folder) : fs::path();
        if (canonical.empty() || std::find(trusted.begin(), trusted.end(), canonical) == trusted.end())
            folder.refused = "is not a folder the store uses";
        else
            folder.refused = unsafe_document_folder(canonical, locations.db_file, backup_dir);
        if (!canonical.empty())
            folder.folder = canonical;
        folders.push_back(std::move(folder));
    }
    return folders;
}

RestorePlan plan_restore(const fs::path& backup_dir, const std::string& timestamp)
{
    // Only a real time stamp names a descriptor: any other text could lead the path out of the folder.
    const fs::path info_file = backup_dir / ("backup_info_" + timestamp + ".json");
    std::error_code ec;
    if (!is_time_stamp(timestamp))
        return refused_restore("Backup information file not found",
                               "Backup information file not found: no set has a time stamp of that form");
    if (!fs::is_regular_file(info_file, ec))
        return refused_restore("Backup information file not found",
                               "Backup information file not found: " + info_file.string());
    try {
        const ordered_json descriptor = read_json_file(info_file);
        if (!descriptor.is_object())
            throw std::runtime_error(info_file.filename().string() + " does not hold a JSON object");
        if (marked_failed(descriptor))
            return refused_restore(
                "This backup set is incomplete (a copy failed when it was made) and is not restored");
        RestorePlan plan;
        plan.locations = current_locations();
        const auto database_copy = named_file(descriptor, "database");
        const auto documents_archive = named_file(descriptor, "documents");
        plan.folder = folder_path(plan.locations.storage_directory);
        if (documents_archive) {
            plan.restore_current = plan.locations.method == StorageMethod::folder;
            plan.listed = listed_folders(descriptor, plan.locations, backup_dir);
        }
        if (plan.restore_current)
            if (const auto unsafe = unsafe_document_folder(plan.folder, plan.locations.db_file, backup_dir))
                throw std::runtime_error("the document folder " + plan.folder.string() + " " + *unsafe +
                                         "; it will not be emptied");

        if (database_copy) {
            plan.database_copy = backup_dir / *database_copy;
            if (!fs::is_regular_file(*plan.database_copy))
                return refused_restore("Database backup file not found");
            check_database_copy(*plan.database_copy);
        }
        if (plan.restore_current || !plan.listed.empty()) {
            plan.archive_path = backup_dir / *documents_archive;
            if (fs::is_regular_file(*plan.archive_path))
                plan.extraction = plan_extraction(
                    *plan.archive_path, plan.restore_current ? std::optional<fs::path>(plan.folder) : std::nullopt,
                    plan.listed);
        }
        return plan;
    } catch (const std::exception& e) {
        return refused_restore(std::string("Error restoring backup: ") + e.what());
    }
}

}  // namespace

std::optional<std::string> BackupManager::check_backup(const std::string& timestamp)
{
    RestorePlan plan = plan_restore(m_backup_dir, timestamp);
    if (plan.refusal)
        return std::move(plan.refusal->message);
    return std::nullopt;
}

BackupManager::RestoreChoice BackupManager::newest_restorable_backup()
{
    RestoreChoice choice;
    for (ordered_json& set : list_available_backups()) {
        if (auto reason = check_backup(set["timestamp"].get<std::string>())) {
            log_warning("Backup " + set["timestamp"].get<std::string>() + " cannot be restored: " + *reason);
            choice.refused.emplace_back(std::move(set), std::move(*reason));
            continue;
        }
        choice.set = std::move(set);
        break;
    }
    return choice;
}

ResultPair BackupManager::restore_backup(const std::string& timestamp)
{
    m_restore_touched_database = false;
    m_restore_skipped.clear();
    // Whatever can be checked is checked before anything is replaced.
    RestorePlan plan = plan_restore(m_backup_dir, timestamp);
    if (plan.refusal) {
        log_error(plan.logged);
        return *plan.refusal;
    }
    try {
        std::vector<std::string> notes;
        if (plan.database_copy) {
            const fs::path& database = plan.locations.db_file;
            if (database.has_parent_path())
                fs::create_directories(database.parent_path());
            // A file SQLite cannot read (the usual reason to restore) has no connection to keep: it is
            // saved and replaced byte for byte.
            const bool live = fs::exists(database);
            const bool readable = !live || is_database_file(database);
            if (live) {
                TempName temp(database);
                if (readable)
                    copy_database_into(database, temp);
                else
                    store_files::place_copy(database, temp.path(), /*replace=*/true);
                const fs::path safety = temp.move_to_free_name(database.string() + "." + time_stamp(), ".bak");
                if (!readable)
                    move_write_ahead_log(database, safety);
                notes.push_back("Current database backed up as " + safety.filename().string());
            }
            m_restore_touched_database = true;
            if (readable)
                restore_database_file(*plan.database_copy, database);
            else
                store_files::place_copy(*plan.database_copy, database, /*replace=*/true);
            notes.push_back("Database restored successfully");
        }

        if (plan.archive_path) {
            if (!plan.extraction)
                return {false, "Documents backup file not found"};
            const ExtractionPlan& extraction = *plan.extraction;
            // The archive of what a folder holds now, beside it, before anything in it is replaced.
            const auto save_folder = [](const fs::path& folder) -> std::optional<std::string> {
                if (!fs::exists(folder) || fs::is_empty(folder))
                    return std::nullopt;
                TempName temp(folder);
                archive_folder(folder, temp.path());
                return temp.move_to_free_name(folder.string() + "." + time_stamp(), ".zip").filename().string();
            };
            // An archive may state smaller sizes than its entries unpack to: the bytes are counted too.
            // A folder kept in place may hold links: a file whose way leads out of it is not written.
            const auto unpack = [&](const ExtractionTarget& target) {
                const std::uint64_t room = usable_space(target.folder);
                std::uint64_t left = room;
                const fs::path inside = canonical_folder(target.folder);
                for (const auto& [index, file] : target.files) {
                    fs::path existing = file.parent_path();
                    while (!fs::exists(existing) && existing.has_parent_path() && existing != inside)
                        existing = existing.parent_path();
                    if (!lies_within(canonical_folder(existing), inside)) {
                        m_restore_skipped.push_back("Not restored: " + file.string() + ", which a link leads out of " +
                                                    target.folder.string());
                        continue;
                    }
                    fs::create_directories(file.parent_path());
                    try {
                        left -= extraction.archive->extract(index, file, left);
                    } catch (const ZipSizeExceeded&) {
                        throw std::runtime_error("the documents in " + plan.archive_path->filename().string() +
                                                 " unpack to more than the " + mebibytes(room) + " that " +
                                                 target.folder.parent_path().string() + " can take while " +
                                                 mebibytes(kFreeSpaceReserve) + " stay free; unpacking was stopped");
                    }
                }
            };
            // A set whose archive holds only other folders' files leaves the document folder as it is.
            if (plan.restore_current &&
                (!extraction.current.files.empty() || extraction.archive->entry_count() == 0)) {
                const fs::path& folder = plan.folder;
                if (const auto saved = save_folder(folder))
                    notes.push_back("Current documents backed up as " + *saved);
                if (fs::exists(folder)) {
                    for (const auto& entry : fs::directory_iterator(folder))
                        fs::remove_all(entry.path());
                } else {
                    fs::create_directories(folder);
                }
                unpack(extraction.current);
                notes.push_back("Documents restored successfully");
            }
            // Into the other folders, files are put back beside what they hold now.
            for (std::size_t k = 0; k < plan.listed.size(); ++k) {
                const SetFolder& listed = plan.listed[k];
                const ExtractionTarget& target = extraction.listed[k];
                if (listed.refused) {
                    if (listed.entries > 0)
                        m_restore_skipped.push_back("Not restored: " + std::to_string(listed.entries) +
                                                    (listed.entries == 1 ? " file of " : " files of ") +
                                                    listed.folder.string() + ", which " + *listed.refused);
                    continue;
                }
                if (target.files.empty())
                    continue;
                if (const auto saved = save_folder(listed.folder))
                    notes.push_back("Current documents of " + listed.folder.string() + " backed up as " + *saved);
                unpack(target);
                notes.push_back("Documents restored into " + listed.folder.string());
            }
            for (const std::string& skipped : m_restore_skipped)
                log_warning(skipped);
        }

        const bool restored = !notes.empty();
        if (!restored)
            notes.push_back("No backup files were restored");
        for (const std::string& skipped : m_restore_skipped)
            notes.push_back(skipped);
        std::string text;
        for (const std::string& note : notes)
            text += (text.empty() ? "" : "\n") + note;
        if (restored)
            log_info("Backup " + timestamp + " restored");
        return {restored, text};
    } catch (const std::exception& e) {
        log_error(std::string("Error restoring backup: ") + e.what());
        return {false, std::string("Error restoring backup: ") + e.what()};
    }
}

int run_scheduled_backup(std::optional<fs::path> backup_dir, int retention_days, std::ostream& out, std::ostream& err)
{
    out << "Starting backup at "
        << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString() << std::endl;
    try {
        BackupManager manager(std::move(backup_dir), retention_days);
        const ordered_json descriptor = manager.create_full_backup();
        manager.cleanup_old_backups();
        if (manager.last_copy_failed()) {
            for (const std::string& failure : manager.last_copy_failures())
                err << "Backup failed: " << failure << std::endl;
            return 1;
        }
        if (!manager.last_missing_documents().empty()) {
            for (const std::string& missing : manager.last_missing_documents())
                err << "Backup incomplete: " << missing << std::endl;
            return 1;
        }
        out << "Backup completed: " << descriptor.dump() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        err << "Backup failed: " << e.what() << std::endl;
        return 1;
    }
}
