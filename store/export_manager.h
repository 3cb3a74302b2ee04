#pragma once
// Copies the files of a list of documents into an export folder with a metadata file, packs them into
// a ZIP archive on request and hands a prepared mail to the mail client. Runs on the caller's thread.
// Folder, metadata and archive failures throw (std::runtime_error / std::filesystem::filesystem_error);
// a failure with one document is printed and that document left out.
#include "common/result_pair.h"
#include "store/document_db.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The export options dialog's answer; the defaults are its answer on Cancel.
struct ExportOptions {
    bool cancelled = true;
    std::string export_path;
    bool compress = true;
    bool images_only = false;
};

class ExportManager {
public:
    // db_manager (not owned, may be null) resolves documents kept as database BLOBs to readable files.
    explicit ExportManager(DocumentDatabase* db_manager = nullptr);

    // Returns the ZIP archive's path when one was written, else the export folder's path.
    std::string export_documents(const std::vector<DocumentRecord>& documents,
                                 const std::optional<std::string>& export_path = std::nullopt, bool compress = true,
                                 bool images_only = false);
    // How many files the last export_documents really copied.
    std::size_t exported_count() const { return m_exported_count; }

    // Exports the document with this id on its own into export_path (no archive, no metadata);
    // the path of its copy, or nothing when the document or its file does not exist.
    std::optional<std::string> export_single_document(std::int64_t doc_id, const std::string& export_path);

    // Hands the mailto: URL to url_handler; true once a handler took it, else the reason is printed and
    // the result is false. The attachment is not attached.
    bool open_email_client(const std::optional<std::string>& attachment_path = std::nullopt,
                           const std::string& subject = "Quillbox Export",
                           const std::vector<std::string>& recipients = {},
                           const std::string& body = "Attached are the exported documents from Quillbox.");

    // Removes the temporary export folder of the last export that had no path.
    void cleanup();

    DocumentDatabase* db_manager = nullptr;
    std::optional<std::filesystem::path> temp_dir;
    // Hands a URL to the system's handler for URLs: ok once an application took it, else the reason.
    // The store neither shows nor waits for anything, so whoever offers the hand-off sets it; unset, the
    // hand-off fails.
    std::function<ResultPair(const std::string& url)> url_handler;

private:
    std::size_t m_exported_count = 0;
};

// The folder the copies go to: export_path itself when its text ends with "exported_documents".
std::filesystem::path export_folder_for(const std::filesystem::path& export_path);
// "{control number}_{name}{ext}" with spaces in the name and characters no file name may hold replaced by "_".
std::string export_file_name(const DocumentRecord& document);
// RFC 3986 percent-encoding of the UTF-8 bytes, leaving letters, digits, "-._~" and "/".
std::string mailto_encode(const std::string& text);
std::string build_mailto_url(const std::string& subject, const std::vector<std::string>& recipients,
                             const std::string& body);
