#include "http/form_reader.h"

#include <Poco/Exception.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/String.h>

#include <algorithm>
#include <vector>

namespace http {
namespace {

// The value and parameters of a header such as Content-Type or Content-Disposition.
std::pair<std::string, Poco::Net::NameValueCollection> split_header_value(const std::string& value)
{
    std::string main_value;
    Poco::Net::NameValueCollection parameters;
    Poco::Net::MessageHeader::splitParameters(value, main_value, parameters);
    return {Poco::trim(main_value), parameters};
}

FormReadResult refused(std::string message)
{
    return {std::nullopt, 413, std::move(message)};
}

FormReadResult finished(UploadFormWriter& writer, bool read_ok)
{
    return {writer.finish(read_ok), 0, {}};
}

}  // namespace

bool is_form_data(const std::string& content_type)
{
    return Poco::icompare(split_header_value(content_type).first, "multipart/form-data") == 0;
}

std::optional<std::string> form_boundary(const std::string& content_type)
{
    if (!is_form_data(content_type))
        return std::nullopt;
    const std::string boundary = split_header_value(content_type).second.get("boundary", "");
    if (boundary.empty())
        return std::nullopt;
    return boundary;
}

FormReadResult read_form(std::istream& body, const std::string& boundary, const FormLimits& limits,
                         UploadFormWriter& writer)
{
    std::vector<char> buffer(64 * 1024);
    try {
        // The reader hands over each part's bytes exactly as sent, whatever type the part claims (a
        // message/rfc822 or multipart file is not taken apart), and limits the part headers itself.
        Poco::Net::MultipartReader reader(body, boundary);
        std::size_t parts = 0;
        std::size_t text_bytes = 0;
        while (reader.hasNextPart()) {
            if (++parts > limits.max_parts)
                return refused("Too many form parts");
            Poco::Net::MessageHeader header;
            reader.nextPart(header);
            // Browsers send a file name's backslashes as they are (C:\DCIM\a.jpg from some phones and
            // older browsers) and write a quote as %22, never as a quoted pair; the header parser would
            // read each backslash as an escape and drop it, so each is doubled first.
            std::string disposition_text = header.get("Content-Disposition", "");
            Poco::replaceInPlace(disposition_text, std::string("\\"), std::string("\\\\"));
            const auto [disposition, parameters] = split_header_value(disposition_text);
            if (!writer.begin_part(parameters.get("name", ""), parameters.get("filename", "")))
                return finished(writer, false);
            const bool text_field = !writer.in_file_part();
            std::size_t field_bytes = 0;
            std::istream& content = reader.stream();
            // A read waits until its buffer is full: for a text field no more is asked for than the byte
            // past its limit, so a limit is answered while the body still arrives.
            const auto wanted = [&] {
                if (!text_field)
                    return buffer.size();
                const std::size_t room = std::min(limits.max_field_bytes - std::min(field_bytes, limits.max_field_bytes),
                                                  limits.max_text_bytes - std::min(text_bytes, limits.max_text_bytes));
                return std::min(buffer.size(), room + 1);
            };
            while (content.read(buffer.data(), static_cast<std::streamsize>(wanted())) || content.gcount() > 0) {
                const auto got = static_cast<std::size_t>(content.gcount());
                field_bytes += got;
                if (text_field && field_bytes > limits.max_field_bytes)
                    return refused("Form field too large");
                if (text_field && (text_bytes += got) > limits.max_text_bytes)
                    return refused("Form text too large");
                if (!writer.append(buffer.data(), got))
                    return finished(writer, false);
            }
            if (content.bad())
                return finished(writer, false);
        }
        return finished(writer, !body.bad());
    } catch (const Poco::Exception&) {
        return finished(writer, false);
    } catch (const std::exception&) {
        return finished(writer, false);
    }
}

}  // namespace http
