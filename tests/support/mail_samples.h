#pragma once
// Mail messages for the import tests, written out by hand so every header is exactly what a test
// names (CRLF line ends, as a server stores them).
#include <QByteArray>
#include <string>
#include <vector>

namespace mail_samples {

// Bytes that look like a small PDF and hold every byte value, so a wrong transfer decoding shows.
inline std::string pdf_bytes(const std::string& marker)
{
    std::string bytes = "%PDF-1.4\n% " + marker + "\n";
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return bytes + "\n%%EOF\n";
}

inline std::string base64_lines(const std::string& bytes)
{
    const QByteArray encoded = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
    std::string lines;
    for (qsizetype at = 0; at < encoded.size(); at += 76)
        lines += encoded.mid(at, 76).toStdString() + "\r\n";
    return lines;
}

inline std::string quoted_printable(const std::string& bytes)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    size_t line = 0;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        std::string piece;
        if ((c >= 33 && c <= 126 && c != '=') || c == ' ')
            piece = std::string(1, static_cast<char>(c));
        else
            piece = std::string("=") + hex[c >> 4] + hex[c & 15];
        if (line + piece.size() > 75) {
            out += "=\r\n";
            line = 0;
        }
        out += piece;
        line += piece.size();
    }
    return out + "\r\n";
}

struct Part {
    std::string headers;  // "Content-Type: ...\r\n..." without the blank line
    std::string body;
};

inline Part pdf_part(const std::string& type_line, const std::string& disposition_line, const std::string& bytes,
                     bool quoted = false)
{
    std::string headers = "Content-Type: " + type_line + "\r\n";
    if (!disposition_line.empty())
        headers += "Content-Disposition: " + disposition_line + "\r\n";
    headers += std::string("Content-Transfer-Encoding: ") + (quoted ? "quoted-printable" : "base64") + "\r\n";
    return Part{headers, quoted ? quoted_printable(bytes) : base64_lines(bytes)};
}

inline Part text_part(const std::string& text)
{
    return Part{"Content-Type: text/plain; charset=utf-8\r\n", text + "\r\n"};
}

// `headers` are the top headers (Subject, Date, ...) with CRLF ends; the parts go into a
// multipart/mixed body.
inline std::string message(const std::string& headers, const std::vector<Part>& parts,
                           const std::string& boundary = "quillbox-boundary")
{
    std::string text = "From: sender@example.com\r\nTo: tester@example.com\r\n" + headers +
                       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    for (const Part& part : parts)
        text += "--" + boundary + "\r\n" + part.headers + "\r\n" + part.body;
    return text + "--" + boundary + "--\r\n";
}

// A message/rfc822 part holding `inner`.
inline Part attached_message(const std::string& inner)
{
    return Part{"Content-Type: message/rfc822\r\n", inner};
}

// A message with one base64 PDF attachment named `file_name`.
inline std::string simple_pdf_message(const std::string& subject, const std::string& file_name,
                                      const std::string& bytes)
{
    return message("Subject: " + subject + "\r\nDate: Tue, 04 Mar 2025 10:00:00 +0000\r\n",
                   {text_part("See attached."),
                    pdf_part("application/pdf", "attachment; filename=\"" + file_name + "\"", bytes)});
}

}  // namespace mail_samples
