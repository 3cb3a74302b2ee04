/*
 * Answers the document JSON API and serves stored document files. Each handler borrows a store
 * from one of the handler's pools (`status` or `reading`); the lease holds it only for the length
 * of the request. Every handler catches exceptions and turns them into a JSON failure or an error
 * reply. Preview and download both look up the document with document_with_file(); they differ
 * only in the headers they add.
 */
#include "webserver/web_upload_server.h"

#include "store/document_db.h"
#include "store/store_files.h"
#include "webserver/web_json.h"
#include "webserver/web_log.h"

#include <QString>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace web_json;

namespace {

// Types a browser renders as an active document, scripts included.
bool can_run_script(const std::string& type)
{
    return type == "text/html" || type == "application/xhtml+xml" || type == "image/svg+xml" ||
           type == "text/xml" || type == "application/xml";
}

bool ends_with_ignoring_case(const std::string& text, const std::string& suffix)
{
    return QString::fromStdString(text).endsWith(QString::fromStdString(suffix), Qt::CaseInsensitive);
}

}  // namespace

// Reports pid, port, uptime and whether resources exist. fs::exists takes an error_code, so a file
// that cannot be checked shows as false instead of failing the request.
WebReply WebUploadHandler::_api_status()
{
    try {
        json data;
        data["success"] = true;
        data["status"] = "ok";
        data["pid"] = static_cast<std::int64_t>(::getpid());
        data["port"] = m_port;
        data["uptime_seconds"] = web_upload_server::uptime_seconds();
        json resources;
        std::error_code ec;
        resources["templates_found"] = fs::exists(web_upload_server::resource_path("templates/index.html"), ec);
        resources["static_found"] = fs::exists(web_upload_server::resource_path("static"), ec);
        resources["database_found"] = fs::exists(web_upload_server::database_path(), ec);
        resources["database_path"] = web_upload_server::database_path().string();
        const StorePool::Lease store = m_stores.status->borrow();
        try {
            resources["categories_count"] = store->get_all_categories().size();
        } catch (const std::exception&) {
            // A failing category query leaves null in this field instead of failing the whole
            // status answer.
            resources["categories_count"] = nullptr;
        }
        resources["database_writable"] = store->database_writable();
        data["resources"] = std::move(resources);
        return json_reply(data);
    } catch (const std::exception& e) {
        return json_failure(e.what(), 500);
    }
}

WebReply WebUploadHandler::_api_list_categories()
{
    const auto answer = [](json categories) {
        json data;
        data["success"] = true;
        // Anything that is not an array is answered as an empty list, so clients always receive an
        // array.
        data["data"] = categories.is_array() ? std::move(categories) : json::array();
        return json_reply(data);
    };
    // Declared outside the try so the retry can reopen the same database file the pooled store was
    // using.
    std::filesystem::path db_file;
    try {
        const StorePool::Lease store = m_stores.reading->borrow();
        db_file = store->db_file();
        return answer(store->get_all_categories());
    } catch (const std::exception&) {
        web_upload_server::log_error("Failed to list categories; retrying with DB reinit",
                                     http::exception_trace(std::current_exception()));
    }
    try {
        // If the borrow failed before db_file was set, the retry opens the default database path
        // instead.
        DocumentDatabase fresh(db_file.empty() ? web_upload_server::database_path() : db_file);
        return answer(fresh.get_all_categories());
    } catch (const std::exception&) {
        web_upload_server::log_error("Categories endpoint failed after retry", http::exception_trace(std::current_exception()));
        return json_failure("Internal server error", 500);
    }
}

WebReply WebUploadHandler::_api_list_documents(const std::string& query)
{
    try {
        const auto params = parse_form_query(query);
        const auto param = [&](const char* key) {
            const auto it = params.find(key);
            return it == params.end() ? std::string() : it->second;
        };
        DocumentFilters filters;
        filters.category = param("category");
        filters.search_term = param("q");
        filters.tags = param("tags");
        filters.match_all_tags = param("matchAllTags");
        filters.vendor = param("vendor");
        filters.min_total = param("minTotal");
        filters.max_total = param("maxTotal");
        filters.start_date = param("startDate");
        filters.end_date = param("endDate");
        const std::string page_text = param("page");
        const std::string limit_text = param("limit");
        // Without page or limit, the first page of 12 documents is returned, e.g. "?limit=30"
        // gives page 1 with 30 per page.
        const std::int64_t page = page_text.empty() ? 1 : parse_whole_number(page_text);
        const std::int64_t per_page = limit_text.empty() ? 12 : parse_whole_number(limit_text);
        json result = m_stores.reading->borrow()->get_paginated_documents(filters, page, per_page);
        json data;
        data["success"] = true;
        data["data"] = std::move(result["data"]);
        data["pagination"] = std::move(result["pagination"]);
        return json_reply(data);
    } catch (const AmountBoundError& e) {
        return json_failure(e.message_for(e.bound() == AmountBoundError::Bound::min_total ? "minTotal" : "maxTotal"),
                            400);
    } catch (const std::exception&) {
        return json_failure("Internal server error", 500);
    }
}

WebReply WebUploadHandler::_api_get_document_details(std::int64_t doc_id)
{
    try {
        const StorePool::Lease store = m_stores.reading->borrow();
        // A negative id is answered as not found without querying the store.
        const std::optional<json> record = doc_id < 0 ? std::nullopt : store->get_document_by_id(doc_id);
        if (!record || record->is_null())
            return json_failure("Document with ID " + std::to_string(doc_id) + " not found", 404);
        const json file_path = record->contains("file_path") ? (*record)["file_path"] : json(nullptr);
        const bool has_file = file_path.is_string() && store->file_in_storage(file_path.get<std::string>());
        // A record whose file is missing from storage gets 404 too. Its file_path is echoed back
        // so the caller can tell it apart from an unknown id.
        if (!has_file) {
            json data;
            data["success"] = false;
            data["error"] = "Document file not found on server";
            data["file_path"] = file_path;
            return json_reply(data, 404);
        }
        json data;
        data["success"] = true;
        data["data"] = *record;
        return json_reply(data);
    } catch (const std::exception& e) {
        json data;
        data["success"] = false;
        data["error"] = "Internal server error";
        data["details"] = e.what();
        return json_reply(data, 500);
    }
}

namespace {
// The record and its file in the storage folder, or none.
std::optional<std::pair<json, fs::path>> document_with_file(StorePool& stores, std::int64_t doc_id)
{
    // The lease ends on return; the record and path are returned as values, not tied to the store.
    const StorePool::Lease store = stores.borrow();
    const std::optional<json> record = store->get_document_by_id(doc_id);
    // Nothing is returned unless file_path is a string and resolves to a file inside the storage
    // folder.
    if (!record || record->is_null() || !record->contains("file_path") || !(*record)["file_path"].is_string())
        return std::nullopt;
    const std::optional<fs::path> file = store->file_in_storage((*record)["file_path"].get<std::string>());
    if (!file)
        return std::nullopt;
    return std::make_pair(*record, *file);
}
}  // namespace

WebReply WebUploadHandler::_serve_document_preview(std::int64_t doc_id)
{
    try {
        const auto found = document_with_file(*m_stores.reading, doc_id);
        if (!found)
            return WebReply::error(404, "File Not Found");
        // The content type is taken from the stored file's name, not from anything the uploader
        // sent.
        const std::string type = http::mime_type_of(found->second.filename().string());
        WebReply reply = http::file_reply(found->second, type);
        // An uploaded page or drawing is shown, never run: it would share the server's origin.
        reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
        // The sandbox policy is added only for types a browser could run scripts in; images and
        // PDFs are served without it.
        if (can_run_script(type))
            reply.headers.emplace_back("Content-Security-Policy", "sandbox");
        return reply;
    } catch (const std::exception&) {
        return WebReply::error(500, "Error serving file");
    }
}

WebReply WebUploadHandler::_download_document(std::int64_t doc_id)
{
    try {
        const auto found = document_with_file(*m_stores.reading, doc_id);
        if (!found)
            return WebReply::error(404, "File Not Found");
        const json& record = found->first;
        // A missing or non-string name gives an empty base, so the download is named by the
        // extension alone.
        std::string name = record.contains("name") && record["name"].is_string() ? record["name"].get<std::string>()
                                                                                 : std::string();
        const std::string extension = store_files::file_extension(found->second.string());
        // The compare ignores case, e.g. name "Receipt" with a stored ".pdf" becomes
        // "Receipt.pdf", while "receipt.PDF" stays unchanged.
        if (!extension.empty() && !ends_with_ignoring_case(name, extension))
            name += extension;
        WebReply reply = http::file_reply(found->second, http::mime_type_of(found->second.filename().string()));
        reply.headers.emplace_back("Content-Disposition", http::content_disposition(name));
        return reply;
    } catch (const std::exception&) {
        return WebReply::error(500, "Error serving file");
    }
}

