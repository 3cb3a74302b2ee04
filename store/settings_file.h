#pragma once
// settings.json in the working directory: read afresh by every component that needs a setting.
#include <filesystem>
#include <nlohmann/json.hpp>

// How the readers take a stored value as a flag: null, false, zero and empty values are false.
bool json_truthy(const nlohmann::ordered_json& value);

// The five keys in their order with their defaults.
nlohmann::ordered_json default_settings();

// Settings the program reads that the settings dialog does not show: its Save keeps them (and drops
// only keys the program does not know).
inline constexpr const char* kSettingsKeptBySave[] = {"max_upload_mb"};

// The file's JSON as parsed (not merged with the defaults); the defaults when the file is missing, or
// when it cannot be read or parsed (then "Error loading settings: ..." is printed first). A text setting
// that holds another type (a number, null) is replaced by its default, with the same kind of line.
nlohmann::ordered_json get_settings(const std::filesystem::path& settings_file = "settings.json");

// Writes `value` as JSON indented by 4, ASCII only, to a temporary file beside `file` and moves it
// into place, so a failed write leaves the previous file intact. Creates the file's folder.
// Throws std::runtime_error with the reason on failure.
void write_json_file_atomically(const std::filesystem::path& file, const nlohmann::ordered_json& value,
                                int indent = 4);

// Writes `bytes` to a temporary file beside `file` and renames it into place; throws on failure.
void write_file_atomically(const std::filesystem::path& file, const std::string& bytes);
