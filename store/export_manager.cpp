/*
 * Exports documents by copying each one's file into an export folder under a unique, file-safe
 * name, collecting a JSON metadata entry per copy and, unless images_only, writing that metadata
 * beside the copies; with compress and at least one copy, the listed files are packed into
 * "{folder}.zip". export_documents without a path creates a temporary folder and remembers it in
 * temp_dir, which only cleanup removes. export_single_document depends on export_documents setting
 * m_exported_count. open_email_client only builds a mailto: URL and passes it to url_handler.
 */
#include "store/export_manager.h"

#include "store/settings_file.h"
#include "store/store_files.h"
#include "store/zip_archive.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// export_folder_for compares a path's text with this name to decide whether the path already is
// the export folder.
constexpr const char* kExportFolderName = "exported_documents";
constexpr const char* kMetadataName = "export_metadata.json";

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Control bytes, DEL and the nine characters listed become "_", and so does a space when
// spaces_too is set; bytes from 0x80 up are kept, so UTF-8 names survive. For example, "a/b c"
// with spaces_too gives "a_b_c".
std::string sanitise(const std::string& text, bool spaces_too)
{
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || std::strchr("/\\:*?\"<>|", c) || (spaces_too && c == ' '))
            c = '_';
    }
    return out;
}

// Only ASCII letters are folded, so names differing only in the case of non-ASCII letters count as
// distinct.
std::string lower_ascii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A name not yet used in this export: "stem_2.ext", "stem_3.ext", ... Compared without case, so the
// archive also unpacks without loss on case-insensitive file systems.
std::string unique_name(const std::string& name, std::set<std::string>& used)
{
    // used holds lower-cased names, so "Bill.pdf" and "BILL.PDF" collide.
    if (used.insert(lower_ascii(name)).second)
        return name;
    const fs::path p(name);
    const std::string ext = p.extension().string();
    // The stem is the name without its extension: a second "INV1_Bill.pdf" becomes
    // "INV1_Bill_2.pdf", a third "INV1_Bill_3.pdf".
    const std::string stem = name.substr(0, name.size() - ext.size());
    // The candidates are all distinct and used is finite, so the loop ends.
    for (int n = 2;; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ext;
        if (used.insert(lower_ascii(candidate)).second)
            return candidate;
    }
}

void write_archive(const fs::path& archive_path, const std::vector<std::pair<fs::path, std::string>>& entries)
{
    // Each file goes in under its bare entry name, so the archive holds no folders.
    ZipWriter archive(archive_path);
    for (const auto& [file, entry_name] : entries)
        archive.add_file(file, entry_name);
    archive.close();
}

fs::path make_temp_export_folder()
{
    // mkdtemp replaces the trailing "XXXXXX" in pattern in place, which is why the changed pattern
    // is returned as the new folder's path.
    const std::string stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")).toStdString();
    std::string pattern = (fs::temp_directory_path() / ("quillbox_export_" + stamp + "_XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(std::string("cannot create a temporary export folder: ") + std::strerror(errno));
    return fs::path(pattern);
}

}  // namespace

fs::path export_folder_for(const fs::path& export_path)
{
    // This is a plain text suffix test, so a path such as ".../old_exported_documents" is also
    // used as it is.
    if (ends_with(export_path.string(), kExportFolderName))
        return export_path;
    return export_path / kExportFolderName;
}

std::string export_file_name(const DocumentRecord& document)
{
    // Control number "INV/7", name "Bill March" and file "a/b.PDF" give "INV_7_Bill_March.PDF";
    // spaces in the control number are kept, and the extension keeps its case.
    return sanitise(document.control_number, false) + "_" + sanitise(document.name, true) +
           fs::path(document.file_path).extension().string();
}

std::string mailto_encode(const std::string& text)
{
    // Each escaped byte becomes "%" and two upper-case hex digits, so the output is at most three
    // times the input, as reserved; "é" (0xC3 0xA9) becomes "%C3%A9".
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0f];
        }
    }
    return out;
}

std::string build_mailto_url(const std::string& subject, const std::vector<std::string>& recipients,
                             const std::string& body)
{
    std::string url = "mailto:";
    // Recipients are joined by commas without encoding.
    for (std::size_t i = 0; i < recipients.size(); ++i)
        url += (i ? "," : "") + recipients[i];
    // A subject of "Q&A" is sent as "Q%26A", so it cannot end the subject parameter early.
    return url + "?subject=" + mailto_encode(subject) + "&body=" + mailto_encode(body);
}

ExportManager::ExportManager(DocumentDatabase* db) : db_manager(db) {}

std::string ExportManager::export_documents(const std::vector<DocumentRecord>& documents,
                                            const std::optional<std::string>& export_path, bool compress,
                                            bool images_only)
{
    // The count is reset first, so an export that throws before the copies leaves 0, not the
    // previous count.
    m_exported_count = 0;
    fs::path base;
    if (!export_path || export_path->empty()) {
        base = make_temp_export_folder();
        temp_dir = base;
    } else {
        base = fs::path(*export_path);
        fs::create_directories(base);
    }
    const fs::path folder = export_folder_for(base);
    // The two paths are equal when base already ends with the export folder's name.
    if (folder != base)
        fs::create_directories(folder);

    nlohmann::ordered_json metadata = nlohmann::ordered_json::array();
    std::vector<std::pair<fs::path, std::string>> copies;
    std::set<std::string> used_names;
    // The metadata's own name is taken: a document called so must not be overwritten by it.
    if (!images_only)
        used_names.insert(lower_ascii(kMetadataName));
    for (const DocumentRecord& document : documents) {
        try {
            std::optional<fs::path> source;
            // With a database, resolve_document_file chooses the file; without one, file_path must
            // name an existing regular file. A document with no source is skipped with no message
            // and no metadata entry.
            if (db_manager) {
                source = db_manager->resolve_document_file(document.file_path);
            } else if (!document.file_path.empty() && fs::is_regular_file(document.file_path)) {
                source = fs::path(document.file_path);
            }
            if (!source)
                continue;
            const std::string name = unique_name(export_file_name(document), used_names);
            const fs::path target = folder / name;
            // A document is listed only once its copy succeeds; any exception from resolving,
            // naming or copying is caught below and leaves out only that document.
            store_files::place_copy(*source, target, /*replace=*/true);
            copies.emplace_back(target, name);
            nlohmann::ordered_json entry;
            entry["name"] = document.name;
            entry["control_number"] = document.control_number;
            entry["category"] = document.category;
            entry["date"] = document.date;
            entry["original_path"] = document.file_path;
            entry["exported_path"] = target.string();
            metadata.push_back(std::move(entry));
        } catch (const std::exception& e) {
            std::cerr << "Error exporting document " << document.name << ": " << e.what() << std::endl;
        }
    }
    // The count covers only document copies; the metadata file is added afterwards.
    m_exported_count = copies.size();

    if (!images_only) {
        const fs::path metadata_file = folder / kMetadataName;
        // The dump is indented by two spaces with non-ASCII escaped, and invalid UTF-8 in a field
        // is replaced instead of making the dump throw.
        write_file_atomically(metadata_file,
                              metadata.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
        copies.emplace_back(metadata_file, kMetadataName);
    }
    // When nothing was copied, no archive is written even if metadata was, and the folder path is
    // returned.
    if (compress && m_exported_count > 0) {
        const fs::path archive = fs::path(folder.string() + ".zip");
        write_archive(archive, copies);
        return archive.string();
    }
    return folder.string();
}

std::optional<std::string> ExportManager::export_single_document(std::int64_t doc_id, const std::string& export_path)
{
    if (!db_manager)
        return std::nullopt;
    // The lookup by id only supplies the control number, which then fetches the full
    // DocumentRecord.
    const auto keyed = db_manager->get_document_by_id(doc_id);
    if (!keyed || !keyed->is_object() || !keyed->contains("control_number") ||
        !(*keyed)["control_number"].is_string())
        return std::nullopt;
    const auto record = db_manager->get_document_by_control_number((*keyed)["control_number"].get<std::string>());
    if (!record)
        return std::nullopt;
    // images_only reserves no metadata name, so the single copy keeps the export_file_name that
    // the path below is rebuilt from.
    const std::string folder = export_documents({*record}, export_path, false, true);
    if (m_exported_count == 0)
        return std::nullopt;
    return (fs::path(folder) / export_file_name(*record)).string();
}

bool ExportManager::open_email_client(const std::optional<std::string>&, const std::string& subject,
                                      const std::vector<std::string>& recipients, const std::string& body)
{
    try {
        // Every failure reaches the catch, which prints the reason and returns false.
        if (!url_handler)
            throw std::runtime_error("no handler for mailto: addresses is set");
        const ResultPair handed = url_handler(build_mailto_url(subject, recipients, body));
        if (!handed.ok)
            throw std::runtime_error(handed.message);
        return true;
    } catch (const std::exception& e) {
        std::cerr << "Error opening email client: " << e.what() << std::endl;
        return false;
    }
}

void ExportManager::cleanup()
{
    if (!temp_dir)
        return;
    std::error_code ec;
    // The error_code form does not throw; on failure temp_dir is kept, so a later cleanup can try
    // again.
    fs::remove_all(*temp_dir, ec);
    if (ec) {
        std::cerr << "Error cleaning up temp directory: " << ec.message() << std::endl;
        return;
    }
    temp_dir.reset();
}
