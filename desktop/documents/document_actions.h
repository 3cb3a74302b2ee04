#pragma once
// What the View and Search tabs do with the documents they list: print through the system, open the
// folder that holds a file, and export a result list with the mail hand-off. Boxes go through
// ui_services; GUI thread only.
#include "store/document_db.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>
#include <vector>

class ExportManager;
class QComboBox;
class QWidget;

namespace document_actions {

// The file's absolute path as a URL, so a relative stored path that begins with "-" never reaches the
// opener as an option.
QUrl local_url(const QString& path);

// The store's category names that are not empty, in the store's order (by name); store failures
// pass to the caller.
QStringList category_names(DocumentDatabase& db);

// An editable category chooser 18 characters wide. What the user types is the filter, matched
// exactly: no completion rewrites it, and Enter does not add it to the list.
QComboBox* new_category_chooser(QWidget* parent);

// Opens the folder that holds `file_path` with the system; when no application takes it, the boxes
// "Could not open folder: ..." and "File is located at: ..." over `parent` (null: the active window).
void open_containing_folder(const QString& file_path, QWidget* parent = nullptr);

enum class PrintOutcome { SentToPrinter, OpenedInApplication, NoPrintCommand };
// The print chain of this system: `lpr` on the file; when it cannot print, the file opened in its
// default application; when that cannot be started either, nothing.
PrintOutcome print_through_system(const QString& path);
// The information box's text when the file was opened in its application instead of printed.
QString opened_for_printing_text();

// The folder of the stored file (resolved through the store) opened with the system; on failure the
// boxes "Could not open folder: ..." and "File is located at: ...".
void open_file_location(QWidget* parent, DocumentDatabase& db, const std::optional<QString>& file_path);

// Export Results: the options dialog, the export, the mail hand-off and the question that opens the
// export's folder; every failure ends in the "Export Error" box. The export runs off the GUI thread
// behind a busy window.
void export_results(QWidget* parent, ExportManager& manager, const std::vector<DocumentRecord>& results);

// The store's add_document, run off the GUI thread behind a busy window showing `text` (the store
// copies the file, which takes seconds for a large one): the new id, or why nothing was stored. A store
// object serves only the thread that built it, so the work opens its own on `store`'s database file.
AddResult add_document_in_background(QWidget* parent, const QString& text, const DocumentDatabase& store,
                                     const std::string& name, const std::string& control_number,
                                     const std::string& category, const std::string& date,
                                     const std::string& file_path, const NewDocumentOptions& options);

// A box text followed by the store's reason, its closing full stop giving way to the colon: "Failed to
// add document to database." becomes "Failed to add document to database: {reason}".
QString with_reason(const QString& text, const std::string& reason);

}  // namespace document_actions
