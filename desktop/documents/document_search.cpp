/*
 * Builds the Search Documents tab and runs its handlers. The constructor lays out three search
 * pages in a tab widget, above a splitter that holds the result list and the preview. Each search
 * turns the field values into one store query and hands the rows to show_results, which fills the
 * shared table model and sets the export button and status line. A double-click looks up the
 * chosen row's record into current_doc, which the details line, the preview and print_document
 * then read. Lookup failures in the name, date and view paths are only written to standard output,
 * while the advanced search reports them in a box.
 */
#include "desktop/documents/document_search.h"

#include "desktop/app_shell.h"
#include "desktop/documents/document_actions.h"
#include "desktop/engine/capture/imaging.h"
#include "ui/ui_services.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include <iostream>

namespace {

// Used both as the date editors' display format and to turn their dates into the strings sent to
// the store, so what is shown and what is queried match: a four-digit year, then a zero-padded
// month and day.
const QString kDateFormat = QStringLiteral("yyyy-MM-dd");

// Treats the std::string as UTF-8.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Trimmed, so a field holding only spaces yields an empty string.
std::string text_of(const QLineEdit* entry)
{
    return entry->text().trimmed().toStdString();
}

// Sets only a minimum, so layouts may still widen the widget. For example, 12 characters at an
// average width of 7 px gives 84 px.
void set_width_in_chars(QWidget* widget, int chars)
{
    widget->setMinimumWidth(widget->fontMetrics().averageCharWidth() * chars);
}

// Parented to `parent`, which owns and deletes it.
QDateEdit* date_entry(QWidget* parent, const QDate& date)
{
    auto* entry = new QDateEdit(date, parent);
    entry->setCalendarPopup(true);
    entry->setDisplayFormat(kDateFormat);
    entry->setStyleSheet(QStringLiteral("QDateEdit { background-color: darkblue; color: white; border: 2px solid; }"));
    set_width_in_chars(entry, 12);
    return entry;
}

// Gives the query string for the editor's current date, in the same format it displays.
QString date_text(const QDateEdit* entry)
{
    return entry->date().toString(kDateFormat);
}

}  // namespace

// The store is built first because the export manager is given its raw pointer. Members are
// destroyed in reverse order of declaration, so `db` outlives `export_manager`.
SearchFrame::SearchFrame(QWidget* parent) : QWidget(parent)
{
    // Built once for the tab's whole life. Every query, lookup and export below goes through this
    // one object.
    db = std::make_unique<DocumentDatabase>();
    export_manager = std::make_unique<ExportManager>(db.get());

    auto* layout = new QVBoxLayout(this);
    search_notebook = new QTabWidget(this);
    search_notebook->addTab(build_name_page(), QStringLiteral("Search by Name"));
    search_notebook->addTab(build_date_page(), QStringLiteral("Search by Date Range"));
    search_notebook->addTab(build_advanced_page(), QStringLiteral("Advanced Filters"));
    layout->addWidget(search_notebook);

    auto* panes = new QSplitter(Qt::Vertical, this);
    panes->addWidget(build_results_pane());
    panes->addWidget(build_preview_pane());
    // Gives the preview pane twice the results pane's share of any spare height.
    panes->setStretchFactor(0, 1);
    panes->setStretchFactor(1, 2);
    layout->addWidget(panes, 1);

    // Runs only after build_advanced_page, because it fills category_combo, which that page
    // creates.
    load_category_values();
}

SearchFrame::~SearchFrame() = default;

QWidget* SearchFrame::build_name_page()
{
    auto* page = new QWidget(this);
    auto* row = new QHBoxLayout(page);
    name_entry = new QLineEdit(page);
    set_width_in_chars(name_entry, 30);
    auto* search = new QPushButton(QStringLiteral("Search"), page);
    row->addWidget(new QLabel(QStringLiteral("Document Name:"), page));
    row->addWidget(name_entry, 1);
    row->addWidget(search);
    connect(search, &QPushButton::clicked, this, &SearchFrame::search_by_name);
    return page;
}

QWidget* SearchFrame::build_date_page()
{
    auto* page = new QWidget(this);
    auto* row = new QHBoxLayout(page);
    const QDate today = QDate::currentDate();
    // The default range covers the last 30 days up to today, inclusive of both ends as editor
    // values.
    start_date_entry = date_entry(page, today.addDays(-30));
    end_date_entry = date_entry(page, today);
    auto* search = new QPushButton(QStringLiteral("Search"), page);
    row->addWidget(new QLabel(QStringLiteral("Start Date:"), page));
    row->addWidget(start_date_entry);
    row->addWidget(new QLabel(QStringLiteral("End Date:"), page));
    row->addWidget(end_date_entry);
    row->addWidget(search);
    row->addStretch(1);
    connect(search, &QPushButton::clicked, this, &SearchFrame::search_by_date_range);
    return page;
}

QWidget* SearchFrame::build_advanced_page()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    // Both helpers parent their widgets to the page, so the page's layout and lifetime own them.
    auto label = [page](const char* text) { return new QLabel(QString::fromUtf8(text), page); };
    auto entry = [page](int chars) {
        auto* e = new QLineEdit(page);
        set_width_in_chars(e, chars);
        return e;
    };

    search_text_entry = entry(25);
    // The chooser starts empty here and gets its list from load_category_values at the end of the
    // constructor.
    category_combo = document_actions::new_category_chooser(page);
    grid->addWidget(label("Search Text:"), 0, 0);
    grid->addWidget(search_text_entry, 0, 1);
    grid->addWidget(label("Category:"), 0, 2);
    grid->addWidget(category_combo, 0, 3);

    tags_entry = entry(30);
    match_all_tags_check = new QCheckBox(QStringLiteral("Match all tags"), page);
    grid->addWidget(label("Tags (comma-separated):"), 1, 0);
    grid->addWidget(tags_entry, 1, 1);
    // The check box spans grid columns 2 and 3, beside the tags field.
    grid->addWidget(match_all_tags_check, 1, 2, 1, 2);

    vendor_entry = entry(30);
    grid->addWidget(label("Vendor:"), 2, 0);
    grid->addWidget(vendor_entry, 2, 1);

    min_total_entry = entry(12);
    max_total_entry = entry(12);
    grid->addWidget(label("Min Total:"), 3, 0);
    grid->addWidget(min_total_entry, 3, 1, Qt::AlignLeft);
    grid->addWidget(label("Max Total:"), 3, 2);
    grid->addWidget(max_total_entry, 3, 3, Qt::AlignLeft);

    const QDate today = QDate::currentDate();
    filter_by_date_check = new QCheckBox(QStringLiteral("Filter by date range"), page);
    // Both advanced dates start at today. They are read only when filter_by_date_check is ticked.
    adv_start_date_entry = date_entry(page, today);
    adv_end_date_entry = date_entry(page, today);
    auto* dates = new QHBoxLayout();
    dates->addWidget(filter_by_date_check);
    dates->addWidget(label("Start:"));
    dates->addWidget(adv_start_date_entry);
    dates->addWidget(label("End:"));
    dates->addWidget(adv_end_date_entry);
    dates->addStretch(1);
    grid->addLayout(dates, 4, 0, 1, 4);

    auto* search = new QPushButton(QStringLiteral("Search"), page);
    grid->addWidget(search, 5, 0, Qt::AlignLeft);
    // Column 4 holds no widget and takes all extra width, so the fields stay packed to the left.
    grid->setColumnStretch(4, 1);
    connect(search, &QPushButton::clicked, this, &SearchFrame::search_by_advanced);
    return page;
}

QWidget* SearchFrame::build_results_pane()
{
    auto* box = new QGroupBox(QStringLiteral("Search Results"), this);
    auto* column = new QVBoxLayout(box);
    auto* top = new QHBoxLayout();
    export_button = new QPushButton(QStringLiteral("Export Results"), box);
    // Stays disabled until show_results receives at least one row.
    export_button->setEnabled(false);
    top->addWidget(new QLabel(QStringLiteral("Search Results:"), box));
    top->addStretch(1);
    top->addWidget(export_button);
    column->addLayout(top);

    using Column = DocumentTableModel::Column;
    // Five columns including Path. The widths passed to new_document_list below apply to them in
    // this same order.
    doc_model = new DocumentTableModel({Column::Name, Column::ControlNumber, Column::Category, Column::Date, Column::Path},
                                       this);
    doc_tree = new_document_list(box, doc_model, {150, 100, 100, 100, 150});
    column->addWidget(doc_tree, 1);

    connect(export_button, &QPushButton::clicked, this, &SearchFrame::export_results);
    // The double-clicked index is not used. on_double_click reads the control number from the
    // current selection instead.
    connect(doc_tree, &QTreeView::doubleClicked, this, &SearchFrame::on_double_click);
    return box;
}

QWidget* SearchFrame::build_preview_pane()
{
    auto* box = new QGroupBox(QStringLiteral("Document Preview"), this);
    auto* box_layout = new QVBoxLayout(box);
    auto* scroll = new QScrollArea(box);
    scroll->setWidgetResizable(true);
    // With horizontal scrolling off, the resizable content keeps the viewport's width, so the
    // word-wrapped details line wraps to it.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget(scroll);
    auto* row = new QHBoxLayout(content);
    auto* left = new QVBoxLayout();
    details_label = new QLabel(QStringLiteral("No document selected"), content);
    details_label->setWordWrap(true);
    preview_label = new QLabel(QStringLiteral("No image selected"), content);
    // Names, categories and file names are shown as typed, never read as markup.
    details_label->setTextFormat(Qt::PlainText);
    preview_label->setTextFormat(Qt::PlainText);
    preview_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    left->addWidget(details_label);
    left->addWidget(preview_label);
    left->addStretch(1);
    print_button = new QPushButton(QStringLiteral("Print Document"), content);
    // Enabled only by show_preview, after an image has actually loaded.
    print_button->setEnabled(false);
    row->addLayout(left, 1);
    row->addWidget(print_button, 0, Qt::AlignTop);
    scroll->setWidget(content);
    box_layout->addWidget(scroll);
    connect(print_button, &QPushButton::clicked, this, &SearchFrame::print_document);
    return box;
}

void SearchFrame::show_status(const QString& message)
{
    // Does nothing when no enclosing AppShell is found.
    if (AppShell* shell = find_app_shell(this))
        shell->show_status(message);
}

void SearchFrame::load_category_values()
{
    // The leading empty entry lets the user choose no category, which search_by_advanced then
    // sends as an empty category string.
    QStringList values{QString()};
    try {
        values << document_actions::category_names(*db);
    } catch (const std::exception& e) {
        std::cout << "Error loading categories: " << e.what() << std::endl;
        // On a failed read, the chooser keeps its previous list untouched.
        return;
    }
    // The chooser's text is the user's; refilling the list must not change it.
    const QString text = category_combo->currentText();
    category_combo->clear();
    category_combo->addItems(values);
    category_combo->setCurrentText(text);
}

void SearchFrame::refresh_document_list()
{
    // Only the list and export button are reset. current_doc, the details line and the preview
    // keep the last viewed document.
    doc_model->clear();
    export_button->setEnabled(false);
    show_status(QStringLiteral("Ready to search"));
    load_category_values();
}

void SearchFrame::show_results(DocumentRows documents, std::optional<std::int64_t> total)
{
    // The count is taken before the rows are moved into the model, because `documents` must not be
    // read after the move.
    const auto count = static_cast<std::int64_t>(documents.size());
    export_button->setEnabled(count > 0);
    doc_model->set_documents(std::move(documents));
    if (count == 0) {
        ui().information(this, QStringLiteral("Search Results"),
                         QStringLiteral("No documents found matching your criteria."));
        show_status(QStringLiteral("No documents found"));
    } else if (total && *total > count) {
        show_status(QStringLiteral("Found %1 documents; showing the newest %2").arg(*total).arg(count));
    } else {
        show_status(QStringLiteral("Found %1 documents").arg(count));
    }
}

void SearchFrame::search_by_name()
{
    const QString term = name_entry->text().trimmed();
    // A blank or all-space term sends no query, and the list keeps its previous rows.
    if (term.isEmpty()) {
        ui().warning(this, QStringLiteral("Warning"), QStringLiteral("Please enter a search term"));
        return;
    }
    try {
        // On failure the error goes only to standard output, and the previous results stay listed.
        show_results(DocumentRows(db->get_documents_by_name(term.toStdString())));
    } catch (const std::exception& e) {
        std::cout << "Error searching by name: " << e.what() << std::endl;
    }
}

void SearchFrame::search_by_date_range()
{
    // Equal dates pass, so a single day can be searched. Only a start after the end is refused.
    if (start_date_entry->date() > end_date_entry->date()) {
        ui().warning(this, QStringLiteral("Invalid Range"), QStringLiteral("Start date must be before end date"));
        return;
    }
    try {
        // Both bounds are sent as strings in kDateFormat.
        show_results(DocumentRows(db->get_documents_by_date_range(date_text(start_date_entry).toStdString(),
                                                                  date_text(end_date_entry).toStdString())));
    } catch (const std::exception& e) {
        std::cout << "Error searching by date range: " << e.what() << std::endl;
    }
}

void SearchFrame::search_by_advanced()
{
    try {
        DocumentFilters filters;
        // Every text field is trimmed. A field left blank is sent as an empty string.
        filters.category = category_combo->currentText().trimmed().toStdString();
        filters.search_term = text_of(search_text_entry);
        filters.tags = text_of(tags_entry);
        // Sent only with tags; left empty, the store wants any one of them.
        if (!filters.tags.empty() && match_all_tags_check->isChecked())
            filters.match_all_tags.push_back('1');
        filters.vendor = text_of(vendor_entry);
        filters.min_total = text_of(min_total_entry);
        filters.max_total = text_of(max_total_entry);
        // Without the check box, start_date and end_date keep the defaults DocumentFilters was
        // built with.
        if (filter_by_date_check->isChecked()) {
            filters.start_date = date_text(adv_start_date_entry).toStdString();
            filters.end_date = date_text(adv_end_date_entry).toStdString();
        }
        // Always asks for the first page of at most kAdvancedLimit rows. page.total_items lets
        // show_results report how many matched beyond that.
        DocumentDatabase::RecordPage page = db->get_paginated_records(filters, 1, kAdvancedLimit);
        show_results(std::move(page.documents), page.total_items);
    } catch (const AmountBoundError& e) {
        // Named as its field's label reads; the list stays as it was.
        ui().warning(this, QStringLiteral("Warning"),
                     QString::fromStdString(
                         e.message_for(e.bound() == AmountBoundError::Bound::min_total ? "Min Total" : "Max Total")));
    } catch (const std::exception& e) {
        // Any other failure is shown in an error box. Unlike the name and date searches, the
        // advanced search does not only log it.
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Advanced search failed: %1").arg(e.what()));
    }
}

void SearchFrame::on_double_click()
{
    // Empty when no row is selected, in which case nothing is opened.
    const QString control_number = first_selected_control_number(doc_tree, doc_model);
    if (!control_number.isEmpty())
        view_document(control_number);
}

void SearchFrame::view_document(const QString& control_number)
{
    std::optional<DocumentRecord> found;
    try {
        // A failed lookup is only logged, and the details, preview and current_doc keep the
        // previously viewed document.
        found = db->get_document_by_control_number(control_number.toStdString());
    } catch (const std::exception& e) {
        std::cout << "Error viewing document: " << e.what() << std::endl;
        return;
    }
    if (!found) {
        ui().warning(this, QStringLiteral("Error"), QStringLiteral("Failed to retrieve document"));
        return;
    }
    // Replaced only after a successful lookup. print_document prints whatever record is held here.
    current_doc = std::move(found);
    const DocumentRecord& doc = *current_doc;
    details_label->setText(QStringLiteral("Document: %1 (Control #: %2, Category: %3, Date: %4)")
                               .arg(q(doc.name), q(doc.control_number), q(doc.category), q(doc.date)));
    show_preview(doc);
}

void SearchFrame::show_preview(const DocumentRecord& document)
{
    // Clears the old image and disables printing first, so a failure below never leaves the
    // previous document's image or print button in place.
    preview_label->setPixmap(QPixmap());
    print_button->setEnabled(false);
    // Resolves the record's stored path to a file. An empty result means no file was found, and
    // the label says so.
    const auto path = db->resolve_document_file(document.file_path);
    if (!path) {
        preview_label->setText(QStringLiteral("Image file not found"));
        return;
    }
    try {
        // A null pixmap is turned into an exception, so a load failure and a thrown error end up
        // in the same catch and the same label text.
        const QPixmap image = QPixmap::fromImage(imaging::load_preview(q(path->string())));
        if (image.isNull())
            throw std::runtime_error("the image could not be shown");
        // Clears the placeholder text before the pixmap goes in, so the label shows only the
        // image.
        preview_label->setText(QString());
        preview_label->setPixmap(image);
        print_button->setEnabled(true);
    } catch (const std::exception& e) {
        // The exception text is read as local 8-bit.
        preview_label->setText(QStringLiteral("Error loading image: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void SearchFrame::print_document()
{
    if (!current_doc) {
        ui().warning(this, QStringLiteral("Warning"), QStringLiteral("No document selected for printing"));
        return;
    }
    // The file is resolved again rather than reusing the preview's result, so a file gone since
    // the preview is reported here.
    const auto resolved = db->resolve_document_file(current_doc->file_path);
    if (!resolved) {
        ui().warning(this, QStringLiteral("Error"), QStringLiteral("Document image file not found"));
        return;
    }
    // Nothing is sent unless the user confirms.
    if (!ui().ask_yes_no(this, QStringLiteral("Print"), QStringLiteral("Open document for printing?")))
        return;
    const QString path = q(resolved->string());
    try {
        // Each outcome of the system print call gets its own box. A thrown error instead falls to
        // the catch below.
        switch (document_actions::print_through_system(path)) {
        case document_actions::PrintOutcome::SentToPrinter:
            ui().information(this, QStringLiteral("Print"),
                             QStringLiteral("Sending %1 to printer using lpr command.").arg(q(current_doc->name)));
            break;
        case document_actions::PrintOutcome::OpenedInApplication:
            ui().information(this, QStringLiteral("Print"), document_actions::opened_for_printing_text());
            break;
        case document_actions::PrintOutcome::NoPrintCommand:
            ui().error(this, QStringLiteral("Error"),
                       QStringLiteral("Could not find a suitable print command on your system."));
            break;
        }
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"),
                   QStringLiteral("Failed to print document: %1\n\nYou may need to manually open and print this file.")
                       .arg(QString::fromLocal8Bit(e.what())));
        // After a failure, the user is offered the file's folder so the file can be printed by
        // hand.
        if (ui().ask_yes_no(this, QStringLiteral("Open Location"),
                            QStringLiteral("Would you like to open the folder containing this file?")))
            document_actions::open_containing_folder(path);
    }
}

void SearchFrame::open_file_location(const std::optional<QString>& file_path)
{
    // Passes this tab's store along with the path.
    document_actions::open_file_location(this, *db, file_path);
}

void SearchFrame::export_results()
{
    // Exports the rows the model holds, which is the last search's result list in list order.
    document_actions::export_results(this, *export_manager, current_search_results());
}
