#pragma once
// Asks where an export goes and whether it is zipped and carries the metadata file. The answer holds
// the Cancel values until Export passes validation; validation creates a missing location folder.
#include "store/export_manager.h"

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;

class ExportDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExportDialog)

public:
    // Builds the dialog without showing it; open_export_dialog shows it and waits.
    explicit ExportDialog(QWidget* parent, const QString& title = QStringLiteral("Export Options"));

    void browse_location();
    bool validate();
    void on_export();
    void on_cancel();

    ExportOptions result;
    QLineEdit* location_entry = nullptr;
    QCheckBox* compress_check = nullptr;
    QCheckBox* images_only_check = nullptr;

protected:
    void reject() override;
};

// Shows the dialog over parent, waits until it closes and returns its answer.
ExportOptions open_export_dialog(QWidget* parent);
