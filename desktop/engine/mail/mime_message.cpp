/*
 * Parses a mail message with GMime and gives out its first headers, its Date and its leaf parts,
 * and separately decodes RFC 2047 encoded words in header text. The constructor parses the bytes
 * once and walks the part tree into Impl, storing each leaf part and its file name at the same
 * index, so part_file_names and part_content number parts alike. File names come from the raw
 * header with encoded words masked, so GMime's parameter parser returns them as sent.
 * decode_encoded_words splits text into plain and encoded words, joins runs of one charset and
 * converts each run through decode_charset.
 */
#include "desktop/engine/mail/mime_message.h"

#include <gmime/gmime.h>

#include <QByteArray>
#include <cerrno>
#include <mutex>

namespace {
void initialize_gmime()
{
    // std::call_once makes the first uses from several threads run g_mime_init exactly once; every
    // entry point that needs GMime calls this first.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference and drops it on scope exit; copying is deleted so the reference is
// released once, and a null object is allowed.
template <typename T>
struct GRef {
    T* object = nullptr;
    explicit GRef(T* o = nullptr) : object(o) {}
    ~GRef()
    {
        if (object)
            g_object_unref(object);
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Folding line breaks go, the blank after them stays; the blank after the colon goes too.
std::string unfold(const char* raw)
{
    std::string text;
    for (const char* p = raw; *p; ++p) {
        if (*p == '\r' && p[1] == '\n')
            ++p;
        // After a CRLF has been reduced to its LF, an LF before a blank or at the end is a fold
        // and is dropped; "a\r\n b" becomes "a b". A lone LF before other text stays.
        if (*p == '\n' && (is_blank(p[1]) || p[1] == '\0'))
            continue;
        if (*p == '\r' && p[1] == '\0')
            continue;
        text += *p;
    }
    const size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

// GMime decodes RFC 2047 words inside parameter values ("=?utf-8?B?...?="), which the file name must
// keep as sent. Hiding the "?" after each "=" lets GMime do the rest of the parameter grammar (quoting,
// RFC 2231 continuations and charsets) without seeing an encoded word.
const std::string kQuestionMask = "\xEE\x80\x80";  // U+E000, private use

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement is never scanned again for
    // `from`.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::optional<std::string> raw_parameter(GMimeObject* object, const char* header_name, const char* parameter)
{
    GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), header_name);
    if (!header || !g_mime_header_get_raw_value(header))
        return std::nullopt;
    std::string raw = g_mime_header_get_raw_value(header);
    // The mask is applied only when the raw value does not already hold U+E000; otherwise
    // unmasking would turn a real U+E000 into "?".
    const bool masked = raw.find(kQuestionMask) == std::string::npos;
    if (masked)
        raw = replace_all(raw, "=?", "=" + kQuestionMask);
    const char* value = nullptr;
    std::optional<std::string> result;
    // The header name picks the parser: Content-Disposition and Content-Type have different GMime
    // types, and each GRef drops its parsed object after the value is copied out.
    if (g_ascii_strcasecmp(header_name, "Content-Disposition") == 0) {
        GRef<GMimeContentDisposition> disposition(g_mime_content_disposition_parse(nullptr, raw.c_str()));
        if (disposition.object && (value = g_mime_content_disposition_get_parameter(disposition.object, parameter)))
            result = value;
    } else {
        GRef<GMimeContentType> type(g_mime_content_type_parse(nullptr, raw.c_str()));
        if (type.object && (value = g_mime_content_type_get_parameter(type.object, parameter)))
            result = value;
    }
    if (result && masked)
        result = replace_all(*result, kQuestionMask, "?");
    return result;
}

std::optional<std::string> part_file_name(GMimeObject* part)
{
    // The Content-Disposition filename wins over the Content-Type name when both are present.
    if (std::optional<std::string> name = raw_parameter(part, "Content-Disposition", "filename"))
        return name;
    return raw_parameter(part, "Content-Type", "name");
}

// Bytes in `charset` to text; undecodable bytes become U+FFFD, one each.
QString decode_charset(const std::string& bytes, const std::string& charset)
{
    // UTF-8 and an empty charset skip iconv, and a charset iconv cannot open falls back to UTF-8
    // as well, where QString substitutes malformed bytes.
    if (charset.empty() || g_ascii_strcasecmp(charset.c_str(), "utf-8") == 0 ||
        g_ascii_strcasecmp(charset.c_str(), "utf8") == 0)
        return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    initialize_gmime();
    iconv_t converter = g_mime_iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1))
        return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    std::string utf8;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    bool flushing = false;
    while (true) {
        char* out = buffer;
        size_t out_left = sizeof(buffer);
        // Once all input is converted, a second call with null input flushes any pending shift
        // state; the loop ends only after that flush succeeds.
        const size_t done = flushing ? iconv(converter, nullptr, nullptr, &out, &out_left)
                                     : iconv(converter, &in, &in_left, &out, &out_left);
        // errno is saved at once because the append below may change it.
        const int error = errno;
        utf8.append(buffer, static_cast<size_t>(out - buffer));
        if (done != static_cast<size_t>(-1)) {
            if (flushing)
                break;
            flushing = true;
            continue;
        }
        // E2BIG only means the 4096-byte buffer filled; its bytes are already appended, so the
        // call is repeated with an empty buffer.
        if (error == E2BIG)
            continue;
        if (flushing || in_left == 0)
            break;
        // EILSEQ or a sequence cut off at the end: one replacement character, then the next byte.
        utf8 += "\xEF\xBF\xBD";
        ++in;
        --in_left;
    }
    g_mime_iconv_close(converter);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

struct Word {
    bool encoded = false;
    std::string bytes;    // raw text, or an encoded word's decoded bytes
    std::string charset;  // encoded words only, lower case, without an RFC 2231 language
};

// Returns -1 for any character that is not a hex digit, which decode_q uses to keep a malformed
// "=" literally.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string decode_q(std::string_view text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            bytes += ' ';
        } else if (text[i] == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// "=?charset?B|Q?text?=" at `at`; its length, or 0 when no encoded word starts there.
size_t parse_encoded_word(std::string_view text, size_t at, Word& word)
{
    if (text.compare(at, 2, "=?") != 0)
        return 0;
    const size_t charset_end = text.find('?', at + 2);
    // Both the encoding letter and the '?' after it must exist, or the text is not an encoded
    // word.
    if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() || text[charset_end + 2] != '?')
        return 0;
    const char encoding = static_cast<char>(g_ascii_toupper(text[charset_end + 1]));
    if (encoding != 'B' && encoding != 'Q')
        return 0;
    const size_t payload = charset_end + 3;
    const size_t end = text.find("?=", payload);
    if (end == std::string_view::npos)
        return 0;
    std::string charset(text.substr(at + 2, charset_end - at - 2));
    if (charset.find_first_of(" \t") != std::string::npos)
        return 0;
    // An RFC 2231 language suffix is cut and the name lowered so runs compare equal:
    // "=?UTF-8*en?Q?a_b?=" gives charset "utf-8", bytes "a b" and a length of 18.
    charset = charset.substr(0, charset.find('*'));
    for (char& c : charset)
        c = static_cast<char>(g_ascii_tolower(c));
    const std::string_view encoded = text.substr(payload, end - payload);
    word.encoded = true;
    word.charset = charset;
    if (encoding == 'B') {
        const QByteArray decoded =
            QByteArray::fromBase64(QByteArray(encoded.data(), static_cast<qsizetype>(encoded.size())));
        word.bytes.assign(decoded.constData(), static_cast<size_t>(decoded.size()));
    } else {
        word.bytes = decode_q(encoded);
    }
    return end + 2 - at;
}
}  // namespace

QString decode_encoded_words(std::string_view header_text)
{
    std::vector<Word> words;
    std::string plain;
    for (size_t i = 0; i < header_text.size();) {
        Word word;
        // A nonzero length means an encoded word was consumed; any plain text gathered before it
        // is closed off as its own word first.
        if (const size_t length = parse_encoded_word(header_text, i, word)) {
            if (!plain.empty())
                words.push_back(Word{false, std::move(plain), {}});
            plain.clear();
            words.push_back(std::move(word));
            i += length;
        } else {
            plain += header_text[i++];
        }
    }
    if (!plain.empty())
        words.push_back(Word{false, std::move(plain), {}});

    QString text;
    for (size_t i = 0; i < words.size(); ++i) {
        const Word& word = words[i];
        if (!word.encoded) {
            // Plain text made only of blanks and lying between two encoded words is dropped, as
            // RFC 2047 requires; blank text elsewhere stays.
            const bool between_words = i > 0 && i + 1 < words.size() && words[i - 1].encoded && words[i + 1].encoded;
            if (between_words && word.bytes.find_first_not_of(" \t") == std::string::npos)
                continue;
            text += QString::fromUtf8(word.bytes.data(), static_cast<qsizetype>(word.bytes.size()));
            continue;
        }
        // Senders split a multi-byte character across words of one charset: decode such runs whole.
        std::string bytes = word.bytes;
        size_t next = i + 1;
        // Gathers following encoded words of the same charset, skipping one blank-only plain word
        // between them: "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=" joins C3 A9 and decodes as one "é"
        // rather than two replacement characters.
        while (true) {
            size_t probe = next;
            if (probe < words.size() && !words[probe].encoded &&
                words[probe].bytes.find_first_not_of(" \t") == std::string::npos)
                ++probe;
            if (probe >= words.size() || !words[probe].encoded || words[probe].charset != word.charset)
                break;
            bytes += words[probe].bytes;
            next = probe + 1;
        }
        text += decode_charset(bytes, word.charset);
        // Set to the last word of the run so the loop's increment continues after it.
        i = next - 1;
    }
    return text;
}

struct MimeMessage::Impl {
    GMimeMessage* message = nullptr;
    // Non-owning pointers into `message`'s tree, valid as long as `message` is held; file_names
    // has the same length and order.
    std::vector<GMimePart*> parts;
    std::vector<std::optional<std::string>> file_names;

    ~Impl()
    {
        if (message)
            g_object_unref(message);
    }
};

MimeMessage::MimeMessage(std::string_view bytes) : m_impl(std::make_unique<Impl>())
{
    initialize_gmime();
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.object));
    // A null result is the only parse failure detected; partial or odd input that GMime accepts
    // still yields a message.
    m_impl->message = g_mime_parser_construct_message(parser.object, nullptr);
    if (!m_impl->message)
        throw MimeError("the message cannot be parsed");

    // Depth first, in order, without recursion: a hostile message may nest deeply.
    std::vector<GMimeObject*> pending;
    if (GMimeObject* top = g_mime_message_get_mime_part(m_impl->message))
        pending.push_back(top);
    while (!pending.empty()) {
        GMimeObject* object = pending.back();
        pending.pop_back();
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            // Children are pushed last to first so that popping the stack visits them in document
            // order.
            for (int i = g_mime_multipart_get_count(multipart); i-- > 0;)
                pending.push_back(g_mime_multipart_get_part(multipart, i));
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            // An attached message/rfc822 part is entered through its inner message's top part, so
            // its leaves join the same list.
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (GMimeObject* top = inner ? g_mime_message_get_mime_part(inner) : nullptr)
                pending.push_back(top);
        } else if (GMIME_IS_PART(object)) {
            m_impl->parts.push_back(GMIME_PART(object));
            m_impl->file_names.push_back(part_file_name(object));
        }
    }
}

MimeMessage::~MimeMessage() = default;

std::optional<std::string> MimeMessage::header(const char* name) const
{
    GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(m_impl->message)), name);
    if (!header || !g_mime_header_get_raw_value(header))
        return std::nullopt;
    // Only the first header of that name is read; its raw value is unfolded, with encoded words
    // left undecoded.
    return unfold(g_mime_header_get_raw_value(header));
}

std::optional<QDate> MimeMessage::date() const
{
    GDateTime* when = g_mime_message_get_date(m_impl->message);
    if (!when)
        return std::nullopt;
    int year = 0, month = 0, day = 0;
    g_date_time_get_ymd(when, &year, &month, &day);
    // Year, month and day are taken in the GDateTime's own zone; a date QDate rejects yields none.
    const QDate date(year, month, day);
    return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
}

const std::vector<std::optional<std::string>>& MimeMessage::part_file_names() const
{
    return m_impl->file_names;
}

std::string MimeMessage::part_content(size_t index) const
{
    // at() throws std::out_of_range for an index past the parts; a part without content gives an
    // empty string.
    GMimeDataWrapper* content = g_mime_part_get_content(m_impl->parts.at(index));
    if (!content)
        return {};
    GRef<GMimeStream> sink(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, sink.object) < 0)
        throw MimeError("the attachment cannot be decoded");
    // The byte array belongs to the memory stream, so its bytes are copied out before the sink
    // reference is dropped.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.object));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}
