/*
 * Builds the View Documents tab and runs it. The find box fills the document list model, either
 * with one record found by control number or with a category listing that the model reads in
 * batches through the tab's store. Highlighting a row makes it the current document: its details
 * and file name are shown, and print, full-screen, open-location and edit-tags act on it.
 * Double-clicking also opens a PDF in a viewer. PDFs go first to the shell's PDF handler, or to
 * one owned by the tab, then to the system's default application. Every refresh swaps in a fresh
 * store and export manager, emptying the model first.
 */
#include "desktop/documents/document_viewer.h"

#include "desktop/app_shell.h"
#include "desktop/documents/document_actions.h"
#include "desktop/documents/document_import.h"
#include "desktop/pdf/pdf_handler.h"
#include "ui/ui_services.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace {

// Placeholder texts; save_tags compares the details label with kNoDocument to tell whether a
// document is being shown.
const QString kNoDocument = QStringLiteral("No document selected");
const QString kNoImage = QStringLiteral("No image selected");
// Offered after "All" when the store cannot list its categories.
const QStringList kFallbackCategories = {QStringLiteral("Invoice"), QStringLiteral("Receipt"),
                                         QStringLiteral("Contract"), QStringLiteral("Letter"),
                                         QStringLiteral("Report"), QStringLiteral("Prescription"),
                                         QStringLiteral("Other")};

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// A missing or empty document_type counts as "image"; this is the type shown in the details, while
// effective_type decides how the file is opened.
QString stored_type(const DocumentRecord& document)
{
    const QString type = q(document.document_type.value_or(std::string()));
    return type.isEmpty() ? QStringLiteral("image") : type;
}

// The stored type, except that an "image" whose file ends in .pdf is handled as a PDF.
QString effective_type(const DocumentRecord& document)
{
    const QString type = stored_type(document);
    if (type == QLatin1String("image") && q(document.file_path).endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        return QStringLiteral("pdf");
    return type;
}

// Upper-cases the first character and lower-cases the rest, so "pdf" becomes "Pdf" and "IMAGE"
// becomes "Image"; empty text is returned as it is.
QString capitalised(const QString& text)
{
    return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1).toLower();
}

// The "tags" value of a keyed record, or empty text when there is no record, it is not an object,
// or "tags" is missing or not a string.
QString tags_of(const std::optional<nlohmann::ordered_json>& keyed)
{
    if (!keyed || !keyed->is_object())
        return QString();
    const auto it = keyed->find("tags");
    if (it == keyed->end() || !it->is_string())
        return QString();
    return q(it->get<std::string>());
}

}  // namespace

ViewerFrame::ViewerFrame(QWidget* parent) : QWidget(parent)
{
    // The shell may not be found while the tab is still being built; app_shell() looks again on
    // each later use until it is found.
    shell = find_app_shell(parent);
    db = std::make_unique<DocumentDatabase>();
    // The export manager is given the store's raw pointer, so it is created after the store and is
    // dropped before it in refresh_document_list.
    export_manager = std::make_unique<ExportManager>(db.get());

    auto* layout = new QVBoxLayout(this);

    auto* find_box = new QGroupBox(QStringLiteral("Find Document"), this);
    auto* find_grid = new QGridLayout(find_box);
    control_entry = new QLineEdit(find_box);
    // Room for about 20 average characters of the entry's font.
    control_entry->setMinimumWidth(control_entry->fontMetrics().averageCharWidth() * 20);
    category_combo = document_actions::new_category_chooser(find_box);
    auto* find_control_button = new QPushButton(QStringLiteral("Find by Control #"), find_box);
    auto* find_category_button = new QPushButton(QStringLiteral("Find by Category"), find_box);
    find_grid->addWidget(new QLabel(QStringLiteral("Control Number:"), find_box), 0, 0);
    find_grid->addWidget(control_entry, 0, 1);
    find_grid->addWidget(find_control_button, 0, 2);
    find_grid->addWidget(new QLabel(QStringLiteral("Category:"), find_box), 1, 0);
    find_grid->addWidget(category_combo, 1, 1);
    find_grid->addWidget(find_category_button, 1, 2);
    find_grid->setColumnStretch(3, 1);
    layout->addWidget(find_box);

    doc_model = new DocumentTableModel(this);
    doc_tree = new_document_list(this, doc_model, {150, 100, 100, 100});
    layout->addWidget(doc_tree, 1);

    auto* lower = new QHBoxLayout();
    auto* preview_box = new QGroupBox(QStringLiteral("Document Preview"), this);
    auto* preview_column = new QVBoxLayout(preview_box);
    auto* top_row = new QHBoxLayout();
    details_label = new QLabel(kNoDocument, preview_box);
    details_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    print_button = new QPushButton(QStringLiteral("Print Document"), preview_box);
    export_button = new QPushButton(QStringLiteral("Export Results"), preview_box);
    top_row->addWidget(details_label, 1);
    top_row->addWidget(print_button, 0, Qt::AlignTop);
    top_row->addWidget(export_button, 0, Qt::AlignTop);
    preview_column->addLayout(top_row);
    preview_label = new QLabel(kNoImage, preview_box);
    preview_label->setAlignment(Qt::AlignCenter);
    // Names, categories, tags and file names are shown as typed, never read as markup.
    details_label->setTextFormat(Qt::PlainText);
    preview_label->setTextFormat(Qt::PlainText);
    preview_column->addWidget(preview_label, 1);
    lower->addWidget(preview_box, 1);

    auto* actions_box = new QGroupBox(QStringLiteral("Document Actions"), this);
    auto* actions_column = new QVBoxLayout(actions_box);
    full_screen_button = new QPushButton(QStringLiteral("Full Screen View"), actions_box);
    open_location_button = new QPushButton(QStringLiteral("Open Location"), actions_box);
    edit_tags_button = new QPushButton(QStringLiteral("Edit Tags"), actions_box);
    auto* separator = new QFrame(actions_box);
    separator->setFrameShape(QFrame::HLine);
    // The three action buttons share one minimum width of about 15 average characters.
    const int button_width = fontMetrics().averageCharWidth() * 15;
    for (QPushButton* b : {full_screen_button, open_location_button, edit_tags_button})
        b->setMinimumWidth(button_width);
    actions_column->addWidget(full_screen_button);
    actions_column->addWidget(open_location_button);
    actions_column->addWidget(separator);
    actions_column->addWidget(edit_tags_button);
    actions_column->addStretch(1);
    lower->addWidget(actions_box);
    layout->addLayout(lower, 1);

    // Nothing is listed or current yet: export waits for results, and the other four wait for a
    // current document.
    for (QPushButton* b : {export_button, print_button, full_screen_button, open_location_button, edit_tags_button})
        b->setEnabled(false);

    connect(find_control_button, &QPushButton::clicked, this, &ViewerFrame::find_by_control);
    connect(find_category_button, &QPushButton::clicked, this, &ViewerFrame::find_by_category);
    connect(doc_tree, &QTreeView::doubleClicked, this, &ViewerFrame::on_double_click);
    // Both a change of highlight and a model reset (a clear, new results or a new listing) go
    // through follow_selection, so the current document follows the highlighted row.
    connect(doc_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ViewerFrame::follow_selection);
    connect(doc_model, &QAbstractItemModel::modelReset, this, &ViewerFrame::follow_selection);
    connect(print_button, &QPushButton::clicked, this, &ViewerFrame::print_document);
    connect(export_button, &QPushButton::clicked, this, &ViewerFrame::export_results);
    // Without a current document the lambda passes nullopt, and open_in_full_viewer reports that
    // no file is selected.
    connect(full_screen_button, &QPushButton::clicked, this, [this] {
        open_in_full_viewer(current_doc ? std::optional<QString>(q(current_doc->file_path)) : std::nullopt);
    });
    connect(open_location_button, &QPushButton::clicked, this, [this] {
        open_file_location(current_doc ? std::optional<QString>(q(current_doc->file_path)) : std::nullopt);
    });
    connect(edit_tags_button, &QPushButton::clicked, this, &ViewerFrame::edit_tags);

    // Runs last, because it fills category_combo, which must already exist, from the store made
    // above.
    load_categories();
}

ViewerFrame::~ViewerFrame()
{
    // The model outlives the members as a child object; it must not keep reading through `db`.
    doc_model->clear();
}

AppShell* ViewerFrame::app_shell()
{
    // Caches the first shell found; while none is found, each call searches again.
    if (!shell)
        shell = find_app_shell(this);
    return shell;
}

void ViewerFrame::show_status(const QString& message)
{
    if (AppShell* window = app_shell())
        window->show_status(message);
}

void ViewerFrame::load_categories()
{
    // "All" always comes first and is selected; find_by_category reads it as no category filter.
    QStringList values{QStringLiteral("All")};
    try {
        values << document_actions::category_names(*db);
    } catch (const std::exception& e) {
        std::cout << "Error loading categories: " << e.what() << std::endl;
        values = QStringList{QStringLiteral("All")} + kFallbackCategories;
    }
    category_combo->clear();
    category_combo->addItems(values);
    category_combo->setCurrentText(QStringLiteral("All"));
}

void ViewerFrame::show_results(std::vector<DocumentRecord> documents)
{
    // Export is enabled only with at least one record; the records are moved into the model, which
    // holds them from then on.
    export_button->setEnabled(!documents.empty());
    doc_model->set_documents(std::move(documents));
}

std::int64_t ViewerFrame::show_listing(const std::optional<std::string>& category)
{
    // Kept off while counting, so a count that throws leaves export disabled; the exception
    // reaches the caller.
    export_button->setEnabled(false);
    const DocumentDatabase::Listing listing = db->count_documents(category);
    // The model reads through the store it was given; a refresh clears the model before it replaces
    // the store.
    DocumentDatabase* store = db.get();
    // The lambda captures the raw store pointer, the category and the last id taken with the
    // count; the model calls it with the id to continue after and the number of records to fetch.
    doc_model->set_batches([store, category, last_id = listing.last_id](std::int64_t after_id, std::int64_t limit) {
        return store->get_documents_after(after_id, last_id, limit, category);
    });
    // Export follows the count, not the rows read so far; the count is returned so that callers
    // can report it.
    export_button->setEnabled(listing.count > 0);
    return listing.count;
}

void ViewerFrame::find_by_control()
{
    // Spaces around the number are dropped; an empty entry only warns and changes nothing.
    const QString control_number = control_entry->text().trimmed();
    if (control_number.isEmpty()) {
        ui().warning(this, QStringLiteral("Warning"), QStringLiteral("Please enter a control number"));
        return;
    }
    try {
        const auto found = db->get_document_by_control_number(control_number.toStdString());
        // The list is cleared before the result is shown, even when nothing is found; a store
        // error thrown by the lookup above leaves the old list in place.
        doc_model->clear();
        if (found) {
            show_results({*found});
        } else {
            ui().information(this, QStringLiteral("Not Found"),
                             QStringLiteral("No document found with control number: %1").arg(control_number));
            // An empty result also turns export off.
            show_results({});
        }
    } catch (const std::exception& e) {
        // Errors are only printed to standard output; no box is shown.
        std::cout << "Error finding document: " << e.what() << std::endl;
    }
}

void ViewerFrame::find_by_category()
{
    const QString category = category_combo->currentText();
    try {
        doc_model->clear();
        // "All" lists every document; any other text is passed on as the category to filter by.
        const std::int64_t count = show_listing(category == QLatin1String("All")
                                                    ? std::nullopt
                                                    : std::optional<std::string>(category.toStdString()));
        // A failed count throws into the catch below instead, so this message means the store
        // counted zero.
        if (count == 0)
            ui().information(this, QStringLiteral("Not Found"),
                             QStringLiteral("No documents found in category: %1").arg(category));
    } catch (const std::exception& e) {
        std::cout << "Error finding documents: " << e.what() << std::endl;
    }
}

void ViewerFrame::on_double_click()
{
    // Opens the first highlighted row; an empty control number does nothing.
    const QString control_number = first_selected_control_number(doc_tree, doc_model);
    if (!control_number.isEmpty())
        view_document(control_number);
}

void ViewerFrame::follow_selection()
{
    // The highlighted rows, each given as the index of its control-number column, whose display
    // text is the control number.
    const QModelIndexList rows =
        doc_tree->selectionModel()->selectedRows(doc_model->section_of(DocumentTableModel::Column::ControlNumber));
    if (rows.isEmpty()) {
        // The details are cleared only when a current document goes away; with none, there is
        // nothing to reset.
        if (current_doc) {
            current_doc.reset();
            details_label->setText(kNoDocument);
            preview_label->setPixmap(QPixmap());
            preview_label->setText(kNoImage);
            for (QPushButton* b : {print_button, full_screen_button, open_location_button, edit_tags_button})
                b->setEnabled(false);
        }
        return;
    }
    // If the current document is still among the highlighted rows it stays current, so widening a
    // selection does not reload it from the store.
    for (const QModelIndex& row : rows)
        if (current_doc && row.data().toString() == q(current_doc->control_number))
            return;
    // Otherwise the first highlighted row becomes current and is shown without opening a PDF
    // viewer.
    show_document(rows.first().data().toString(), /*open_pdf_viewer=*/false);
}

QString ViewerFrame::document_tags(std::int64_t doc_id)
{
    // Reads the record again by id, so the tags are the stored ones rather than those copied in
    // current_doc; store errors reach the caller.
    return tags_of(db->get_document_by_id(doc_id));
}

std::optional<QString> ViewerFrame::resolved_file(const DocumentRecord& document)
{
    // An empty path is never passed to the store; nullopt stands both for no path and for a path
    // the store cannot resolve.
    if (document.file_path.empty())
        return std::nullopt;
    const auto path = db->resolve_document_file(document.file_path);
    if (!path)
        return std::nullopt;
    return q(path->string());
}

ViewerFrame::PdfOpened ViewerFrame::open_pdf(const QString& path)
{
    PDFHandler* handler = nullptr;
    // The shell's handler is used when both the shell and its handler exist.
    if (AppShell* window = app_shell(); window && window->pdf_handler()) {
        handler = window->pdf_handler();
    } else {
        // Without the window, a handler of our own keeps its viewer windows alive with the tab.
        handler = findChild<PDFHandler*>(QString(), Qt::FindDirectChildrenOnly);
        // Created once as a direct child of the tab, and found again by later calls.
        if (!handler) {
            handler = new PDFHandler(nullptr, this);
        }
    }
    // The handler's own viewer is tried first; if it declines, the system's default application is
    // tried for the local URL, and its result picks BySystem or Not.
    if (handler->view_pdf(path))
        return PdfOpened::InViewer;
    return ui().open_with_system(document_actions::local_url(path)) ? PdfOpened::BySystem : PdfOpened::Not;
}

void ViewerFrame::view_document(const QString& control_number)
{
    show_document(control_number, /*open_pdf_viewer=*/true);
}

void ViewerFrame::show_document(const QString& control_number, bool open_pdf_viewer)
{
    // An empty control number does nothing; otherwise the record is looked up again, so the
    // details are the store's current ones.
    if (control_number.isEmpty())
        return;
    std::optional<DocumentRecord> found;
    try {
        found = db->get_document_by_control_number(control_number.toStdString());
    } catch (const std::exception& e) {
        // A failed lookup is printed and, like a missing record below, leaves current_doc and the
        // details as they were.
        std::cout << "Error viewing document: " << e.what() << std::endl;
        return;
    }
    if (!found) {
        ui().error(this, QStringLiteral("Error"),
                   QStringLiteral("Document not found with control number: %1").arg(control_number));
        return;
    }
    // From here on the document is current even when its file is missing, and the buttons are
    // enabled for it.
    current_doc = *found;
    const DocumentRecord& doc = *current_doc;
    QString tags;
    // A failed tag read is printed and gives an empty Tags line; it does not stop the details from
    // being shown.
    try {
        tags = document_tags(doc.id);
    } catch (const std::exception& e) {
        std::cout << "Error reading tags: " << e.what() << std::endl;
    }
    // Each value is placed as plain text; the type is the stored one, capitalised (e.g. "Image"),
    // even when the file is handled as a PDF.
    details_label->setText(QStringList{QStringLiteral("Document: %1").arg(q(doc.name)),
                                       QStringLiteral("Control #: %1").arg(q(doc.control_number)),
                                       QStringLiteral("Category: %1").arg(q(doc.category)),
                                       QStringLiteral("Date: %1").arg(q(doc.date)),
                                       QStringLiteral("Type: %1").arg(capitalised(stored_type(doc))),
                                       QStringLiteral("Tags: %1").arg(tags)}
                               .join(QLatin1Char('\n')));
    for (QPushButton* b : {print_button, full_screen_button, open_location_button, edit_tags_button})
        b->setEnabled(true);

    // Any earlier picture is cleared first, since the label only shows text below.
    preview_label->setPixmap(QPixmap());
    const auto path = resolved_file(doc);
    // When the store cannot resolve the file, the stored path is shown as it is.
    if (!path) {
        preview_label->setText(QStringLiteral("Error: File not found\n%1").arg(q(doc.file_path)));
        return;
    }
    // Only a double-click (view_document) opens a PDF; following the highlight only names the
    // file. The comparison ignores case, so "PDF" counts too.
    if (open_pdf_viewer && effective_type(doc).compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0) {
        preview_label->setText(QStringLiteral("Opening PDF in dedicated viewer..."));
        try {
            // The open_pdf result is not checked here; only an exception produces a box.
            open_pdf(*path);
        } catch (const std::exception& e) {
            ui().error(this, QStringLiteral("Error"), QStringLiteral("Could not open image viewer: %1").arg(e.what()));
        }
        return;
    }
    // Shows the file name without its folders, e.g. "scan.pdf" for "docs/a/scan.pdf".
    preview_label->setText(QFileInfo(q(doc.file_path)).fileName());
}

void ViewerFrame::print_document()
{
    // Printing needs a current document whose file the store can resolve; if either is missing, it
    // only warns.
    if (!current_doc) {
        ui().warning(this, QStringLiteral("Warning"), QStringLiteral("No document selected for printing"));
        return;
    }
    const auto path = resolved_file(*current_doc);
    if (!path) {
        ui().warning(this, QStringLiteral("Error"), QStringLiteral("Document file not found"));
        return;
    }
    const QString name = q(current_doc->name);
    const QString opened_text = document_actions::opened_for_printing_text();

    // PDFs are opened for printing in a viewer rather than printed directly.
    if (effective_type(*current_doc).compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0) {
        try {
            AppShell* window = app_shell();
            // The question is asked only when the shell has a PDF handler; without one the PDF
            // opens at once, and a No answer ends here without opening anything.
            if (window && window->pdf_handler() &&
                !ui().ask_yes_no(this, QStringLiteral("Print PDF"),
                                 QStringLiteral("Open PDF in dedicated viewer for printing?")))
                return;
            // Each outcome gets its own message; Not offers to open the containing folder instead.
            const PdfOpened opened = open_pdf(*path);
            if (opened == PdfOpened::InViewer)
                ui().information(this, QStringLiteral("PDF Viewer"),
                                 QStringLiteral("PDF opened in dedicated viewer. Use the print button in the "
                                                "viewer to print."));
            else if (opened == PdfOpened::BySystem)
                ui().information(this, QStringLiteral("Print"), opened_text);
            else if (ui().ask_yes_no(this, QStringLiteral("Error"),
                                     QStringLiteral("Could not open PDF viewer: the viewer could not be opened\n\n"
                                                    "Would you like to open the folder containing this PDF?")))
                document_actions::open_containing_folder(*path, this);
        } catch (const std::exception& e) {
            if (ui().ask_yes_no(this, QStringLiteral("Error"),
                                QStringLiteral("Failed to open PDF for printing: %1\n\nWould you like to open the "
                                               "folder containing this PDF?")
                                    .arg(e.what())))
                document_actions::open_containing_folder(*path, this);
        }
        return;
    }

    // Other files are printed only after a Yes.
    if (!ui().ask_yes_no(this, QStringLiteral("Print"), QStringLiteral("Open document for printing?")))
        return;
    try {
        // SentToPrinter and OpenedInApplication each get a message; any other outcome, or an
        // exception, offers the containing folder.
        const auto outcome = document_actions::print_through_system(*path);
        if (outcome == document_actions::PrintOutcome::SentToPrinter) {
            ui().information(this, QStringLiteral("Print"),
                             QStringLiteral("Sending %1 to printer using lpr command.").arg(name));
        } else if (outcome == document_actions::PrintOutcome::OpenedInApplication) {
            ui().information(this, QStringLiteral("Print"), opened_text);
        } else if (ui().ask_yes_no(this, QStringLiteral("Error"),
                                   QStringLiteral("Could not find a suitable print command on your system.\n"
                                                  "Would you like to open the folder containing this file?"))) {
            document_actions::open_containing_folder(*path, this);
        }
    } catch (const std::exception& e) {
        if (ui().ask_yes_no(this, QStringLiteral("Print Error"),
                            QStringLiteral("Failed to print document: %1\n\nWould you like to open the folder "
                                           "containing this file?")
                                .arg(e.what())))
            document_actions::open_containing_folder(*path, this);
    }
}

void ViewerFrame::open_in_full_viewer(const std::optional<QString>& file_path)
{
    try {
        std::optional<QString> path;
        // Only a non-empty path that the store resolves is opened; both failures give the same
        // error.
        if (file_path && !file_path->isEmpty()) {
            if (const auto resolved = db->resolve_document_file(file_path->toStdString()))
                path = q(resolved->string());
        }
        if (!path) {
            ui().error(this, QStringLiteral("Error"), QStringLiteral("Document file not found or not selected"));
            return;
        }
        // The type is first taken from the extension of the given path, then replaced by
        // current_doc's stored type when it has one, so a .pdf stored as "image" goes to the
        // system open below.
        QString type = file_path->endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive) ? QStringLiteral("pdf")
                                                                                       : QStringLiteral("image");
        if (current_doc && current_doc->document_type && !current_doc->document_type->empty())
            type = q(*current_doc->document_type);
        if (type.compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0) {
            // BySystem counts as success here; only Not reports an error.
            if (open_pdf(*path) == PdfOpened::Not)
                ui().error(this, QStringLiteral("Error"),
                           QStringLiteral("Could not open PDF viewer: the viewer could not be opened"));
            return;
        }
        // The SystemOpen result is tested as a truth value and carries its own error text.
        if (const SystemOpen opened = ui().open_with_system(document_actions::local_url(*path)); !opened)
            ui().error(this, QStringLiteral("Error"), QStringLiteral("Could not open file: %1").arg(opened.error));
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Failed to open document in viewer: %1").arg(e.what()));
    }
}

void ViewerFrame::open_file_location(const std::optional<QString>& file_path)
{
    // Delegates to document_actions with the tab's current store.
    document_actions::open_file_location(this, *db, file_path);
}

void ViewerFrame::edit_tags()
{
    if (!current_doc) {
        ui().information(this, QStringLiteral("No Document"), QStringLiteral("Please select a document first."));
        return;
    }
    // The id is kept rather than current_doc, since the document may no longer be current when
    // Save is pressed.
    const std::int64_t doc_id = current_doc->id;
    try {
        const QString tags = document_tags(doc_id);
        // A separate top-level window owned by the tab and deleted when closed; nothing stops
        // several from being open at once, and tag_editor tracks only the newest.
        auto* editor = new QWidget(this, Qt::Window);
        editor->setAttribute(Qt::WA_DeleteOnClose);
        editor->setWindowTitle(QStringLiteral("Edit Tags"));
        editor->setFixedSize(400, 150);
        auto* column = new QVBoxLayout(editor);
        column->addWidget(new QLabel(QStringLiteral("Tags (comma-separated):"), editor));
        auto* entry = new QLineEdit(tags, editor);
        entry->setObjectName(QStringLiteral("tags_entry"));
        column->addWidget(entry);
        auto* buttons = new QHBoxLayout();
        auto* save = new QPushButton(QStringLiteral("Save"), editor);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), editor);
        buttons->addStretch(1);
        buttons->addWidget(save);
        buttons->addWidget(cancel);
        buttons->addStretch(1);
        column->addLayout(buttons);
        // Save hands the editor, the id and the typed text to save_tags; Cancel closes the editor,
        // which deletes it along with its buttons.
        connect(save, &QPushButton::clicked, this, [this, editor, doc_id, entry] { save_tags(editor, doc_id, entry->text()); });
        connect(cancel, &QPushButton::clicked, editor, &QWidget::close);
        tag_editor = editor;
        editor->show();
        entry->setFocus();
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Failed to edit tags: %1").arg(e.what()));
    }
}

void ViewerFrame::save_tags(QWidget* editor, std::int64_t doc_id, const QString& text)
{
    // Surrounding spaces are dropped before saving.
    const QString tags = text.trimmed();
    // A refused update shows the error over the editor and leaves the editor open for another try.
    if (!db->update_document_tags(doc_id, std::nullopt, tags.toStdString())) {
        ui().error(editor, QStringLiteral("Error"), QStringLiteral("Failed to update tags."));
        return;
    }
    ui().information(editor, QStringLiteral("Saved"), QStringLiteral("Tags updated."));
    // The details show the tags as read back from the store by id; when that read fails or gives
    // no object, the saved text is shown instead.
    QString stored = tags;
    try {
        if (const auto keyed = db->get_document_by_id(doc_id); keyed && keyed->is_object())
            stored = tags_of(keyed);
    } catch (const std::exception&) {
    }
    // Only when the edited document is still current and its details are showing; otherwise the
    // label is left alone.
    if (current_doc && current_doc->id == doc_id && details_label->text() != kNoDocument) {
        QStringList lines = details_label->text().split(QLatin1Char('\n'));
        const QString line = QStringLiteral("Tags: %1").arg(stored);
        // Replaces the first line starting with "Tags:", or adds one at the end when none is
        // found.
        auto it = std::find_if(lines.begin(), lines.end(),
                               [](const QString& l) { return l.startsWith(QLatin1String("Tags:")); });
        if (it != lines.end())
            *it = line;
        else
            lines << line;
        details_label->setText(lines.join(QLatin1Char('\n')));
    }
    // Closing deletes the editor, since it was made with WA_DeleteOnClose.
    editor->close();
}

void ViewerFrame::export_results()
{
    std::vector<DocumentRecord> results;
    try {
        // Every record of the listing is gathered, not only the rows in view.
        results = current_search_results();
    } catch (const std::exception& e) {
        // The rows not scrolled to yet are read now; a store failing here fails the export.
        std::cerr << "Export failed: " << e.what() << std::endl;
        ui().error(this, QStringLiteral("Export Error"), QStringLiteral("Failed to export documents: %1").arg(e.what()));
        return;
    }
    // Hands the gathered records to the shared export flow, along with the tab's export manager.
    document_actions::export_results(this, *export_manager, results);
}

void ViewerFrame::export_selected_documents()
{
    if (!current_doc) {
        ui().information(this, QStringLiteral("No Document Selected"),
                         QStringLiteral("Please select a document to export."));
        return;
    }
    // An empty folder means the chooser was cancelled, and nothing is exported.
    const QString folder = ui().choose_folder(this, QStringLiteral("Select Export Location"));
    if (folder.isEmpty())
        return;
    // Exports the current document by id; the result holds text that is shown on success, and its
    // absence means failure.
    const auto result = export_manager->export_single_document(current_doc->id, folder.toStdString());
    if (result)
        ui().information(this, QStringLiteral("Export Successful"),
                         QStringLiteral("Document exported successfully: %1").arg(q(*result)));
    else
        ui().error(this, QStringLiteral("Export Failed"), QStringLiteral("Failed to export document."));
}

DocumentImport ViewerFrame::importer()
{
    // The store is passed as a getter rather than a reference, so an import reaches whichever
    // store is current after a refresh; refresh_document_list is given as the importer's callback.
    return DocumentImport(ImportHost{this, app_shell(), [this]() -> DocumentDatabase& { return *db; },
                                     [this] { refresh_document_list(); }});
}

bool ViewerFrame::import_document()
{
    return importer().import_document();
}

bool ViewerFrame::import_word_document(const QString& file_path, const QString& extension)
{
    return importer().import_word_document(file_path, extension);
}

void ViewerFrame::refresh_document_list()
{
    // Resets the find box, the current document and the preview before the store is replaced.
    control_entry->clear();
    current_doc.reset();
    preview_label->setPixmap(QPixmap());
    preview_label->setText(kNoImage);
    details_label->setText(kNoDocument);
    // Categories are reloaded from the old store, since the swap comes below.
    load_categories();
    show_status(QStringLiteral("Ready to view documents"));
    print_button->setEnabled(false);
    export_button->setEnabled(false);

    // The new store and export manager are built first, so a constructor that throws leaves the
    // old pair in use.
    auto new_db = std::make_unique<DocumentDatabase>();
    auto new_export_manager = std::make_unique<ExportManager>(new_db.get());
    // Emptied before the store it reads from goes.
    doc_model->clear();
    // The old export manager is dropped before the old store it points to, which goes when db is
    // assigned.
    export_manager = std::move(new_export_manager);
    db = std::move(new_db);

    try {
        // Lists every document from the new store; the status shows the count only when it is at
        // least one.
        const std::int64_t count = show_listing(std::nullopt);
        if (count > 0)
            show_status(QStringLiteral("Found %1 documents").arg(count));
    } catch (const std::exception& e) {
        std::cout << "Error refreshing document list: " << e.what() << std::endl;
    }
}
