#pragma once
// A per-test per-user folder and program folder in a temp folder, and a settings file beside them.
#include "store/document_db.h"
#include "store/paths.h"
#include "store/settings_file.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <memory>

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_appdata_base(m_dir / "appdata");
        set_program_folder(m_dir / "program");
    }

    std::filesystem::path appdata() const { return m_dir / "appdata"; }
    std::filesystem::path settings_file() const { return m_dir / "settings.json"; }
    std::filesystem::path db_path() const { return appdata() / "database" / "documents.db"; }

    void write_settings(const nlohmann::ordered_json& settings) { write_json_file_atomically(settings_file(), settings); }
    void use_database_strategy()
    {
        auto settings = default_settings();
        settings["storage_method"] = "database";
        write_settings(settings);
    }

    std::unique_ptr<DocumentDatabase> open_store(std::optional<std::filesystem::path> db_file = std::nullopt)
    {
        return std::make_unique<DocumentDatabase>(db_file, settings_file());
    }

    // A source file to add, with the given name and bytes.
    std::filesystem::path source_file(const std::string& name, const std::string& bytes = "content")
    {
        const auto file = m_dir / "sources" / name;
        write_text_file(file, bytes);
        return file;
    }

    TempFolder m_dir;
};
