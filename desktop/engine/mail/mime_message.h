#pragma once
// A parsed mail message behind GMime: its headers, its date and its leaf parts in depth-first order,
// attached messages (message/rfc822) included, which GMime's own part walk does not enter.
// An object belongs to one thread; separate objects may be used on separate threads.
#include <QDate>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class MimeError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MimeMessage final {
public:
    // Throws MimeError when the bytes hold no message at all.
    explicit MimeMessage(std::string_view bytes);
    ~MimeMessage();
    MimeMessage(const MimeMessage&) = delete;
    MimeMessage& operator=(const MimeMessage&) = delete;

    // The first header of that name, unfolded, its encoded words left as they are.
    std::optional<std::string> header(const char* name) const;

    // The calendar date of the Date header in the header's own time zone; none when the header is
    // missing or cannot be read.
    std::optional<QDate> date() const;

    // One entry per leaf part (multipart containers are not parts here): its file name, from the
    // Content-Disposition's filename, else the Content-Type's name. RFC 2231 encodings are decoded;
    // RFC 2047 encoded words are not, so the name is what the sender wrote. None when there is none.
    const std::vector<std::optional<std::string>>& part_file_names() const;

    // The leaf part's content decoded from its transfer encoding (base64, quoted-printable, ...).
    std::string part_content(size_t index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Decodes the RFC 2047 encoded words of a header text: each run of words by its named character set
// (UTF-8 when none is named or the name is unknown), bytes that do not decode become U+FFFD, blanks
// between two encoded words are dropped, everything else stays as it is.
QString decode_encoded_words(std::string_view header_text);
