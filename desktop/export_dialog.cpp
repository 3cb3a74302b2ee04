/*
 * Builds a modal dialog that gathers an export folder and two options into an ExportOptions. The
 * Export button runs validate, which rejects an empty location and creates a missing folder, and
 * only then fills result and accepts. The Cancel button, the close box and Escape all reach
 * on_cancel, which puts result back to its default-constructed values. open_export_dialog runs the
 * dialog and returns result, so the caller sees the defaults unless Export succeeded.
 */
#include "desktop/export_dialog.h"

#include "ui/ui_services.h"

#include <QCheckBox>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

ExportDialog::ExportDialog(QWidget* parent, const QString& title) : QDialog(parent)
{
    setWindowTitle(title);
    setModal(true);
    // The equal minimum and maximum below fix the height at 400; only the width can change.
    resize(500, 400);
    setMinimumHeight(400);
    setMaximumHeight(400);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);

    auto* heading = new QLabel(QStringLiteral("Export Document Settings"), this);
    QFont heading_font(QStringLiteral("Helvetica"), 12);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    outer->addWidget(heading);

    auto* location_box = new QGroupBox(QStringLiteral("Export Location"), this);
    auto* location_row = new QHBoxLayout(location_box);
    location_entry = new QLineEdit(location_box);
    // Wide enough for about 50 average characters of the entry's font.
    location_entry->setMinimumWidth(location_entry->fontMetrics().averageCharWidth() * 50);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), location_box);
    // The stretch of 1 gives the entry all extra width while the button keeps its size.
    location_row->addWidget(location_entry, 1);
    location_row->addWidget(browse);
    outer->addWidget(location_box);

    auto* options_box = new QGroupBox(QStringLiteral("Export Options"), this);
    auto* options_column = new QVBoxLayout(options_box);
    compress_check = new QCheckBox(QStringLiteral("Compress files (create ZIP archive)"), options_box);
    // Compression starts on; images-only starts off.
    compress_check->setChecked(true);
    images_only_check = new QCheckBox(QStringLiteral("Export images only (no metadata)"), options_box);
    options_column->addWidget(compress_check);
    options_column->addWidget(images_only_check);
    outer->addWidget(options_box);

    auto* info = new QLabel(QStringLiteral("Export will create a folder with all selected documents and optionally "
                                           "compress them into a ZIP file."),
                            this);
    info->setWordWrap(true);
    info->setMaximumWidth(460);
    info->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    outer->addWidget(info);
    outer->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    auto* export_button = new QPushButton(QStringLiteral("Export"), this);
    // Both buttons get the same minimum width of about 15 average characters of the dialog's font.
    const int button_width = fontMetrics().averageCharWidth() * 15;
    cancel->setMinimumWidth(button_width);
    export_button->setMinimumWidth(button_width);
    // Being the default button, Export is what Enter triggers.
    export_button->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(export_button);
    outer->addLayout(buttons);

    connect(browse, &QPushButton::clicked, this, &ExportDialog::browse_location);
    connect(export_button, &QPushButton::clicked, this, &ExportDialog::on_export);
    connect(cancel, &QPushButton::clicked, this, &ExportDialog::on_cancel);

    if (parent) {
        const QPoint origin = parent->mapToGlobal(QPoint(0, 0));
        // Rounded down also when the dialog is wider than its parent.
        const auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((1 - v) / 2); };
        // Centres the dialog over the parent in global coordinates. Example: parent 300 wide and
        // dialog 501 wide give floor_half(-201) = -((1+201)/2) = -101. Without a parent the window
        // system places it.
        move(origin.x() + floor_half(parent->width() - width()), origin.y() + floor_half(parent->height() - height()));
    }
}

void ExportDialog::browse_location()
{
    // An empty answer, as when the chooser is dismissed, leaves the entry as it was.
    const QString folder = ui().choose_folder(this, QStringLiteral("Select Export Location"));
    if (!folder.isEmpty())
        location_entry->setText(folder);
}

bool ExportDialog::validate()
{
    // Trimmed the same way on_export reads it, so what is checked is what gets returned.
    const QString path = location_entry->text().trimmed();
    if (path.isEmpty()) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Please select an export location."));
        return false;
    }
    const std::filesystem::path target(path.toStdString());
    std::error_code ec;
    // An error from symlink_status counts as "not there" and leads to a creation attempt. Anything
    // already at the path, a file or a dangling link included, passes without a check of its type.
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
        // create_directories also makes every missing parent; on failure the system's message is
        // shown and the dialog stays open.
        std::filesystem::create_directories(target, ec);
        if (ec) {
            ui().error(this, QStringLiteral("Error"),
                       QStringLiteral("Failed to create export directory: %1").arg(QString::fromStdString(ec.message())));
            return false;
        }
    }
    return true;
}

void ExportDialog::on_export()
{
    if (!validate())
        return;
    // Reached only after validation, so a failed check leaves result holding the cancel values.
    result.cancelled = false;
    result.export_path = location_entry->text().trimmed().toStdString();
    result.compress = compress_check->isChecked();
    result.images_only = images_only_check->isChecked();
    accept();
}

void ExportDialog::on_cancel()
{
    // Back to default-constructed values, which is what the caller receives after any cancel.
    result = ExportOptions{};
    // The base class is called directly; calling the override would come back into on_cancel
    // without end.
    QDialog::reject();
}

void ExportDialog::reject()
{
    // Escape and the close box arrive here, so they clear result just as the Cancel button does.
    on_cancel();
}

ExportOptions open_export_dialog(QWidget* parent)
{
    ExportDialog dialog(parent);
    // The exec return code is not used; result alone tells the caller whether Export was chosen.
    dialog.exec();
    return dialog.result;
}
