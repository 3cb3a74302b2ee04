/*
 * Builds a fixed-size modal dialog whose fields are filled from the JSON settings file read at
 * construction, and writes them back on Save. The constructor loads `settings` before build_rows,
 * because every field's starting text comes from stored_text over that object; center_over_parent
 * runs last, once the fixed size is set. The fields hold the edits until save_settings turns them
 * into a new object, writes it atomically and only then replaces `settings`; save_and_close
 * reports the outcome and closes the dialog only on success.
 */
#include "desktop/settings_dialog.h"
#include "ui/scrolling_rows.h"

#include "ui/ui_services.h"
#include "store/settings_file.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <cmath>

using nlohmann::ordered_json;

namespace {
// Rounds toward minus infinity, unlike integer division: a dialog 101 pixels wider than its window
// gives -51, not -50, so the odd pixel goes to the left or top.
int floor_half(int value)
{
    return static_cast<int>(std::floor(value / 2.0));
}

// The program chooser starts where the program is: the folder of the one entered (an absolute path), else
// of the tesseract found on PATH, else the home folder.
QString program_chooser_start(const QString& entered)
{
    const QFileInfo program(entered.trimmed());
    // An entry that is blank, relative, or in a folder that does not exist falls through to the
    // PATH search.
    if (!entered.trimmed().isEmpty() && program.isAbsolute() && program.absoluteDir().exists())
        return program.absolutePath();
    if (const QString found = QStandardPaths::findExecutable(QStringLiteral("tesseract")); !found.isEmpty())
        return QFileInfo(found).absolutePath();
    return QDir::homePath();
}
}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent, std::filesystem::path settings_file)
    : QDialog(parent), m_file(std::move(settings_file))
{
    settings = load_settings();
    setWindowTitle(QStringLiteral("Quillbox Settings"));
    setFixedSize(400, 300);
    setWindowModality(Qt::ApplicationModal);
    build_rows();
    center_over_parent();
}

ordered_json SettingsDialog::load_settings() const
{
    return get_settings(m_file);
}

// Text for a field: a stored string as it is, any other non-null value as its JSON text (5 becomes
// "5", true becomes "true"), and a missing or null key the default's string.
QString SettingsDialog::stored_text(const char* key) const
{
    const ordered_json defaults = default_settings();
    if (settings.is_object() && settings.contains(key)) {
        const ordered_json& value = settings[key];
        if (value.is_string())
            return QString::fromStdString(value.get<std::string>());
        if (!value.is_null())
            return QString::fromStdString(value.dump());
    }
    return QString::fromStdString(defaults[key].get<std::string>());
}

void SettingsDialog::build_rows()
{
    // The six rows need more than 300 pixels at common font sizes: they scroll, the buttons stay put.
    const auto [outer, scroll, content, rows] = add_scrolling_rows(this);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* storage = new QGroupBox(QStringLiteral("Storage Options"), content);
    auto* storage_layout = new QVBoxLayout(storage);
    storage_layout->addWidget(new QLabel(QStringLiteral("Document Storage Method:"), storage));
    filesystem_button = new QRadioButton(QStringLiteral("File System (better performance, separate files)"), storage);
    database_button = new QRadioButton(QStringLiteral("Database (better portability, single file)"), storage);
    for (QRadioButton* button : {filesystem_button, database_button}) {
        auto* line = new QHBoxLayout;
        line->setContentsMargins(20, 0, 0, 0);
        line->addWidget(button);
        storage_layout->addLayout(line);
    }
    // The group is exclusive, so checking one button unchecks the other; a stored method that
    // matches neither string leaves both unchecked, and storage_method keeps that value.
    auto* methods = new QButtonGroup(this);
    methods->addButton(filesystem_button);
    methods->addButton(database_button);
    storage_method = stored_text("storage_method");
    filesystem_button->setChecked(storage_method == QLatin1String("filesystem"));
    database_button->setChecked(storage_method == QLatin1String("database"));
    // Only the button turned on writes, so the other button's toggle-off cannot overwrite the
    // choice; until the user clicks, the stored value stays as it was.
    connect(filesystem_button, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            storage_method = QStringLiteral("filesystem");
    });
    connect(database_button, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            storage_method = QStringLiteral("database");
    });
    auto* directory_line = new QHBoxLayout;
    directory_line->addWidget(new QLabel(QStringLiteral("Storage Directory:"), storage));
    storage_directory_entry = new QLineEdit(stored_text("storage_directory"), storage);
    directory_line->addWidget(storage_directory_entry, 1);
    storage_layout->addLayout(directory_line);
    rows->addWidget(storage);

    auto* database = new QGroupBox(QStringLiteral("Database Settings"), content);
    auto* database_layout = new QHBoxLayout(database);
    database_layout->addWidget(new QLabel(QStringLiteral("Database File:"), database));
    db_path_entry = new QLineEdit(stored_text("db_path"), database);
    database_layout->addWidget(db_path_entry, 1);
    rows->addWidget(database);

    auto* note = new QLabel(QStringLiteral("Note: Changing storage method only affects new documents.\n"
                                           "Existing documents will remain in their original storage location."),
                            content);
    note->setStyleSheet(QStringLiteral("color: darkred;"));
    note->setWordWrap(true);
    rows->addWidget(note);

    auto* disclaimer = new QGroupBox(QStringLiteral("Disclaimer Settings"), content);
    auto* disclaimer_layout = new QVBoxLayout(disclaimer);
    show_disclaimer_check = new QCheckBox(QStringLiteral("Show usage disclaimer on startup"), disclaimer);
    // A missing key, or settings that are not an object, shows the disclaimer.
    const bool show = settings.is_object() && settings.contains("show_disclaimer")
                          ? json_truthy(settings["show_disclaimer"])
                          : true;
    show_disclaimer_check->setChecked(show);
    disclaimer_layout->addWidget(show_disclaimer_check);
    rows->addWidget(disclaimer);

    auto* ocr = new QGroupBox(QStringLiteral("OCR Settings"), content);
    auto* ocr_layout = new QVBoxLayout(ocr);
    ocr_layout->addWidget(new QLabel(QStringLiteral("Tesseract Executable Path:"), ocr));
    auto* ocr_line = new QHBoxLayout;
    tesseract_entry = new QLineEdit(stored_text("tesseract_cmd"), ocr);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), ocr);
    connect(browse, &QPushButton::clicked, this, &SettingsDialog::browse_tesseract);
    ocr_line->addWidget(tesseract_entry, 1);
    ocr_line->addWidget(browse);
    ocr_layout->addLayout(ocr_line);
    rows->addWidget(ocr);
    // The stretch keeps the groups at the top when they are shorter than the scroll area.
    rows->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(10, 6, 10, 10);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    auto* save = new QPushButton(QStringLiteral("Save"), this);
    // Neither button is an auto-default, so Enter in a line edit does not press Save or Cancel.
    save->setAutoDefault(false);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save, &QPushButton::clicked, this, &SettingsDialog::save_and_close);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    outer->addLayout(buttons);
}

void SettingsDialog::center_over_parent()
{
    QWidget* owner = parentWidget();
    if (!owner)
        return;
    const QRect area = owner->window()->geometry();
    // Example: window at x 100, 600 wide, dialog 400 wide: 100 + floor_half(200) = 200.
    move(area.x() + floor_half(area.width() - width()), area.y() + floor_half(area.height() - height()));
}

void SettingsDialog::browse_tesseract()
{
    const QString chosen =
        ui().open_executable(this, QStringLiteral("Select the tesseract program"), program_chooser_start(tesseract_entry->text()));
    // An empty result means the chooser was dismissed; the entry keeps its text then.
    if (!chosen.isEmpty())
        tesseract_entry->setText(chosen);
}

bool SettingsDialog::save_settings()
{
    // A fresh object: only the five fields and the keys in kSettingsKeptBySave that the loaded
    // settings have go into the file; storage_method is the member, not the buttons, and only the
    // tesseract path is trimmed.
    ordered_json values;
    values["storage_method"] = storage_method.toStdString();
    values["storage_directory"] = storage_directory_entry->text().toStdString();
    values["db_path"] = db_path_entry->text().toStdString();
    values["show_disclaimer"] = show_disclaimer_check->isChecked();
    values["tesseract_cmd"] = tesseract_entry->text().trimmed().toStdString();
    for (const char* key : kSettingsKeptBySave)
        if (settings.is_object() && settings.contains(key))
            values[key] = settings[key];
    try {
        write_json_file_atomically(m_file, values);
    } catch (const std::exception& e) {
        // On a failed write the message goes to last_error and `settings` stays as loaded.
        last_error = QString::fromLocal8Bit(e.what());
        return false;
    }
    settings = values;
    return true;
}

void SettingsDialog::save_and_close()
{
    // A failed save shows the error and leaves the dialog open, so the edits are not lost.
    if (!save_settings()) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Failed to save settings: ") + last_error);
        return;
    }
    ui().information(this, QStringLiteral("Settings"),
                     QStringLiteral("Settings saved successfully.\nRestart application for changes to take effect."));
    accept();
}
