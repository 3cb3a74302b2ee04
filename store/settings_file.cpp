/*
 * Reads settings.json into an ordered JSON object, falling back to fixed defaults and replacing
 * text settings of the wrong type, and writes JSON or raw bytes to a file through store_files
 * after making its folder. json_truthy gives every reader one rule for taking a stored value as a
 * flag.
 */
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
    // ordered_json keeps insertion order, so these keys are dumped back in this order.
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
    // An error while checking counts as a missing file, so the defaults come back.
    if (!fs::exists(settings_file, ec))
        return default_settings();
    try {
        std::ifstream in(settings_file, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open " + settings_file.string());
        ordered_json settings = ordered_json::parse(in);
        if (settings.is_object()) {
            // A text setting of another type counts as its default, so one bad value cannot stop the
            // program; File > Settings then shows the default and writes it back.
            const ordered_json defaults = default_settings();
            // show_disclaimer is not checked here, and a value that is no object, such as a list,
            // is returned exactly as parsed.
            for (const char* key : {"storage_method", "storage_directory", "db_path", "tesseract_cmd"}) {
                const auto found = settings.find(key);
                if (found == settings.end() || found->is_string())
                    continue;
                std::cout << "Error loading settings: " << key << " is " << found->dump()
                          << ", not a text; using its default " << defaults[key].dump() << std::endl;
                *found = defaults[key];
            }
        }
        return settings;
    } catch (const std::exception& e) {
        std::cout << "Error loading settings: " << e.what() << std::endl;
        return default_settings();
    }
}

void write_file_atomically(const fs::path& file, const std::string& bytes)
{
    if (file.has_parent_path()) {
        std::error_code ec;
        // Made first so a file in a new folder can be written; a failure to make it is not
        // reported by this step.
        fs::create_directories(file.parent_path(), ec);
    }
    store_files::rewrite_user_file(file, bytes);
}

void write_json_file_atomically(const fs::path& file, const ordered_json& value, int indent)
{
    // ASCII-escaped (the true), and invalid UTF-8 inside a string becomes U+FFFD instead of making
    // dump throw.
    write_file_atomically(file, value.dump(indent, ' ', true, ordered_json::error_handler_t::replace));
}

bool json_truthy(const nlohmann::ordered_json& value)
{
    if (value.is_null())
        return false;
    if (value.is_boolean())
        return value.get<bool>();
    // Numbers go through double, so 0, -0 and 0.0 are false and 0.5 is true.
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string())  // json::empty() is false for every string
        return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object())
        return !value.empty();
    return true;
}
