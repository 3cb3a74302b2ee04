#pragma once
// Reads a multipart/form-data body that was spooled to disk, part by part, into an UploadForm. The
// MIME library stays inside form_reader.cpp.
#include "http/upload_form.h"

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

namespace http {

// Whether a content type names multipart/form-data, in any case and with any parameters.
bool is_form_data(const std::string& content_type);

// The boundary of a multipart/form-data content type; none for any other type.
std::optional<std::string> form_boundary(const std::string& content_type);

struct FormLimits {
    std::size_t max_field_bytes = 1024 * 1024;  // a text field
    std::size_t max_text_bytes = 4 * 1024 * 1024;  // all text fields together
    std::size_t max_parts = 1000;
};

struct [[nodiscard]] FormReadResult {
    std::optional<UploadForm> form;  // none: no readable form (or a limit refused it)
    int refused_status = 0;          // 413 when a limit was passed
    std::string refusal;             // its message
};

// Text fields past their limits and parts beyond the limit stop the read at once, before anything
// more is written; file parts go through `writer`.
FormReadResult read_form(std::istream& body, const std::string& boundary, const FormLimits& limits,
                         UploadFormWriter& writer);

}  // namespace http
