#pragma once
// Where a document's file lives: a storage folder, or a BLOB row in the document database.
// Save failures throw; retrieval turns every failure into an empty optional.
#include <QImage>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// A file on disk that the caller gives up to the store, such as a received upload: the folder strategy
// may link or move it into place instead of copying it. The caller must not change the file afterwards
// and removes its own name, if that still exists, when it is done.
struct HandedOverFile {
    std::filesystem::path file;
};

// The kinds of content a strategy stores: an image, a readable byte stream, a file on disk (copied,
// with its file times), or a file handed over. Streams and files go in by chunks, never whole.
using DocumentContent = std::variant<QImage, std::istream*, std::filesystem::path, HandedOverFile>;

class DocumentStorageStrategy {
public:
    virtual ~DocumentStorageStrategy() = default;
    // Stores the content under file_name and returns the storage reference.
    virtual std::string save_document(const DocumentContent& image_data, const std::string& file_name) = 0;
    virtual std::optional<QImage> retrieve_document(const std::string& storage_reference) = 0;
    virtual bool delete_document(const std::string& storage_reference) = 0;
    // Whether something is stored under this storage name already (the add's "name taken" check).
    virtual bool has_document(const std::string& file_name) = 0;
    // The stored bytes, or nothing when no file or row holds this reference.
    virtual std::optional<std::string> read_bytes(const std::string& storage_reference) = 0;
    // Like save_document, but fails (std::runtime_error) instead of replacing what is stored under
    // file_name; the add uses it so two processes adding one storage name cannot remove each other's file.
    virtual std::string save_new_document(const DocumentContent& image_data, const std::string& file_name) = 0;
    // The folder the files are kept in, where writers also leave their temporary files; nothing when
    // they are kept in the database.
    virtual std::optional<std::filesystem::path> storage_folder() const = 0;
};

class FilesystemStorage final : public DocumentStorageStrategy {
public:
    explicit FilesystemStorage(std::filesystem::path base_directory = "images");
    std::string save_document(const DocumentContent& image_data, const std::string& file_name) override;
    std::optional<QImage> retrieve_document(const std::string& storage_reference) override;
    bool delete_document(const std::string& storage_reference) override;
    bool has_document(const std::string& file_name) override;
    std::optional<std::string> read_bytes(const std::string& storage_reference) override;
    std::string save_new_document(const DocumentContent& image_data, const std::string& file_name) override;
    std::optional<std::filesystem::path> storage_folder() const override { return m_base_directory; }
    const std::filesystem::path& base_directory() const { return m_base_directory; }

private:
    std::filesystem::path m_base_directory;
};

class DatabaseStorage final : public DocumentStorageStrategy {
public:
    explicit DatabaseStorage(std::filesystem::path db_path = "database/documents.db");
    ~DatabaseStorage() override;
    std::string save_document(const DocumentContent& image_data, const std::string& file_name) override;
    std::optional<QImage> retrieve_document(const std::string& storage_reference) override;
    bool delete_document(const std::string& storage_reference) override;
    bool has_document(const std::string& file_name) override;
    std::optional<std::string> read_bytes(const std::string& storage_reference) override;
    std::string save_new_document(const DocumentContent& image_data, const std::string& file_name) override;
    std::optional<std::filesystem::path> storage_folder() const override { return std::nullopt; }
    const std::filesystem::path& db_path() const { return m_db_path; }

private:
    struct Connection;
    std::filesystem::path m_db_path;
    std::unique_ptr<Connection> m_conn;
};

// Where the setting storage_method keeps document files: "database" in any case of letters names the
// database, any other text (or none) the folder.
enum class StorageMethod { folder, database };
StorageMethod parse_storage_method(std::string_view setting_text);

// A DatabaseStorage for StorageMethod::database, else a FilesystemStorage.
std::unique_ptr<DocumentStorageStrategy> create_storage_strategy(StorageMethod method,
                                                                 const std::filesystem::path& base_directory,
                                                                 const std::filesystem::path& db_path);
// The same for the setting's text.
std::unique_ptr<DocumentStorageStrategy> create_storage_strategy(const std::string& strategy_type = "filesystem",
                                                                 const std::filesystem::path& base_directory = "images",
                                                                 const std::filesystem::path& db_path = "database/documents.db");
