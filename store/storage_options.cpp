#include "store/storage_options.h"

#include "store/store_files.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>
#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <cctype>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::string read_stream(std::istream& in)
{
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
    if (!image.save(&buffer, format.constData()))
        throw std::runtime_error("cannot encode the image as " + format.toStdString());
    return bytes.toStdString();
}

// The image format an extension names, or a failure when the image library cannot write it.
QByteArray writable_format(const fs::path& file)
{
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
    if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size())))
        return std::nullopt;
    return image;
}

}  // namespace

// ---- folder strategy ----

FilesystemStorage::FilesystemStorage(fs::path base_directory) : m_base_directory(std::move(base_directory))
{
    fs::create_directories(m_base_directory);
}

namespace {
std::string save_into_folder(const fs::path& base, const DocumentContent& content, const std::string& file_name,
                             bool replace)
{
    const fs::path target = base / fs::path(file_name).filename();
    if (const auto* image = std::get_if<QImage>(&content)) {
        store_files::place_bytes(target, encode_image(*image, writable_format(target)), replace);
    } else if (const auto* stream = std::get_if<std::istream*>(&content)) {
        if (!*stream)
            throw std::runtime_error("no document stream");
        store_files::place_bytes(target, read_stream(**stream), replace);
    } else {
        store_files::place_copy(std::get<fs::path>(content), target, replace);
    }
    return target.string();
}
}  // namespace

std::string FilesystemStorage::save_document(const DocumentContent& image_data, const std::string& file_name)
{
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
    if (storage_reference.empty() || !fs::is_regular_file(storage_reference, ec))
        return false;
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
    if (m_db_path.has_parent_path())
        fs::create_directories(m_db_path.parent_path());
    m_conn = std::make_unique<Connection>(m_db_path);
    m_conn->db.exec(
        "CREATE TABLE IF NOT EXISTS document_blobs (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
        "data BLOB NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
}

DatabaseStorage::~DatabaseStorage() = default;

namespace {
std::string content_bytes(const DocumentContent& content)
{
    if (const auto* image = std::get_if<QImage>(&content))
        return encode_image(*image, "PNG");  // QImage keeps no source format: PNG loses nothing
    if (const auto* stream = std::get_if<std::istream*>(&content)) {
        if (!*stream)
            throw std::runtime_error("no document stream");
        std::string bytes = read_stream(**stream);
        (*stream)->clear();
        (*stream)->seekg(0);
        if ((*stream)->fail())
            (*stream)->clear();  // not seekable: left at its end
        return bytes;
    }
    return store_files::read_file_bytes(std::get<fs::path>(content));
}

std::string insert_blob(SQLite::Database& db, const std::string& sql, const DocumentContent& content,
                        const std::string& file_name)
{
    const std::string bytes = content_bytes(content);
    SQLite::Statement insert(db, sql);
    insert.bind(1, file_name);
    insert.bind(2, bytes.data(), static_cast<int>(bytes.size()));
    insert.exec();  // autocommit: the row is committed when the statement ends
    return file_name;
}
}  // namespace

std::string DatabaseStorage::save_document(const DocumentContent& image_data, const std::string& file_name)
{
    return insert_blob(m_conn->db, "INSERT OR REPLACE INTO document_blobs (name, data) VALUES (?, ?)", image_data,
                       file_name);
}

std::string DatabaseStorage::save_new_document(const DocumentContent& image_data, const std::string& file_name)
{
    return insert_blob(m_conn->db, "INSERT INTO document_blobs (name, data) VALUES (?, ?)", image_data, file_name);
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
    return del.exec() > 0;
}

bool DatabaseStorage::has_document(const std::string& file_name)
{
    SQLite::Statement query(m_conn->db, "SELECT 1 FROM document_blobs WHERE name = ?");
    query.bind(1, file_name);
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
        return std::string(static_cast<const char*>(data.getBlob()), static_cast<std::size_t>(data.getBytes()));
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

std::unique_ptr<DocumentStorageStrategy> create_storage_strategy(const std::string& strategy_type,
                                                                 const fs::path& base_directory, const fs::path& db_path)
{
    std::string lower = strategy_type;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "database")
        return std::make_unique<DatabaseStorage>(db_path);
    return std::make_unique<FilesystemStorage>(base_directory);
}
