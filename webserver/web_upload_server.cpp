#include "webserver/web_upload_server.h"

#include "store/document_db.h"
#include "store/paths.h"

#include <httplib.h>

#include <QByteArray>
#include <QDateTime>
#include <QMimeDatabase>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::chrono::steady_clock::time_point g_start_time = std::chrono::steady_clock::now();

struct LogState {
    std::mutex mutex;
    std::ofstream file;
};
LogState& log_state()
{
    static LogState state;
    return state;
}

void write_log(const char* level, const std::string& message, const std::string& trace)
{
    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    std::string text = now.toStdString() + " " + level + " " + message + "\n";
    if (!trace.empty())
        text += trace + (trace.back() == '\n' ? "" : "\n");
    LogState& state = log_state();
    const std::lock_guard lock(state.mutex);
    std::cerr << text << std::flush;
    if (state.file.is_open())
        state.file << text << std::flush;
}

// C++ keeps no stack trace; the exception's type and text stand in for it.
std::string trace_of(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("Traceback: ") + typeid(e).name() + ": " + e.what();
    } catch (...) {
        return "Traceback: unknown exception";
    }
    return {};
}

std::string valid_utf8(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

std::string json_text(const json& data)
{
    return data.dump(-1, ' ', true, json::error_handler_t::replace);
}

WebReply json_reply(const json& data, int status = 200)
{
    WebReply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.body = json_text(data);
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return reply;
}

WebReply json_failure(const std::string& error, int status)
{
    json data;
    data["success"] = false;
    data["error"] = error;
    return json_reply(data, status);
}

bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A digit text as a whole number; none when it does not fit (no document has such an id).
std::optional<std::int64_t> parse_id(std::string_view digits)
{
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::string after_last_slash(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

bool starts_with(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string mime_type_of(const std::string& file_name)
{
    static const QMimeDatabase mime_db;
    const QMimeType type = mime_db.mimeTypeForFile(QString::fromStdString(file_name), QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() ? type.name().toStdString() : "application/octet-stream";
}

// Opens the file before any status goes out, so a file that cannot be read becomes an error answer.
WebReply file_reply(const fs::path& file, const std::string& content_type)
{
    if (!fs::is_regular_file(file))
        throw std::runtime_error("not a regular file: " + file.string());
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*stream)
        throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + file.string() + "'");
    WebReply reply;
    reply.content_type = content_type;
    reply.stream_size = fs::file_size(file);
    reply.stream = std::move(stream);
    return reply;
}

std::vector<std::string> components(const fs::path& path)
{
    std::vector<std::string> parts;
    for (const fs::path& part : path)
        if (!part.empty())
            parts.push_back(part.string());
    return parts;
}

bool lies_inside(const fs::path& candidate, const fs::path& folder)
{
    const auto inner = components(candidate.lexically_normal());
    const auto outer = components(folder.lexically_normal());
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool ends_with_ignoring_case(const std::string& text, const std::string& suffix)
{
    return QString::fromStdString(text).endsWith(QString::fromStdString(suffix), Qt::CaseInsensitive);
}

// The extension of a path's last component, from its last dot; none for a dot that only leads it.
std::string extension_of(const std::string& file_path)
{
    const std::string last = fs::path(file_path).filename().string();
    const std::size_t dot = last.rfind('.');
    const std::size_t first_char = last.find_first_not_of('.');
    if (dot == std::string::npos || first_char == std::string::npos || dot < first_char)
        return {};
    return last.substr(dot);
}

std::string explanation_of(int status)
{
    switch (status) {
    case 400: return "Bad request syntax or unsupported method";
    case 403: return "Request forbidden -- authorization will not help";
    case 404: return "Nothing matches the given URI";
    case 413: return "Body is too large";
    case 414: return "URI is too long";
    case 500: return "Server got itself in trouble";
    case 501: return "Server does not support this operation";
    default: return "Error";
    }
}

std::string reason_of(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Internal Server Error";
    }
}

std::string html_escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string error_page(int status, const std::string& message)
{
    const std::string code = std::to_string(status);
    return "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
           "        <title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n"
           "        <p>Error code: " + code + "</p>\n        <p>Message: " + html_escaped(message) + ".</p>\n"
           "        <p>Error code explanation: " + code + " - " + explanation_of(status) + ".</p>\n"
           "    </body>\n</html>\n";
}

std::string log_time_bracket()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("[dd/MMM/yyyy HH:mm:ss]")).toStdString();
}

// "+" is a blank, percent escapes are UTF-8 (bad bytes replaced); an empty value counts as absent and of a
// repeated parameter the first value counts.
std::unordered_map<std::string, std::string> parse_form_query(const std::string& query)
{
    const auto decode = [](std::string text) {
        std::replace(text.begin(), text.end(), '+', ' ');
        const QByteArray bytes = QByteArray::fromPercentEncoding(QByteArray::fromStdString(text));
        return QString::fromUtf8(bytes).toStdString();
    };
    std::unordered_map<std::string, std::string> values;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string piece = query.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        if (eq != std::string::npos) {
            std::string value = decode(piece.substr(eq + 1));
            if (!value.empty())
                values.try_emplace(decode(piece.substr(0, eq)), std::move(value));
        }
        start = end + 1;
    }
    return values;
}

// A decimal whole number with an optional sign, blanks around it allowed.
std::int64_t parse_whole_number(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t");
    if (first == std::string::npos)
        throw std::invalid_argument("not a whole number: " + text);
    std::string_view digits(text.data() + first, last - first + 1);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!is_digits(digits))
        throw std::invalid_argument("not a whole number: " + text);
    const std::optional<std::int64_t> value = parse_id(digits);
    if (!value)
        throw std::out_of_range("number out of range: " + text);
    return negative ? -*value : *value;
}

const std::unordered_set<std::u32string>& stop_words()
{
    static const std::unordered_set<std::u32string> words = [] {
        const char* list[] = {
            "about", "above", "after", "again", "against", "all", "and", "any", "are", "because", "been", "before",
            "being", "below", "between", "both", "but", "cannot", "could", "did", "does", "doing", "down", "during",
            "each", "few", "for", "from", "further", "had", "has", "have", "having", "her", "here", "hers",
            "herself", "him", "himself", "his", "how", "into", "its", "itself", "more", "most", "myself", "nor",
            "not", "off", "once", "only", "other", "ought", "our", "ours", "ourselves", "out", "over", "own",
            "same", "she", "should", "some", "such", "than", "that", "the", "their", "theirs", "them",
            "themselves", "then", "there", "these", "they", "this", "those", "through", "too", "under", "until",
            "very", "was", "were", "what", "when", "where", "which", "while", "who", "whom", "why", "with",
            "would", "you", "your", "yours", "yourself", "yourselves"};
        std::unordered_set<std::u32string> set;
        for (const char* word : list)
            set.insert(QString::fromLatin1(word).toStdU32String());
        return set;
    }();
    return words;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Module level

void web_upload_server::load_module()
{
    const fs::path base = appdata_base();
    fs::create_directories(base);
    fs::create_directories(base / "database");
    const fs::path database = database_path();
    const fs::path seed = resource_path("database/documents.db");
    std::error_code ec;
    if (!fs::exists(database, ec) && fs::exists(seed, ec)) {
        try {
            fs::copy_file(seed, database);
            fs::last_write_time(database, fs::last_write_time(seed));
        } catch (const std::exception&) {
            std::ofstream empty(database, std::ios::binary | std::ios::app);
        }
    }
    g_start_time = std::chrono::steady_clock::now();
}

fs::path web_upload_server::resource_path(const fs::path& relative)
{
    return program_folder() / relative;
}

fs::path web_upload_server::database_path()
{
    return appdata_base() / "database" / "documents.db";
}

void web_upload_server::setup_logging()
{
    LogState& state = log_state();
    const std::lock_guard lock(state.mutex);
    if (state.file.is_open())
        state.file.close();
    state.file.clear();
    std::error_code ec;
    const fs::path folder = appdata_base() / "logs";
    fs::create_directories(folder, ec);
    if (ec)
        return;
    state.file.open(folder / "web_server.log", std::ios::app | std::ios::binary);
    if (!state.file)
        state.file.close();
}

void web_upload_server::log_info(const std::string& message)
{
    write_log("INFO", message, {});
}

void web_upload_server::log_error(const std::string& message, const std::string& trace)
{
    write_log("ERROR", message, trace);
}

std::vector<std::string> web_upload_server::extract_keywords(const std::optional<std::string>& summary,
                                                             std::size_t top_n)
{
    if (!summary || summary->empty())
        return {};
    const std::u32string text = QString::fromUtf8(summary->data(), static_cast<qsizetype>(summary->size()))
                                    .toLower()
                                    .toStdU32String();
    std::vector<std::u32string> order;
    std::unordered_map<std::u32string, std::size_t> counts;
    std::u32string word;
    const auto finish_word = [&] {
        if (word.size() >= 3 && !stop_words().contains(word)) {
            if (counts[word]++ == 0)
                order.push_back(word);
        }
        word.clear();
    };
    for (char32_t c : text) {
        if (QChar::isLetterOrNumber(c))
            word += c;
        else
            finish_word();
    }
    finish_word();
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::u32string& a, const std::u32string& b) { return counts[a] > counts[b]; });
    if (order.size() > top_n)
        order.resize(top_n);
    std::vector<std::string> keywords;
    for (const std::u32string& kept : order)
        keywords.push_back(QString::fromStdU32String(kept).toStdString());
    return keywords;
}

std::string web_upload_server::content_disposition(const std::string& download_name)
{
    const std::u32string name = QString::fromStdString(download_name).toStdU32String();
    std::u32string clean;
    bool ascii = true;
    for (char32_t c : name) {
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == U'"' || c == U'\\')
            continue;
        ascii = ascii && c < 0x80;
        clean += c;
    }
    std::string fallback;
    for (char32_t c : clean)
        fallback += c < 0x80 ? static_cast<char>(c) : '_';
    std::string value = "attachment; filename=\"" + fallback + "\"";
    if (!ascii) {
        const QByteArray encoded = QString::fromStdU32String(clean).toUtf8().toPercentEncoding("!#$&+-.^_`|~");
        value += "; filename*=UTF-8''" + encoded.toStdString();
    }
    return value;
}

WebReply WebReply::error(int status, std::string message)
{
    WebReply reply;
    reply.status = status;
    reply.error_message = std::move(message);
    return reply;
}

// ---------------------------------------------------------------------------------------------------------
// Routing

WebUploadHandler::WebUploadHandler(DocumentDatabase& db, int port) : m_db(db), m_port(port) {}

WebReply WebUploadHandler::do_GET(const std::string& target)
{
    const std::size_t mark = target.find('?');
    const std::string path = target.substr(0, mark);
    const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);

    // The phone upload sessions are not served yet: their routes are unknown paths.
    if (path == "/api/mobile/init" || starts_with(path, "/api/mobile/status/") || starts_with(path, "/mobile/upload/"))
        return WebReply::error(404, "File Not Found");
    if (path == "/api/status")
        return _api_status();
    if (path == "/api/categories")
        return _api_list_categories();
    if (path == "/api/documents")
        return _api_list_documents(query);
    if (starts_with(path, "/document/")) {
        // Exactly "", "document", digits, "preview".
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
            parts.push_back(path.substr(start, slash - start));
        parts.push_back(path.substr(start));
        if (parts.size() == 4 && parts[2].size() > 0 && is_digits(parts[2]) && parts[3] == "preview") {
            const auto id = parse_id(parts[2]);
            return id ? _serve_document_preview(*id) : WebReply::error(404, "File Not Found");
        }
        return WebReply::error(404, "File Not Found");
    }
    if (starts_with(path, "/api/document/")) {
        const std::string last = after_last_slash(path);
        if (!is_digits(last))
            return json_failure("Invalid document API path", 400);
        return _api_get_document_details(parse_id(last).value_or(-1));
    }
    if (starts_with(path, "/download/")) {
        const std::string last = after_last_slash(path);
        if (!is_digits(last))
            return json_failure("Invalid document ID for download", 400);
        const auto id = parse_id(last);
        return id ? _download_document(*id) : WebReply::error(404, "File Not Found");
    }
    if (path == "/") {
        const bool has_index = fs::exists(web_upload_server::resource_path("templates/index.html"));
        return _serve_html_page(has_index ? "templates/index.html" : "templates/upload.html");
    }
    if (path == "/index.html" || path == "/documents")
        return _serve_html_page("templates/index.html");
    if (path == "/upload.html" || path == "/upload")
        return _serve_html_page("templates/upload.html");
    if (path == "/favicon.ico") {
        if (fs::exists(web_upload_server::resource_path("static/favicon.ico")))
            return _serve_static_file("/static/favicon.ico");
        const fs::path fallback = web_upload_server::resource_path("images/favicon.ico");
        if (fs::exists(fallback)) {
            try {
                return file_reply(fallback, "image/x-icon");
            } catch (const std::exception& e) {
                return WebReply::error(500, std::string("Error serving file: ") + e.what());
            }
        }
        return WebReply::error(404, "File Not Found");
    }
    if (starts_with(path, "/static/"))
        return _serve_static_file(path);
    return WebReply::error(404, "File Not Found");
}

WebReply WebUploadHandler::do_POST(const std::string& target, const std::optional<UploadForm>& form)
{
    // POST routes compare the raw target, query string included.
    if (starts_with(target, "/mobile/upload/"))
        return WebReply::error(404, "File Not Found");
    if (target == "/api/upload")
        return _handle_upload(form);
    return WebReply::error(404, "File Not Found");
}

WebReply WebUploadHandler::_serve_html_page(const fs::path& relative)
{
    const fs::path file = web_upload_server::resource_path(relative);
    if (!fs::is_regular_file(file))
        return WebReply::error(404, "File Not Found");
    try {
        return file_reply(file, "text/html");
    } catch (const std::exception& e) {
        return WebReply::error(500, std::string("Error serving file: ") + e.what());
    }
}

WebReply WebUploadHandler::_serve_static_file(const std::string& request_path)
{
    const fs::path full = (program_folder() / request_path.substr(1)).lexically_normal();
    if (!lies_inside(full, program_folder() / "static"))
        return WebReply::error(403, "Forbidden");
    try {
        if (!fs::is_regular_file(full))
            return WebReply::error(404, "File Not Found");
        return file_reply(full, mime_type_of(full.filename().string()));
    } catch (const std::exception& e) {
        return WebReply::error(500, std::string("Error serving file: ") + e.what());
    }
}

// ---------------------------------------------------------------------------------------------------------
// Upload

WebReply WebUploadHandler::_handle_upload(const std::optional<UploadForm>& form)
{
    try {
        if (!form)
            return json_failure("Internal server error", 500);
        const auto& parts = form->parts;
        const auto file_part = parts.find("file");
        if (file_part == parts.end() || parts.count("file") > 1)
            return json_failure("Internal server error", 500);
        const auto value_of = [&](const char* key, const std::string& fallback) {
            const auto it = parts.find(key);
            return it == parts.end() ? fallback : valid_utf8(it->second.value);
        };
        const std::string name = value_of("name", "");
        const std::string category = value_of("category", "");
        const std::string date = value_of("date", "");
        const std::optional<std::string>& client_file_name = file_part->second.filename;
        if (name.empty() || category.empty() || date.empty() || !client_file_name || client_file_name->empty())
            return json_failure("Missing required fields", 400);
        // A repeated field is a list of values: no text to draw keywords or tags from, and no value the store
        // takes.
        if (parts.count("description") > 1 || parts.count("tags") > 1)
            return json_failure("Internal server error", 500);
        for (const char* key : {"name", "category", "date", "document_type"})
            if (parts.count(key) > 1)
                return json_failure("Failed to save document", 500);

        const std::string description = value_of("description", "");
        const std::string document_type = value_of("document_type", "other");
        const std::string typed_tags = value_of("tags", "");

        std::vector<std::string> tags;
        const auto add_tag = [&](const std::string& tag) {
            if (std::find(tags.begin(), tags.end(), tag) == tags.end())
                tags.push_back(tag);
        };
        std::size_t start = 0;
        while (start <= typed_tags.size()) {
            const std::size_t comma = std::min(typed_tags.find(',', start), typed_tags.size());
            const std::string piece = QString::fromStdString(typed_tags.substr(start, comma - start))
                                          .trimmed()
                                          .toStdString();
            if (!piece.empty())
                add_tag(piece);
            start = comma + 1;
        }
        for (const std::string& keyword : web_upload_server::extract_keywords(description, 20))
            add_tag(keyword);
        std::string tag_text;
        for (const std::string& tag : tags)
            tag_text += (tag_text.empty() ? "" : ", ") + tag;

        const std::string control_number =
            "DOC-" + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper().toStdString();
        // Only the extension of the last component counts, whichever separator the client used.
        std::string last_component = *client_file_name;
        const std::size_t separator = last_component.find_last_of("/\\");
        if (separator != std::string::npos)
            last_component = last_component.substr(separator + 1);

        std::ifstream content(file_part->second.file, std::ios::binary);
        if (!content)
            throw std::runtime_error("cannot read the uploaded file");
        NewDocumentOptions options;
        options.summary = description;
        options.tags = tag_text;
        options.image_data = DocumentContent(static_cast<std::istream*>(&content));
        options.document_type = document_type;
        const std::optional<std::int64_t> id =
            m_db.add_document(name, control_number, category, date, valid_utf8(last_component), options);
        if (!id)
            return json_failure("Failed to save document", 500);
        json data;
        data["success"] = true;
        data["document_id"] = *id;
        data["control_number"] = control_number;
        return json_reply(data);
    } catch (const std::exception&) {
        // The log file keeps only the start and the category failures; this goes to the error stream.
        std::cerr << "Upload failed\n" << trace_of(std::current_exception()) << std::endl;
        return json_failure("Internal server error", 500);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Document API

WebReply WebUploadHandler::_api_status()
{
    try {
        json data;
        data["success"] = true;
        data["status"] = "ok";
        data["pid"] = static_cast<std::int64_t>(::getpid());
        data["port"] = m_port;
        data["uptime_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - g_start_time)
                                     .count();
        json resources;
        std::error_code ec;
        resources["templates_found"] = fs::exists(web_upload_server::resource_path("templates/index.html"), ec);
        resources["static_found"] = fs::exists(web_upload_server::resource_path("static"), ec);
        resources["database_found"] = fs::exists(web_upload_server::database_path(), ec);
        resources["database_path"] = web_upload_server::database_path().string();
        try {
            resources["categories_count"] = m_db.get_all_categories().size();
        } catch (const std::exception&) {
            resources["categories_count"] = nullptr;
        }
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
        data["data"] = categories.is_array() ? std::move(categories) : json::array();
        return json_reply(data);
    };
    try {
        return answer(m_db.get_all_categories());
    } catch (const std::exception&) {
        web_upload_server::log_error("Failed to list categories; retrying with DB reinit",
                                     trace_of(std::current_exception()));
    }
    try {
        DocumentDatabase fresh(m_db.db_file());
        return answer(fresh.get_all_categories());
    } catch (const std::exception&) {
        web_upload_server::log_error("Categories endpoint failed after retry", trace_of(std::current_exception()));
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
        const std::int64_t page = page_text.empty() ? 1 : parse_whole_number(page_text);
        const std::int64_t per_page = limit_text.empty() ? 12 : parse_whole_number(limit_text);
        json result = m_db.get_paginated_documents(filters, page, per_page);
        json data;
        data["success"] = true;
        data["data"] = std::move(result["data"]);
        data["pagination"] = std::move(result["pagination"]);
        return json_reply(data);
    } catch (const std::exception&) {
        return json_failure("Internal server error", 500);
    }
}

WebReply WebUploadHandler::_api_get_document_details(std::int64_t doc_id)
{
    try {
        const std::optional<json> record = doc_id < 0 ? std::nullopt : m_db.get_document_by_id(doc_id);
        if (!record || record->is_null())
            return json_failure("Document with ID " + std::to_string(doc_id) + " not found", 404);
        const json file_path = record->contains("file_path") ? (*record)["file_path"] : json(nullptr);
        const bool has_file = file_path.is_string() && !file_path.get<std::string>().empty() &&
                              fs::exists(fs::path(file_path.get<std::string>()));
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
// The record and its existing file, or none.
std::optional<std::pair<json, fs::path>> document_with_file(DocumentDatabase& db, std::int64_t doc_id)
{
    const std::optional<json> record = db.get_document_by_id(doc_id);
    if (!record || record->is_null() || !record->contains("file_path") || !(*record)["file_path"].is_string())
        return std::nullopt;
    const std::string file_path = (*record)["file_path"].get<std::string>();
    if (file_path.empty() || !fs::exists(fs::path(file_path)))
        return std::nullopt;
    return std::make_pair(*record, fs::path(file_path));
}
}  // namespace

WebReply WebUploadHandler::_serve_document_preview(std::int64_t doc_id)
{
    try {
        const auto found = document_with_file(m_db, doc_id);
        if (!found)
            return WebReply::error(404, "File Not Found");
        return file_reply(found->second, mime_type_of(found->second.filename().string()));
    } catch (const std::exception&) {
        return WebReply::error(500, "Error serving file");
    }
}

WebReply WebUploadHandler::_download_document(std::int64_t doc_id)
{
    try {
        const auto found = document_with_file(m_db, doc_id);
        if (!found)
            return WebReply::error(404, "File Not Found");
        const json& record = found->first;
        std::string name = record.contains("name") && record["name"].is_string() ? record["name"].get<std::string>()
                                                                                 : std::string();
        const std::string extension = extension_of(found->second.string());
        if (!extension.empty() && !ends_with_ignoring_case(name, extension))
            name += extension;
        WebReply reply = file_reply(found->second, mime_type_of(found->second.filename().string()));
        reply.headers.emplace_back("Content-Disposition", web_upload_server::content_disposition(name));
        return reply;
    } catch (const std::exception&) {
        return WebReply::error(500, "Error serving file");
    }
}

// ---------------------------------------------------------------------------------------------------------
// HTTP server

namespace {

// The upload's file parts live in temporary files of the private temp folder until the answer is built.
class TemporaryFiles {
public:
    TemporaryFiles() = default;
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;
    ~TemporaryFiles()
    {
        for (const fs::path& file : m_files) {
            std::error_code ec;
            fs::remove(file, ec);
        }
    }
    // A new empty file and its open descriptor.
    std::pair<fs::path, int> create()
    {
        std::string pattern = (private_temp_folder() / "upload-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            throw std::runtime_error(std::string("cannot create a temporary file: ") + std::strerror(errno));
        m_files.emplace_back(pattern);
        return {fs::path(pattern), fd};
    }

private:
    std::vector<fs::path> m_files;
};

bool write_all(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads a multipart/form-data body part by part: file parts (those named "file" or sent with a file name)
// are written to temporary files as they arrive, so a large upload is never held in memory.
std::optional<UploadForm> read_upload_form(const httplib::Request& req, const httplib::ContentReader& reader,
                                           TemporaryFiles& files)
{
    if (!req.is_multipart_form_data())
        return std::nullopt;
    UploadForm form;
    UploadPart* current = nullptr;
    int fd = -1;
    bool failed = false;
    const auto close_current = [&] {
        if (fd >= 0 && ::close(fd) != 0)
            failed = true;
        fd = -1;
    };
    try {
        const bool read = reader(
            [&](const httplib::MultipartFormData& header) {
                close_current();
                UploadPart part;
                const bool is_file = header.name == "file" || !header.filename.empty();
                if (!header.filename.empty())
                    part.filename = header.filename;
                if (is_file) {
                    auto [path, descriptor] = files.create();
                    part.file = path;
                    fd = descriptor;
                }
                current = &form.parts.emplace(header.name, std::move(part))->second;
                return true;
            },
            [&](const char* data, std::size_t length) {
                if (!current)
                    return false;
                if (fd >= 0) {
                    if (!write_all(fd, data, length)) {
                        failed = true;
                        return false;
                    }
                } else {
                    current->value.append(data, length);
                }
                return true;
            });
        close_current();
        if (!read || failed)
            return std::nullopt;
    } catch (const std::exception&) {
        close_current();
        return std::nullopt;
    }
    return form;
}

std::string request_line(const httplib::Request& req)
{
    return req.method + " " + req.target + " " + req.version;
}

}  // namespace

struct WebUploadServer::Impl {
    explicit Impl(DocumentDatabase& database) : db(database) {}

    void send(const httplib::Request& req, const WebReply& reply, httplib::Response& res)
    {
        // A 200 left open lets the library answer a Range request with 206 and the part asked for.
        res.status = reply.status == 200 ? -1 : reply.status;
        if (reply.error_message) {
            std::cerr << req.remote_addr << " - - " << log_time_bracket() << " code " << reply.status
                      << ", message " << *reply.error_message << std::endl;
            // One request per connection: the library adds "Connection: close" itself.
            res.set_content(error_page(reply.status, *reply.error_message), "text/html;charset=utf-8");
            return;
        }
        for (const auto& [key, value] : reply.headers)
            res.set_header(key, value);
        if (!reply.stream) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        std::shared_ptr<std::istream> stream = reply.stream;
        res.set_content_provider(
            static_cast<std::size_t>(reply.stream_size), reply.content_type,
            [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (static_cast<std::size_t>(stream->tellg()) != offset)
                    stream->seekg(static_cast<std::streamoff>(offset));
                std::vector<char> buffer(std::min<std::size_t>(length, 64 * 1024));
                stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                const std::streamsize got = stream->gcount();
                // A file that shrank while it was sent ends the connection.
                return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
            });
    }

    DocumentDatabase& db;
    httplib::Server server;
    std::optional<WebUploadHandler> handler;
    int port = 0;
    std::atomic<bool> serving{false};
};

WebUploadServer::WebUploadServer(DocumentDatabase& db) : m_impl(std::make_unique<Impl>(db))
{
    httplib::Server& server = m_impl->server;
    Impl* impl = m_impl.get();
    // One request at a time, one request per connection, and a silent client cannot hold the server for long.
    server.new_task_queue = [] { return new httplib::ThreadPool(1); };
    server.set_keep_alive_max_count(1);
    // The wait for a request's first byte is the keep-alive time-out, the rest the read time-out.
    server.set_read_timeout(15, 0);
    server.set_keep_alive_timeout(5);
    // Not the library's default SO_REUSEPORT: that lets a second server share a bound port.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Routes go by the raw target (the library's own router decodes it and drops the query).
    server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "POST" && req.target == "/api/upload")
            return httplib::Server::HandlerResponse::Unhandled;
        if (req.method == "GET")
            impl->send(req, impl->handler->do_GET(req.target), res);
        else if (req.method == "POST")
            impl->send(req, impl->handler->do_POST(req.target, std::nullopt), res);
        else
            impl->send(req, WebReply::error(501, "Unsupported method ('" + req.method + "')"), res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Post("/api/upload",
                [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                    TemporaryFiles files;
                    const std::optional<UploadForm> form = read_upload_form(req, reader, files);
                    impl->send(req, impl->handler->do_POST(req.target, form), res);
                });
    // The default handler puts the exception's text into a header; the client learns nothing here.
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        std::cerr << "Exception while handling " << request_line(req) << "\n" << trace_of(error) << std::endl;
        res = httplib::Response();
        res.status = 500;
        res.set_content(error_page(500, "Internal Server Error"), "text/html;charset=utf-8");
    });
    // Errors the library answers itself (a malformed request, a body that is too large) get the same page.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.has_header("Content-Type"))
            return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(error_page(res.status, reason_of(res.status)), "text/html;charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const std::string size = res.body.empty() ? "-" : std::to_string(res.body.size());
        std::cerr << req.remote_addr << " - - " << log_time_bracket() << " \"" << request_line(req) << "\" "
                  << res.status << " " << size << std::endl;
    });
}

WebUploadServer::~WebUploadServer()
{
    stop();
}

void WebUploadServer::bind(int port)
{
    int bound = port;
    if (port == 0) {
        bound = m_impl->server.bind_to_any_port("0.0.0.0");
        if (bound < 0)
            throw std::runtime_error("cannot bind a port: " + std::string(std::strerror(errno)));
    } else if (!m_impl->server.bind_to_port("0.0.0.0", port)) {
        const int error = errno;
        throw std::runtime_error("cannot bind port " + std::to_string(port) + ": " +
                                 (error ? std::strerror(error) : "address in use"));
    }
    m_impl->port = bound;
    m_impl->handler.emplace(m_impl->db, bound);
}

void WebUploadServer::set_read_timeout_seconds(int seconds)
{
    m_impl->server.set_read_timeout(seconds, 0);
    m_impl->server.set_keep_alive_timeout(seconds);
}

int WebUploadServer::port() const
{
    return m_impl->port;
}

bool WebUploadServer::serve()
{
    if (!m_impl->handler)
        throw std::logic_error("serve() before bind()");
    m_impl->serving = true;
    const bool served = m_impl->server.listen_after_bind();
    m_impl->serving = false;
    return served;
}

void WebUploadServer::stop()
{
    if (!m_impl->serving)
        return;
    // stop() before the accept loop has begun would be lost.
    for (int i = 0; i < 200 && !m_impl->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_impl->server.stop();
}

void web_upload_server::run(std::optional<int> port)
{
    load_module();
    setup_logging();
    const int chosen = port.value_or(PORT);
    try {
        DocumentDatabase db(database_path());
        WebUploadServer server(db);
        server.bind(chosen);
        log_info("Starting httpd on port " + std::to_string(chosen) + "...");
        if (!server.serve())
            throw std::runtime_error("the server stopped serving");
    } catch (const std::exception&) {
        log_error("Web server failed with exception", trace_of(std::current_exception()));
    }
}
