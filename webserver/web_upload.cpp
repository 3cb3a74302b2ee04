/*
 * Handles a document upload form. It borrows a writing store without waiting, checks the form's
 * parts, merges typed tags with keywords drawn from the description, makes a control number and a
 * cleaned extension, and hands the received file to add_document. clean_extension and
 * extract_keywords serve the last steps, with stop_words behind extract_keywords. Each failure
 * becomes a JSON failure reply; a thrown exception becomes a 500 after its trace goes to the error
 * stream.
 */
#include "webserver/web_upload_server.h"

#include "store/document_db.h"
#include "store/store_files.h"
#include "webserver/web_json.h"

#include <QString>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

using json = nlohmann::ordered_json;
using namespace web_json;

namespace {

const std::unordered_set<std::u32string>& stop_words()
{
    // Built once, on the first call, and held as UTF-32 to match the words extract_keywords
    // compares; C++ makes this static's initialisation thread-safe.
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

std::string web_upload_server::clean_extension(const std::string& extension)
{
    // The extension becomes part of a file name: no control characters (NUL above all) or separators,
    // and short enough that the control number plus extension is a legal name.
    constexpr qsizetype kMaxCharacters = 16;
    const QString given = QString::fromStdString(extension);
    QString kept;
    // The loop runs over UTF-16 code units; Other_Control covers the C0 and C1 control characters,
    // NUL among them.
    for (const QChar c : given) {
        if (c.category() == QChar::Other_Control || c == u'/' || c == u'\\')
            continue;
        kept += c;
    }
    // A filtered extension of one code unit or none gives the empty string.
    if (kept.size() <= 1)
        return {};
    // Truncation counts UTF-16 code units. If the 16th unit is the first half of a surrogate pair,
    // the lone half is chopped and 15 units stay, so no half character reaches toStdString.
    if (kept.size() > kMaxCharacters) {
        kept.truncate(kMaxCharacters);
        if (kept.back().isHighSurrogate())
            kept.chop(1);
    }
    return kept.toStdString();
}

std::vector<std::string> web_upload_server::extract_keywords(const std::optional<std::string>& summary,
                                                             std::size_t top_n)
{
    if (!summary || summary->empty())
        return {};
    // Lower-casing first makes counting and stop-word checks ignore case. In UTF-32 each element
    // is one code point, which isLetterOrNumber takes whole; bad UTF-8 arrives as a replacement
    // character, which is not a letter.
    const std::u32string text = QString::fromUtf8(summary->data(), static_cast<qsizetype>(summary->size()))
                                    .toLower()
                                    .toStdU32String();
    std::vector<std::u32string> order;
    std::unordered_map<std::u32string, std::size_t> counts;
    std::u32string word;
    // Runs at each character that is neither letter nor digit and once after the loop. Words under
    // three code points and stop words are skipped; order records each word at its first sighting
    // only.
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
    // A stable sort by falling count keeps first-appearance order among equal counts: "cats dogs
    // cats birds" gives cats, dogs, birds.
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::u32string& a, const std::u32string& b) { return counts[a] > counts[b]; });
    // A top_n of zero empties the list.
    if (order.size() > top_n)
        order.resize(top_n);
    std::vector<std::string> keywords;
    for (const std::u32string& kept : order)
        keywords.push_back(QString::fromStdU32String(kept).toStdString());
    return keywords;
}

WebReply WebUploadHandler::_handle_upload(const std::optional<UploadForm>& form)
{
    try {
        // Each upload holds a store object of its own while it waits for the database's write lock; with
        // all of them taken, a further upload is turned away at once rather than holding a worker too.
        std::optional<StorePool::Lease> store = m_stores.writing->try_borrow();
        // The lease lives until the function returns, so it covers validation as well as
        // add_document.
        if (!store) {
            WebReply busy = json_failure("Server busy: too many uploads at once; try again shortly", 503);
            busy.headers.emplace_back("Retry-After", "1");
            return busy;
        }
        if (!form)
            return json_failure("Internal server error", 500);
        const auto& parts = form->parts;
        const auto file_part = parts.find("file");
        // A form with two file parts is refused, not read for its first one.
        if (file_part == parts.end() || parts.count("file") > 1)
            return json_failure("Internal server error", 500);
        // Absent fields take the fallback; present ones have bad UTF-8 replaced, so an empty value
        // counts as missing below.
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
        // The default "other" applies only when the field is absent; a present empty value stays
        // empty.
        const std::string document_type = value_of("document_type", "other");
        const std::string typed_tags = value_of("tags", "");

        std::vector<std::string> tags;
        std::unordered_set<std::string> seen;  // a search through the list would make many tags quadratic
        const auto add_tag = [&](const std::string& tag) {
            if (seen.insert(tag).second)
                tags.push_back(tag);
        };
        std::size_t start = 0;
        // The loop condition start <= size also visits the piece after the last comma: "a, b,"
        // gives "a", "b" and an empty piece, which is skipped. An empty string yields one empty
        // piece and no tag.
        while (start <= typed_tags.size()) {
            const std::size_t comma = std::min(typed_tags.find(',', start), typed_tags.size());
            const std::string piece = QString::fromStdString(typed_tags.substr(start, comma - start))
                                          .trimmed()
                                          .toStdString();
            if (!piece.empty())
                add_tag(piece);
            start = comma + 1;
        }
        // Typed tags come first. seen compares exact text, so a keyword already typed in the same
        // case is dropped, but "Tax" typed and "tax" drawn both stay.
        for (const std::string& keyword : web_upload_server::extract_keywords(description, 20))
            add_tag(keyword);
        std::string tag_text;
        for (const std::string& tag : tags)
            tag_text += (tag_text.empty() ? "" : ", ") + tag;

        // The first eight hex digits of a random UUID, upper-cased, as in DOC-1A2B3C4D.
        const std::string control_number =
            "DOC-" + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper().toStdString();
        // Only the extension of the last component counts, whichever separator the client used.
        std::string last_component = *client_file_name;
        const std::size_t separator = last_component.find_last_of("/\\");
        if (separator != std::string::npos)
            last_component = last_component.substr(separator + 1);
        // Bad UTF-8 is replaced before file_extension looks at the name; clean_extension then
        // drops controls and separators.
        const std::string extension = web_upload_server::clean_extension(store_files::file_extension(valid_utf8(last_component)));

        std::error_code ec;
        // The error-code form keeps a failing check from throwing filesystem_error; a missing or
        // non-regular file throws the runtime_error below, answered with a 500.
        if (!std::filesystem::is_regular_file(file_part->second.file, ec))
            throw std::runtime_error("cannot read the uploaded file");
        // The received file is handed over, not read: the store links it into its folder or streams it
        // into the BLOB, so a large upload never sits in memory. The form writer removes its own name.
        const AddResult added = (*store)->add_document({.name = name,
                                                        .control_number = control_number,
                                                        .category = category,
                                                        .date = date,
                                                        .content = HandedOverFile{file_part->second.file},
                                                        .extension = extension,
                                                        .summary = description,
                                                        .tags = tag_text,
                                                        .document_type = document_type});
        // No id means the store refused; reason_for_clients is the only text of the refusal the
        // client sees.
        if (!added.id)
            return json_failure("Failed to save document: " + added.reason_for_clients, 500);
        json data;
        data["success"] = true;
        data["document_id"] = *added.id;
        data["control_number"] = control_number;
        return json_reply(data);
    } catch (const std::exception&) {
        // The log file keeps only the start and the category failures; this goes to the error stream.
        std::cerr << "Upload failed\n" << http::exception_trace(std::current_exception()) << std::endl;
        // The client gets a generic message whatever failed; details stay on the server side.
        return json_failure("Internal server error", 500);
    }
}

