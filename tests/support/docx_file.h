/*
 * Builds a .docx at the given path from a list of page texts. The pages become paragraphs of one
 * document.xml body, separated by page-break paragraphs, and that part is zipped with the two
 * fixed package parts a reader needs to find it. A failure to create or write the archive throws
 * std::runtime_error.
 */
#pragma once
// A minimal Word document (.docx: WordprocessingML in a ZIP archive) with one line of text per page, for
// the conversion tests and the benchmark. Links libzip.
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

inline void write_docx(const std::filesystem::path& file, const std::vector<std::string>& pages)
{
    std::string body;
    // For {"a","b","c"} this gives three text paragraphs with a break paragraph before the second
    // and third, so three pages.
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0)
            body += R"(<w:p><w:r><w:br w:type="page"/></w:r></w:p>)";
        body += "<w:p><w:r><w:t>" + pages[i] + "</w:t></w:r></w:p>";
    }
    // Kept alive until zip_close, which reads them: libzip does not copy buffers.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/word/document.xml" )"
         R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" )"
         R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
         R"(Target="word/document.xml"/></Relationships>)"},
        {"word/document.xml",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
             body + "</w:body></w:document>"},
    };
    int error = 0;
    // ZIP_TRUNCATE empties an existing file at the path, so a second call replaces the document
    // rather than adding to it.
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("cannot create " + file.string());
    for (const auto& [name, content] : entries) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        // zip_file_add does not take the source when it fails, so the source is freed here before
        // the archive is discarded.
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    // The entries are only written by zip_close; if it fails, the archive is still open and must
    // be discarded.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("cannot write " + file.string());
    }
}
