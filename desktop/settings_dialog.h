#pragma once
// File > Settings: shows the five settings of settings.json and writes exactly those five back on
// Save (other keys of the file are dropped). The caller runs exec(); nothing is written on Cancel.
#include <QDialog>
#include <filesystem>
#include <nlohmann/json.hpp>

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QRadioButton;

class SettingsDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsDialog)

public:
    explicit SettingsDialog(QWidget* parent, std::filesystem::path settings_file = "settings.json");

    nlohmann::ordered_json load_settings() const;
    // Writes the five keys from the fields; false when the file cannot be written (see last_error).
    bool save_settings();
    void save_and_close();  // the Save button
    void browse_tesseract();

    nlohmann::ordered_json settings;
    QString storage_method;  // may hold a stored value that neither button stands for
    QRadioButton* filesystem_button = nullptr;
    QRadioButton* database_button = nullptr;
    QLineEdit* storage_directory_entry = nullptr;
    QLineEdit* db_path_entry = nullptr;
    QCheckBox* show_disclaimer_check = nullptr;
    QLineEdit* tesseract_entry = nullptr;
    QString last_error;

private:
    void build_rows();
    void center_over_parent();
    QString stored_text(const char* key) const;

    std::filesystem::path m_file;
};
