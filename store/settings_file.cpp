#include "store/settings_file.h"

#include "store/store_files.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json default_settings()
{
    ordered_json settings;
    settings["storage_method"] = "filesystem";
    settings["storage_directory"] = "images";
    settings["db_path"] = "database/documents.db";
    settings["show_disclaimer"] = true;
    settings["tesseract_cmd"] = "";
    return settings;
}

ordered_json get_settings(const fs::path& settings_file)
{
    std::error_code ec;
    if (!fs::exists(settings_file, ec))
        return default_settings();
    try {
        std::ifstream in(settings_file, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open " + settings_file.string());
        return ordered_json::parse(in);
    } catch (const std::exception& e) {
        std::cout << "Error loading settings: " << e.what() << std::endl;
        return default_settings();
    }
}

void write_file_atomically(const fs::path& file, const std::string& bytes)
{
    if (file.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
    }
    store_files::place_bytes(file, bytes, /*replace=*/true);
}

void write_json_file_atomically(const fs::path& file, const ordered_json& value, int indent)
{
    write_file_atomically(file, value.dump(indent, ' ', true, ordered_json::error_handler_t::replace));
}

bool json_truthy(const nlohmann::ordered_json& value)
{
    if (value.is_null())
        return false;
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string())  // json::empty() is false for every string
        return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object())
        return !value.empty();
    return true;
}
