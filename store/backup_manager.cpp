#include "store/backup_manager.h"

#include "store/document_db.h"
#include "store/paths.h"
#include "store/settings_file.h"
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
// settings file: nothing of the user's is read or touched.
Schema schema_after_store_opens(const std::vector<std::string>& statements)
{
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
                                                          {"storage_directory", (folder / "files").string()},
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

// Every file below `folder` under its path relative to the folder's parent, so each entry begins with
// the folder's own name; empty sub-folders leave no trace.
void archive_folder(const fs::path& folder, const fs::path& archive_path)
{
    const fs::path base = folder_path(folder);
    const fs::path name = base.filename();
    ZipWriter archive(archive_path);
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        if (!entry.is_regular_file())
            continue;
        archive.add_file(entry.path(), (name / entry.path().lexically_relative(base)).generic_string());
    }
    archive.close();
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

// Emptying the document folder must never take the database, the backup sets or a whole home with it.
void refuse_unsafe_document_folder(const fs::path& folder, const fs::path& db_file, const fs::path& backup_dir)
{
    const fs::path documents = canonical_or_same(folder);
    const std::string shown = folder.string();
    if (documents == canonical_or_same(appdata_base()))
        throw std::runtime_error("the document folder " + shown + " is the data folder; it will not be emptied");
    if (documents == canonical_or_same(QDir::homePath().toStdString()))
        throw std::runtime_error("the document folder " + shown + " is the home folder; it will not be emptied");
    if (lies_within(canonical_or_same(db_file), documents))
        throw std::runtime_error("the document folder " + shown + " holds the database file; it will not be emptied");
    if (lies_within(canonical_or_same(backup_dir), documents))
        throw std::runtime_error("the document folder " + shown + " holds the backups folder; it will not be emptied");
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

// The files of a set's archive to unpack into the document folder, found before anything is replaced.
struct ExtractionPlan {
    std::unique_ptr<ZipReader> archive;
    std::vector<std::pair<std::size_t, fs::path>> files;  // entry index, target
    std::uint64_t size = 0;                               // as the archive states it
};

// Only plain files under the document folder's own name are taken; the final path is checked again, so
// no entry name can reach outside the folder. Throws when nothing would be restored, or when the files
// would not fit into the free space.
ExtractionPlan plan_extraction(const fs::path& archive_path, const fs::path& folder)
{
    ExtractionPlan plan;
    plan.archive = std::make_unique<ZipReader>(archive_path);
    const std::string folder_name = folder.filename().string();
    for (std::size_t i = 0; i < plan.archive->entry_count(); ++i) {
        const ZipEntryInfo entry = plan.archive->entry(i);
        const std::vector<std::string> parts = relative_parts(entry.name);
        if (entry.kind != ZipEntryInfo::Kind::File || parts.size() < 2 || parts.front() != folder_name)
            continue;
        fs::path target = folder.parent_path();
        for (const std::string& part : parts)
            target /= part;
        if (!lies_within(target, folder, /*or_same=*/false))
            continue;
        plan.files.emplace_back(i, target);
        plan.size += entry.size;
    }
    if (plan.archive->entry_count() > 0 && plan.files.empty())
        throw std::runtime_error("no file in " + archive_path.filename().string() + " lies under " + folder_name +
                                 "/; the document folder was left as it is");
    if (const std::uint64_t room = usable_space(folder); plan.size > room)
        throw std::runtime_error("the documents in " + archive_path.filename().string() + " unpack to " +
                                 mebibytes(plan.size) + ", more than the " + mebibytes(room) + " that " +
                                 folder.parent_path().string() + " can take while " + mebibytes(kFreeSpaceReserve) +
                                 " stay free; nothing was restored");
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
    try {
        const StoreLocations locations = current_locations();
        if (locations.method == StorageMethod::database) {
            log_info("Using database storage; no separate document files to backup");
            return std::nullopt;
        }
        const fs::path folder = locations.storage_directory;
        if (!fs::exists(folder)) {
            log_warning("Document directory not found: " + folder.string());
            return std::nullopt;
        }
        const fs::path target = m_backup_dir / ("docs_backup_" + time_stamp() + ".zip");
        archive_folder(folder, target);
        log_info("Documents backup created: " + target.string());
        return target;
    } catch (const std::exception& e) {
        m_copy_failures.push_back(std::string("Documents backup failed: ") + e.what());
        log_error(m_copy_failures.back());
        return std::nullopt;
    }
}

ordered_json BackupManager::create_full_backup()
{
    m_copy_failures.clear();
    const auto database = backup_database();
    const auto documents = backup_documents();
    const std::string stamp = time_stamp();
    ordered_json descriptor;
    descriptor["timestamp"] = stamp;
    descriptor["database"] = database ? ordered_json(database->filename().string()) : ordered_json(nullptr);
    descriptor["documents"] = documents ? ordered_json(documents->filename().string()) : ordered_json(nullptr);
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
    if (m_copy_failures.empty())
        log_info("Full backup completed at " + stamp);
    else
        log_error("Backup " + stamp + " is incomplete; it will not be restored");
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
    bool restore_documents = false;
    fs::path folder;
    fs::path archive_path;
    std::optional<ExtractionPlan> extraction;  // none when the archive is missing
};

RestorePlan refused_restore(std::string message, std::string logged = {})
{
    RestorePlan plan;
    plan.logged = logged.empty() ? message : std::move(logged);
    plan.refusal = ResultPair{false, std::move(message)};
    return plan;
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
        plan.restore_documents = documents_archive && plan.locations.method == StorageMethod::folder;
        plan.folder = folder_path(plan.locations.storage_directory);
        if (plan.restore_documents)
            refuse_unsafe_document_folder(plan.folder, plan.locations.db_file, backup_dir);

        if (database_copy) {
            plan.database_copy = backup_dir / *database_copy;
            if (!fs::is_regular_file(*plan.database_copy))
                return refused_restore("Database backup file not found");
            check_database_copy(*plan.database_copy);
        }
        if (plan.restore_documents) {
            plan.archive_path = backup_dir / *documents_archive;
            if (fs::is_regular_file(plan.archive_path))
                plan.extraction = plan_extraction(plan.archive_path, plan.folder);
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

        if (plan.restore_documents) {
            if (!plan.extraction)
                return {false, "Documents backup file not found"};
            const fs::path& folder = plan.folder;
            if (fs::exists(folder) && !fs::is_empty(folder)) {
                TempName temp(folder);
                archive_folder(folder, temp.path());
                const fs::path safety = temp.move_to_free_name(folder.string() + "." + time_stamp(), ".zip");
                notes.push_back("Current documents backed up as " + safety.filename().string());
            }
            if (fs::exists(folder)) {
                for (const auto& entry : fs::directory_iterator(folder))
                    fs::remove_all(entry.path());
            } else {
                fs::create_directories(folder);
            }
            // An archive may state smaller sizes than its entries unpack to: the bytes are counted too.
            const std::uint64_t room = usable_space(folder);
            std::uint64_t left = room;
            for (const auto& [index, target] : plan.extraction->files) {
                fs::create_directories(target.parent_path());
                try {
                    left -= plan.extraction->archive->extract(index, target, left);
                } catch (const ZipSizeExceeded&) {
                    throw std::runtime_error("the documents in " + plan.archive_path.filename().string() +
                                             " unpack to more than the " + mebibytes(room) + " that " +
                                             folder.parent_path().string() + " can take while " +
                                             mebibytes(kFreeSpaceReserve) + " stay free; unpacking was stopped");
                }
            }
            notes.push_back("Documents restored successfully");
        }

        if (notes.empty())
            return {false, "No backup files were restored"};
        std::string text;
        for (const std::string& note : notes)
            text += (text.empty() ? "" : "\n") + note;
        log_info("Backup " + timestamp + " restored");
        return {true, text};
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
        out << "Backup completed: " << descriptor.dump() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        err << "Backup failed: " << e.what() << std::endl;
        return 1;
    }
}
