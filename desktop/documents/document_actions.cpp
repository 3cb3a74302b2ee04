/*
 * Carries out the document actions shared by the View and Search tabs, called on the GUI thread
 * and reporting through the ui() boxes. Slow steps (lpr printing, exporting, adding a document)
 * run inside run_with_busy_indicator. Work that touches the store opens a DocumentDatabase of its
 * own on a database file that was read beforehand on the GUI thread. Both folder openers report
 * through report_folder_failure, so a failed open always shows the same two boxes. export_results
 * restores the manager's store pointer even when the export throws, and clears its mail URL
 * handler once the hand-off returns.
 */
#include "desktop/documents/document_actions.h"

#include "desktop/engine/pdf/system_print.h"
#include "desktop/export_dialog.h"
#include "store/export_manager.h"
#include "ui/busy_indicator.h"
#include "ui/free_text_chooser.h"
#include "ui/ui_services.h"

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <filesystem>
#include <iostream>

namespace document_actions {

QUrl local_url(const QString& path)
{
    // A relative path is resolved against the process's current working directory before it
    // becomes a file URL.
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
}

QStringList category_names(DocumentDatabase& db)
{
    QStringList names;
    // Categories with an empty name are dropped; the rest keep the order categories() gives,
    // duplicates included.
    for (const Category& category : db.categories())
        if (!category.name.empty())
            names << QString::fromStdString(category.name);
    return names;
}

QComboBox* new_category_chooser(QWidget* parent)
{
    auto* chooser = new QComboBox(parent);
    make_free_text_chooser(chooser);
    // The width follows the font: with an average character width of 7 pixels, the chooser is at
    // least 126 pixels wide.
    chooser->setMinimumWidth(chooser->fontMetrics().averageCharWidth() * 18);
    return chooser;
}

namespace {

// The error box comes first and the location box second, so the user still learns where the file
// is; with an empty file_path the second box ends after the colon.
void report_folder_failure(QWidget* parent, const QString& error, const QString& file_path)
{
    ui().error(parent, QStringLiteral("Error"), QStringLiteral("Could not open folder: %1").arg(error));
    ui().information(parent, QStringLiteral("File Location"), QStringLiteral("File is located at: %1").arg(file_path));
}

}  // namespace

void open_containing_folder(const QString& file_path, QWidget* parent)
{
    // absolutePath is the folder that holds the file, not the file itself: "docs/a.pdf" opens the
    // absolute "docs" folder.
    const SystemOpen opened = ui().open_with_system(QUrl::fromLocalFile(QFileInfo(file_path).absolutePath()));
    if (!opened)
        report_folder_failure(parent ? parent : QApplication::activeWindow(), opened.error, file_path);
}

PrintOutcome print_through_system(const QString& path)
{
    // lpr waits for the print system, which can take long: off the GUI thread.
    const LprResult lpr = run_with_busy_indicator(
        QApplication::activeWindow(),
        QStringLiteral("Sending %1 to the printer...").arg(QFileInfo(path).fileName()),
        [&] { return print_with_lpr(path); });
    // lpr.printed is the only test of success; lpr's error text is just logged to standard output
    // before the fallback is tried.
    if (lpr.printed)
        return PrintOutcome::SentToPrinter;
    std::cout << lpr.error.toStdString() << std::endl;
    // A failing lpr (no printer, no print system) goes on along the chain like a missing one.
    const SystemOpen opened = ui().open_with_system(local_url(path));
    if (opened)
        return PrintOutcome::OpenedInApplication;
    // Both failures are logged, but the caller sees only NoPrintCommand and chooses its own box.
    std::cout << "Could not open " << path.toStdString() << ": " << opened.error.toStdString() << std::endl;
    return PrintOutcome::NoPrintCommand;
}

QString opened_for_printing_text()
{
    // The line break keeps the two sentences on separate lines in the box.
    return QStringLiteral(
        "Document opened in default application. \nPlease use the application's print function to print the document.");
}

void open_file_location(QWidget* parent, DocumentDatabase& db, const std::optional<QString>& file_path)
{
    // A missing or empty path never reaches the opener: it shows the two failure boxes with "no
    // file given" and an empty location.
    if (!file_path || file_path->isEmpty()) {
        report_folder_failure(parent, QStringLiteral("no file given"), QString());
        return;
    }
    QString target = *file_path;
    // When resolve_document_file finds nothing, the stored text is opened as given.
    if (const auto resolved = db.resolve_document_file(file_path->toStdString()))
        target = QString::fromStdString(resolved->string());
    const SystemOpen opened = ui().open_with_system(QUrl::fromLocalFile(QFileInfo(target).absolutePath()));
    // The location box quotes the path as stored, even when the folder that was tried came from
    // the resolved one.
    if (!opened)
        report_folder_failure(parent, opened.error, *file_path);
}

namespace {

// Why an export copied nothing: each document's own reason, the first few of them.
QString nothing_exported_text(const std::vector<DocumentRecord>& documents, DocumentDatabase* store)
{
    // Only the first ten documents get a line: with 13 selected, ten lines follow, then "... and 3
    // more".
    constexpr std::size_t kNamed = 10;
    QStringList lines;
    for (std::size_t i = 0; i < documents.size() && i < kNamed; ++i) {
        const DocumentRecord& d = documents[i];
        // With a store, found means that resolve_document_file returned a path; without one, only
        // a regular file at the stored path counts.
        const bool found = store ? store->resolve_document_file(d.file_path).has_value()
                                 : !d.file_path.empty() && std::filesystem::is_regular_file(d.file_path);
        QString why;
        // A found file that still copied nothing is blamed on the copy; an empty path and a path
        // found nowhere each get their own reason.
        if (found)
            why = QStringLiteral("its file could not be copied");
        else if (d.file_path.empty())
            why = QStringLiteral("no file is stored for it");
        else
            why = QStringLiteral("file not found: %1").arg(QString::fromStdString(d.file_path));
        lines << QStringLiteral("%1 (%2): %3").arg(QString::fromStdString(d.name), QString::fromStdString(d.control_number), why);
    }
    if (documents.size() > kNamed)
        lines << QStringLiteral("... and %1 more").arg(static_cast<qulonglong>(documents.size() - kNamed));
    return QStringLiteral("No documents were exported: none of the %1 selected documents has a file that could be "
                          "copied.\n\n%2")
        .arg(static_cast<qulonglong>(documents.size()))
        .arg(lines.join(QLatin1Char('\n')));
}

}  // namespace

void export_results(QWidget* parent, ExportManager& manager, const std::vector<DocumentRecord>& results)
{
    // An empty list stops before the options dialog opens.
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
        // The database file is read from the tab's store here, on the GUI thread, so the work
        // never calls into that object; a manager without a store exports with none.
        const std::optional<std::filesystem::path> db_file =
            tab_store ? std::optional(tab_store->db_file()) : std::nullopt;
        const QString result = run_with_busy_indicator(parent, QStringLiteral("Exporting documents..."), [&] {
            std::optional<DocumentDatabase> own_store;
            if (db_file)
                own_store.emplace(*db_file);
            // If opening the work's store throws, the pointer has not changed yet, so the tab's
            // store stays in place.
            manager.db_manager = own_store ? &*own_store : nullptr;
            // GiveBack is declared after own_store, so it is destroyed first: db_manager points at
            // the tab's store again before the work's store closes, whether export_documents
            // returns or throws.
            struct GiveBack {
                ExportManager& manager;
                DocumentDatabase* store;
                ~GiveBack() { manager.db_manager = store; }
            } give_back{manager, tab_store};
            return QString::fromStdString(
                manager.export_documents(results, options.export_path, options.compress, options.images_only));
        });
        // The count is read after the work returns, once db_manager points at the tab's store
        // again.
        const auto count = static_cast<qulonglong>(manager.exported_count());
        if (count == 0) {
            ui().warning(parent, QStringLiteral("Nothing Exported"), nothing_exported_text(results, tab_store));
            return;
        }
        QString hand_off_failure;
        // The handler records the opener's error in hand_off_failure, and the closing question
        // quotes it when the mail client could not be reached.
        manager.url_handler = [&hand_off_failure](const std::string& url) {
            // StrictMode makes QUrl reject malformed input instead of correcting it.
            const SystemOpen opened = ui().open_address(QUrl(QString::fromStdString(url), QUrl::StrictMode));
            hand_off_failure = opened.error;
            return ResultPair{opened.ok, opened.error.toStdString()};
        };
        const bool handed_off = manager.open_email_client(
            result.toStdString(), "Quillbox - Exported Documents", {},
            QStringLiteral("Please find attached the exported documents from Quillbox.\n\nExport contains %1 "
                           "document(s).\n\nAttachment path: %2")
                .arg(count)
                .arg(result)
                .toStdString());
        manager.url_handler = {};  // it points into this call
        const QString mail_line =
            handed_off ? QStringLiteral("Your email client has been opened. Please attach the exported file manually.")
                       : QStringLiteral("Your email client could not be opened: %1").arg(hand_off_failure);
        // Yes opens the folder that holds the export path through open_containing_folder, whose
        // own failure boxes use this parent.
        if (ui().ask_yes_no(parent, QStringLiteral("Export Complete"),
                            QStringLiteral("%1 documents exported successfully to:\n%2\n\n%3\n\nWould you like to "
                                           "open the folder containing the export?")
                                .arg(count)
                                .arg(result, mail_line)))
            open_containing_folder(result, parent);
    } catch (const std::exception& e) {
        // Any std::exception that reaches this call is logged to standard error and shown in one
        // box.
        std::cerr << "Export failed: " << e.what() << std::endl;
        ui().error(parent, QStringLiteral("Export Error"), QStringLiteral("Failed to export documents: %1").arg(e.what()));
    }
}

AddResult add_document_in_background(QWidget* parent, const QString& text, const DocumentDatabase& store,
                                     const std::string& name, const std::string& control_number,
                                     const std::string& category, const std::string& date,
                                     const std::string& file_path, const NewDocumentOptions& options)
{
    // Only the database path is taken, on the calling thread; the work never uses the store object
    // itself.
    const std::filesystem::path db_file = store.db_file();
    return run_with_busy_indicator(parent, text, [&]() -> AddResult {
        std::optional<DocumentDatabase> own_store;
        try {
            // If opening throws, the result carries only a reason and every other field keeps its
            // default, so id stays empty.
            own_store.emplace(db_file);
        } catch (const std::exception& e) {
            // As the tab's own object would: a store that cannot keep the file adds nothing.
            std::cout << "Error opening the document database: " << e.what() << std::endl;
            return {.reason = std::string("the document store cannot be opened: ") + e.what()};
        }
        // The work's store closes when the lambda returns, after add_document has finished.
        return own_store->add_document(new_document(name, control_number, category, date, file_path, options));
    });
}

QString with_reason(const QString& text, const std::string& reason)
{
    QString kept = text;
    // Only one trailing full stop is dropped: "Saved." becomes "Saved: disk full", and a text
    // without one keeps all its characters.
    if (kept.endsWith(QLatin1Char('.')))
        kept.chop(1);
    return kept + QStringLiteral(": ") + QString::fromStdString(reason);
}

}  // namespace document_actions
