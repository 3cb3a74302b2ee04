#include "desktop/documents/document_actions.h"

#include "desktop/engine/pdf/system_print.h"
#include "desktop/export_dialog.h"
#include "store/export_manager.h"
#include "ui/busy_indicator.h"
#include "ui/free_text_chooser.h"
#include "ui/ui_services.h"

#include <QComboBox>
#include <QFileInfo>
#include <iostream>

namespace document_actions {

QUrl local_url(const QString& path)
{
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
}

QStringList category_names(DocumentDatabase& db)
{
    QStringList names;
    for (const Category& category : db.categories())
        if (!category.name.empty())
            names << QString::fromStdString(category.name);
    return names;
}

QComboBox* new_category_chooser(QWidget* parent)
{
    auto* chooser = new QComboBox(parent);
    make_free_text_chooser(chooser);
    chooser->setMinimumWidth(chooser->fontMetrics().averageCharWidth() * 18);
    return chooser;
}

bool open_containing_folder(const QString& file_path)
{
    return ui().open_with_system(QUrl::fromLocalFile(QFileInfo(file_path).absolutePath()));
}

PrintOutcome print_through_system(const QString& path)
{
    const LprResult lpr = print_with_lpr(path);
    if (lpr.printed)
        return PrintOutcome::SentToPrinter;
    std::cout << lpr.error.toStdString() << std::endl;
    // A failing lpr (no printer, no print system) goes on along the chain like a missing one.
    return ui().open_with_system(local_url(path)) ? PrintOutcome::OpenedInApplication : PrintOutcome::NoPrintCommand;
}

QString opened_for_printing_text()
{
    return QStringLiteral(
        "Document opened in default application. \nPlease use the application's print function to print the document.");
}

void open_file_location(QWidget* parent, DocumentDatabase& db, const std::optional<QString>& file_path)
{
    QString error;
    if (!file_path || file_path->isEmpty()) {
        error = QStringLiteral("no file given");
    } else {
        QString target = *file_path;
        if (const auto resolved = db.resolve_document_file(file_path->toStdString()))
            target = QString::fromStdString(resolved->string());
        const QString folder = QFileInfo(target).absolutePath();
        if (ui().open_with_system(QUrl::fromLocalFile(folder)))
            return;
        error = QStringLiteral("no application could be started for %1").arg(folder);
    }
    ui().error(parent, QStringLiteral("Error"), QStringLiteral("Could not open folder: %1").arg(error));
    ui().information(parent, QStringLiteral("File Location"),
                     QStringLiteral("File is located at: %1").arg(file_path.value_or(QString())));
}

void export_results(QWidget* parent, ExportManager& manager, const std::vector<DocumentRecord>& results)
{
    if (results.empty()) {
        ui().information(parent, QStringLiteral("No Results"), QStringLiteral("There are no search results to export."));
        return;
    }
    try {
        const ExportOptions options = open_export_dialog(parent);
        if (options.cancelled)
            return;
        ui().information(parent, QStringLiteral("Export"), QStringLiteral("Exporting documents. Please wait..."));
        // Copying and packing every file takes seconds for a large set. The tab's store object serves
        // the GUI thread only: for the time of the work, the manager resolves stored files through one of
        // the work's own on the same database (nothing else uses the manager while the busy window holds
        // the input).
        DocumentDatabase* const tab_store = manager.db_manager;
        const std::optional<std::filesystem::path> db_file =
            tab_store ? std::optional(tab_store->db_file()) : std::nullopt;
        const QString result = run_with_busy_indicator(parent, QStringLiteral("Exporting documents..."), [&] {
            std::optional<DocumentDatabase> own_store;
            if (db_file)
                own_store.emplace(*db_file);
            manager.db_manager = own_store ? &*own_store : nullptr;
            struct GiveBack {
                ExportManager& manager;
                DocumentDatabase* store;
                ~GiveBack() { manager.db_manager = store; }
            } give_back{manager, tab_store};
            return QString::fromStdString(
                manager.export_documents(results, options.export_path, options.compress, options.images_only));
        });
        const auto count = static_cast<qulonglong>(manager.exported_count());
        manager.open_email_client(
            result.toStdString(), "Quillbox - Exported Documents", {},
            QStringLiteral("Please find attached the exported documents from Quillbox.\n\nExport contains %1 "
                           "document(s).\n\nAttachment path: %2")
                .arg(count)
                .arg(result)
                .toStdString());
        if (ui().ask_yes_no(parent, QStringLiteral("Export Complete"),
                            QStringLiteral("%1 documents exported successfully to:\n%2\n\nYour email client has "
                                           "been opened. Please attach the exported file manually.\n\nWould you "
                                           "like to open the folder containing the export?")
                                .arg(count)
                                .arg(result)))
            open_containing_folder(result);
    } catch (const std::exception& e) {
        std::cerr << "Export failed: " << e.what() << std::endl;
        ui().error(parent, QStringLiteral("Export Error"), QStringLiteral("Failed to export documents: %1").arg(e.what()));
    }
}

AddResult add_document_in_background(QWidget* parent, const QString& text, const DocumentDatabase& store,
                                     const std::string& name, const std::string& control_number,
                                     const std::string& category, const std::string& date,
                                     const std::string& file_path, const NewDocumentOptions& options)
{
    const std::filesystem::path db_file = store.db_file();
    return run_with_busy_indicator(parent, text, [&]() -> AddResult {
        std::optional<DocumentDatabase> own_store;
        try {
            own_store.emplace(db_file);
        } catch (const std::exception& e) {
            // As the tab's own object would: a store that cannot keep the file adds nothing.
            std::cout << "Error opening the document database: " << e.what() << std::endl;
            return {.reason = std::string("the document store cannot be opened: ") + e.what()};
        }
        return own_store->add_document(new_document(name, control_number, category, date, file_path, options));
    });
}

QString with_reason(const QString& text, const std::string& reason)
{
    QString kept = text;
    if (kept.endsWith(QLatin1Char('.')))
        kept.chop(1);
    return kept + QStringLiteral(": ") + QString::fromStdString(reason);
}

}  // namespace document_actions
