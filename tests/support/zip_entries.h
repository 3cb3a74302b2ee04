#pragma once
// Reads a ZIP archive back for the tests that check what the program wrote into one.
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

struct ZipEntry {
    std::string name;
    std::string content;
    bool deflated = false;
};

// Every entry in archive order, with its bytes.
inline std::vector<ZipEntry> read_zip(const std::filesystem::path& archive_path)
{
    int error = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
    if (!archive)
        throw std::runtime_error("cannot open " + archive_path.string());
    std::vector<ZipEntry> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        std::string content(st.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, content.data(), st.size);
        zip_fclose(file);
        entries.push_back({st.name, content, st.comp_method == ZIP_CM_DEFLATE});
    }
    zip_close(archive);
    return entries;
}
