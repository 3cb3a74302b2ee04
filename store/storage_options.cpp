/*
 * Implements the two document storage strategies and the factory that picks one from a setting.
 * FilesystemStorage writes each document as a file, named after the last part of the given name,
 * inside its base folder through store_files; DatabaseStorage keeps each as a row of
 * document_blobs in its own SQLite file, filled chunk by chunk through SQLite's incremental BLOB
 * I/O. Both accept the same DocumentContent variant (an image, a stream, a handed-over file or a
 * path), return a reference that their own read, retrieve and delete calls take, and decode images
 * with Qt from the stored bytes.
 */
#include "store/storage_options.h"

#include "store/store_files.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>
#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A connection waits up to 5 seconds for another connection's lock before an operation fails with
// a busy error.
constexpr int kBusyTimeoutMs = 5000;

std::string read_stream(std::istream& in)
{
    // Reads from the current position to the end; reaching the end sets eof and fail, so only
    // bad() counts as an error.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("cannot read the document stream");
    return bytes;
}

std::string encode_image(const QImage& image, const QByteArray& format)
{
    if (image.isNull())
        throw std::runtime_error("the image is empty");
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // save() returns false when the format has no writer or encoding fails; the message names the
    // format.
    if (!image.save(&buffer, format.constData()))
        throw std::runtime_error("cannot encode the image as " + format.toStdString());
    return bytes.toStdString();
}

// The image format an extension names, or a failure when the image library cannot write it.
QByteArray writable_format(const fs::path& file)
{
    // Example: "Scan.JPG" gives "jpg", which is checked against the formats Qt can write; a name
    // without an extension gives an empty format and fails.
    std::string ext = file.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    const QByteArray format = QByteArray::fromStdString(ext);
    if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format))
        throw std::runtime_error("no image format for the file name " + file.filename().string());
    return format;
}

std::optional<QImage> decode_image(const std::string& bytes)
{
    QImage image;
    // The format is guessed from the bytes themselves, so the stored name's extension plays no
    // part.
    if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size())))
        return std::nullopt;
    return image;
}

}  // namespace

// ---- folder strategy ----

FilesystemStorage::FilesystemStorage(fs::path base_directory) : m_base_directory(std::move(base_directory))
{
    // Throws when the folder cannot be made, so a strategy is never constructed without its
    // folder.
    fs::create_directories(m_base_directory);
}

namespace {
std::istream& stream_of(std::istream* stream)
{
    if (!stream)
        throw std::runtime_error("no document stream");
    return *stream;
}

// Up to `size` bytes of the stream; 0 at its end.
std::size_t read_some(std::istream& in, char* buffer, std::size_t size)
{
    // A short read at the end sets eof and fail but still returns the bytes read; the next call
    // then returns 0, which ends the copy.
    in.read(buffer, static_cast<std::streamsize>(size));
    if (in.bad())
        throw std::runtime_error("cannot read the document stream");
    return static_cast<std::size_t>(in.gcount());
}

std::string save_into_folder(const fs::path& base, const DocumentContent& content, const std::string& file_name,
                             bool replace)
{
    // Only the last element of file_name is kept, so "sub/b.png" or "a/../b.png" lands directly in
    // the base folder as "b.png".
    const fs::path target = base / fs::path(file_name).filename();
    if (const auto* image = std::get_if<QImage>(&content)) {
        store_files::place_bytes(target, encode_image(*image, writable_format(target)), replace);
    } else if (const auto* stream = std::get_if<std::istream*>(&content)) {
        std::istream& in = stream_of(*stream);
        store_files::place_stream(
            target, [&](char* buffer, std::size_t size) { return read_some(in, buffer, size); }, replace);
    } else if (const auto* handed = std::get_if<HandedOverFile>(&content)) {
        store_files::place_handed_over(handed->file, target, replace);
    } else {
        store_files::place_copy(std::get<fs::path>(content), target, replace);
    }
    return target.string();
}
}  // namespace

std::string FilesystemStorage::save_document(const DocumentContent& image_data, const std::string& file_name)
{
    // true lets an existing file of that name be replaced; save_new_document passes false.
    return save_into_folder(m_base_directory, image_data, file_name, true);
}

std::string FilesystemStorage::save_new_document(const DocumentContent& image_data, const std::string& file_name)
{
    return save_into_folder(m_base_directory, image_data, file_name, false);
}

std::optional<QImage> FilesystemStorage::retrieve_document(const std::string& storage_reference)
{
    const auto bytes = read_bytes(storage_reference);
    return bytes ? decode_image(*bytes) : std::nullopt;
}

bool FilesystemStorage::delete_document(const std::string& storage_reference)
{
    std::error_code ec;
    // Only a regular file is removed: an empty reference, a folder or a missing path gives false.
    if (storage_reference.empty() || !fs::is_regular_file(storage_reference, ec))
        return false;
    // remove() returns false when nothing was removed, and an error also reports false instead of
    // throwing.
    return fs::remove(storage_reference, ec) && !ec;
}

bool FilesystemStorage::has_document(const std::string& file_name)
{
    std::error_code ec;
    // exists() asks the file system, so a case-folding file system also reports a name differing in case.
    return fs::exists(m_base_directory / fs::path(file_name).filename(), ec);
}

std::optional<std::string> FilesystemStorage::read_bytes(const std::string& storage_reference)
{
    std::error_code ec;
    // The same guard as delete_document; any read failure below also becomes an empty result
    // rather than an exception.
    if (storage_reference.empty() || !fs::is_regular_file(storage_reference, ec))
        return std::nullopt;
    try {
        return store_files::read_file_bytes(storage_reference);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- database strategy ----

struct DatabaseStorage::Connection {
    explicit Connection(const fs::path& path) : db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs) {}
    SQLite::Database db;
};

DatabaseStorage::DatabaseStorage(fs::path db_path) : m_db_path(std::move(db_path))
{
    // The parent folder is made first because SQLite creates the database file but not its
    // folders.
    if (m_db_path.has_parent_path())
        fs::create_directories(m_db_path.parent_path());
    m_conn = std::make_unique<Connection>(m_db_path);
    // name is UNIQUE, which is what lets save_document replace by name and makes save_new_document
    // fail on a name already taken.
    m_conn->db.exec(
        "CREATE TABLE IF NOT EXISTS document_blobs (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
        "data BLOB NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
}

DatabaseStorage::~DatabaseStorage() = default;

namespace {

// 1 MiB: the buffer size for each read from the source and each BLOB write.
constexpr std::size_t kBlobChunk = 1 << 20;

// Where the bytes of a file, a stream or an encoded image come from, and how many there are.
struct ChunkSource {
    std::uint64_t size = 0;
    std::function<std::size_t(char*, std::size_t)> read;
};

// Opens the value of `column` in the row for writing; an open handle counts as a statement in
// progress, so it is closed (and its result checked) before the commit.
using BlobHandle = std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)>;
BlobHandle open_blob(SQLite::Database& db, const char* column, sqlite3_int64 row)
{
    sqlite3_blob* blob = nullptr;
    if (const int rc = sqlite3_blob_open(db.getHandle(), "main", "document_blobs", column, row, 1, &blob);
        rc != SQLITE_OK) {
        // Closing a null handle does nothing, so this is harmless whatever sqlite3_blob_open left
        // in blob.
        sqlite3_blob_close(blob);
        throw SQLite::Exception(db.getHandle(), rc);
    }
    return BlobHandle(blob, sqlite3_blob_close);
}

void close_blob(SQLite::Database& db, BlobHandle& handle)
{
    // release() first, so the unique_ptr's deleter does not close the same handle a second time.
    if (const int rc = sqlite3_blob_close(handle.release()); rc != SQLITE_OK)
        throw SQLite::Exception(db.getHandle(), rc);
}

// The row goes in with zero-filled values of the right sizes, which are then filled through SQLite's
// incremental BLOB I/O, one chunk at a time, so a large file never sits in memory; one transaction, so a
// failure part-way leaves no row.
// Trap: created_at follows data in the row. A zero-filled value stays unexpanded only when nothing but
// zero-filled values follows it; the default timestamp (text) after it would make SQLite build the
// whole row in memory, twice the file's size. So created_at goes in zero-filled too and is written
// afterwards with the engine's own CURRENT_TIMESTAMP, the text the default gives, stored as bytes.
void insert_blob_in_chunks(SQLite::Database& db, const std::string& sql, const std::string& file_name,
                           const ChunkSource& source)
{
    // Sizes are bound and offsets passed as int, so anything past INT_MAX bytes is refused before
    // the transaction starts.
    if (source.size > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("the document is too large to store in the database");
    const int size = static_cast<int>(source.size);
    // IMMEDIATE takes the write lock at once; on any throw below the transaction is destroyed
    // uncommitted and rolled back, and the BLOB handles, declared after it, are closed before that
    // happens.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // Its length sizes the third zeroblob below, so the text fits exactly when written afterwards.
    const std::string created_at = db.execAndGet("SELECT CURRENT_TIMESTAMP").getString();
    SQLite::Statement insert(db, sql + " VALUES (?, zeroblob(?), zeroblob(?))");
    insert.bind(1, file_name);
    insert.bind(2, size);
    insert.bind(3, static_cast<int>(created_at.size()));
    insert.exec();
    const sqlite3_int64 row = db.getLastInsertRowid();

    BlobHandle data = open_blob(db, "data", row);
    std::vector<char> buffer(kBlobChunk);
    int written = 0;
    for (;;) {
        const std::size_t n = source.read(buffer.data(), buffer.size());
        if (n == 0)
            break;
        // size - written is the room left: with size 10 and 8 written, a chunk of 3 throws instead
        // of writing past the value.
        if (n > static_cast<std::size_t>(size - written))
            throw std::runtime_error("the document grew while it was being stored");
        if (const int rc = sqlite3_blob_write(data.get(), buffer.data(), static_cast<int>(n), written);
            rc != SQLITE_OK)
            throw SQLite::Exception(db.getHandle(), rc);
        written += static_cast<int>(n);
    }
    // A source that ended early would leave zeros at the tail: with size 10 and 7 written this
    // throws and the row is rolled back.
    if (written != size)
        throw std::runtime_error("the document shrank while it was being stored");
    close_blob(db, data);

    BlobHandle time = open_blob(db, "created_at", row);
    if (const int rc = sqlite3_blob_write(time.get(), created_at.data(), static_cast<int>(created_at.size()), 0);
        rc != SQLITE_OK)
        throw SQLite::Exception(db.getHandle(), rc);
    close_blob(db, time);
    // Reached only when every step succeeded; the row becomes visible to other connections only
    // now.
    transaction.commit();
}

void insert_blob_bytes(SQLite::Database& db, const std::string& sql, const std::string& file_name,
                       const std::string& bytes)
{
    std::size_t offset = 0;
    // offset advances by each copy; once it reaches bytes.size() the lambda returns 0, which ends
    // the write loop.
    insert_blob_in_chunks(db, sql, file_name, {bytes.size(), [&](char* buffer, std::size_t size) {
                                                   const std::size_t n = std::min(size, bytes.size() - offset);
                                                   std::memcpy(buffer, bytes.data() + offset, n);
                                                   offset += n;
                                                   return n;
                                               }});
}

void insert_blob_from_file(SQLite::Database& db, const std::string& sql, const std::string& file_name,
                           const fs::path& file)
{
    // The file's size is taken once, before any chunk is read, so a file changing meanwhile trips
    // the grew or shrank checks.
    store_files::FileReader in(file);
    insert_blob_in_chunks(db, sql, file_name,
                          {in.size(), [&](char* buffer, std::size_t size) { return in.read(buffer, size); }});
}

// A stream is read from its current position to its end and then set back to its start when it can
// seek. One that cannot seek has no size to give up front and is read whole.
void insert_blob_from_stream(SQLite::Database& db, const std::string& sql, const std::string& file_name,
                             std::istream& in)
{
    // Set back to its start afterwards, also when the save fails.
    struct Rewind {
        std::istream& in;
        ~Rewind()
        {
            in.clear();
            in.seekg(0);
            if (in.fail())
                in.clear();  // not seekable: left at its end
        }
    } rewind{in};
    const std::istream::pos_type start = in.tellg();
    // tellg gives -1 for a stream that cannot report its position.
    bool seekable = start != std::istream::pos_type(-1);
    std::streamoff remaining = 0;
    if (seekable) {
        // Measures the rest by seeking to the end and back: for a stream at byte 100 of 250,
        // remaining is 150.
        in.seekg(0, std::ios::end);
        const std::istream::pos_type end = in.tellg();
        in.clear();
        in.seekg(start);
        seekable = end != std::istream::pos_type(-1) && !in.fail();
        // The max with 0 turns an end before the start into an empty document rather than a
        // negative size.
        remaining = seekable ? std::max<std::streamoff>(0, end - start) : 0;
        in.clear();
    }
    // Unseekable streams are read whole into memory, because the row needs its size before the
    // first chunk.
    if (seekable)
        insert_blob_in_chunks(db, sql, file_name,
                              {static_cast<std::uint64_t>(remaining),
                               [&](char* buffer, std::size_t size) { return read_some(in, buffer, size); }});
    else
        insert_blob_bytes(db, sql, file_name, read_stream(in));
}

std::string insert_blob(SQLite::Database& db, const std::string& sql, const DocumentContent& content,
                        const std::string& file_name)
{
    // Images are always stored as PNG here, whatever name they are saved under.
    if (const auto* image = std::get_if<QImage>(&content))
        insert_blob_bytes(db, sql, file_name, encode_image(*image, "PNG"));  // QImage keeps no source format
    else if (const auto* stream = std::get_if<std::istream*>(&content))
        insert_blob_from_stream(db, sql, file_name, stream_of(*stream));
    else if (const auto* handed = std::get_if<HandedOverFile>(&content))
        insert_blob_from_file(db, sql, file_name, handed->file);
    else
        insert_blob_from_file(db, sql, file_name, std::get<fs::path>(content));
    // The name is the reference: read_bytes, has_document and delete_document look rows up by it.
    return file_name;
}
}  // namespace

std::string DatabaseStorage::save_document(const DocumentContent& image_data, const std::string& file_name)
{
    // OR REPLACE deletes an existing row of the same name and inserts a new one, with a new id and
    // timestamp.
    return insert_blob(m_conn->db, "INSERT OR REPLACE INTO document_blobs (name, data, created_at)", image_data,
                       file_name);
}

std::string DatabaseStorage::save_new_document(const DocumentContent& image_data, const std::string& file_name)
{
    // A name already taken violates the UNIQUE constraint and throws, leaving the existing row as
    // it was.
    return insert_blob(m_conn->db, "INSERT INTO document_blobs (name, data, created_at)", image_data, file_name);
}

std::optional<QImage> DatabaseStorage::retrieve_document(const std::string& storage_reference)
{
    const auto bytes = read_bytes(storage_reference);
    return bytes ? decode_image(*bytes) : std::nullopt;
}

bool DatabaseStorage::delete_document(const std::string& storage_reference)
{
    SQLite::Statement del(m_conn->db, "DELETE FROM document_blobs WHERE name = ?");
    del.bind(1, storage_reference);
    // exec() gives the number of rows changed: 0 when no row had that name.
    return del.exec() > 0;
}

bool DatabaseStorage::has_document(const std::string& file_name)
{
    SQLite::Statement query(m_conn->db, "SELECT 1 FROM document_blobs WHERE name = ?");
    query.bind(1, file_name);
    // True as soon as one row is found; the name comparison is exact and case-sensitive.
    return query.executeStep();
}

std::optional<std::string> DatabaseStorage::read_bytes(const std::string& storage_reference)
{
    try {
        SQLite::Statement query(m_conn->db, "SELECT data FROM document_blobs WHERE name = ?");
        query.bind(1, storage_reference);
        if (!query.executeStep())
            return std::nullopt;
        const SQLite::Column data = query.getColumn(0);
        // The whole blob is copied into a string; a missing row or an SQLite error gives nothing.
        return std::string(static_cast<const char*>(data.getBlob()), static_cast<std::size_t>(data.getBytes()));
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

StorageMethod parse_storage_method(std::string_view setting_text)
{
    constexpr std::string_view database = "database";
    // A case-insensitive match of the whole text: "Database" and "DATABASE" choose the database,
    // while "databases", "" or any other text choose the folder.
    const bool is_database = std::equal(setting_text.begin(), setting_text.end(), database.begin(), database.end(),
                                        [](unsigned char a, unsigned char b) { return std::tolower(a) == b; });
    return is_database ? StorageMethod::database : StorageMethod::folder;
}

std::unique_ptr<DocumentStorageStrategy> create_storage_strategy(StorageMethod method, const fs::path& base_directory,
                                                                 const fs::path& db_path)
{
    if (method == StorageMethod::database)
        return std::make_unique<DatabaseStorage>(db_path);
    return std::make_unique<FilesystemStorage>(base_directory);
}

std::unique_ptr<DocumentStorageStrategy> create_storage_strategy(const std::string& strategy_type,
                                                                 const fs::path& base_directory, const fs::path& db_path)
{
    return create_storage_strategy(parse_storage_method(strategy_type), base_directory, db_path);
}
