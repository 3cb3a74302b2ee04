#pragma once
// The View Documents tab: finds documents by control number or category, shows one document's details,
// opens, prints and tags it, and exports the listed documents. GUI thread only. The tab's store object is
// replaced at every refresh_document_list, so changed settings take effect the next time it is shown.
#include "desktop/documents/document_table_model.h"
#include "store/document_db.h"
#include "store/export_manager.h"

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;
class AppShell;
class DocumentImport;

class ViewerFrame final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ViewerFrame)

public:
    explicit ViewerFrame(QWidget* parent);
    ~ViewerFrame() override;

    void refresh_document_list();
    void load_categories();
    bool import_document();
    bool import_word_document(const QString& file_path, const QString& extension);
    void export_selected_documents();
    void export_selected() { export_selected_documents(); }

    void find_by_control();
    void find_by_category();
    void view_document(const QString& control_number);
    void print_document();
    void open_in_full_viewer(const std::optional<QString>& file_path);
    void open_file_location(const std::optional<QString>& file_path);
    void edit_tags();
    void export_results();

    AppShell* shell = nullptr;
    std::unique_ptr<DocumentDatabase> db;
    std::unique_ptr<ExportManager> export_manager;
    std::optional<DocumentRecord> current_doc;
    // The records of the list, in list order (held once, by the model; the rows the view has not
    // scrolled to yet are read first).
    std::vector<DocumentRecord> current_search_results() { return doc_model->all_documents(); }

    QLineEdit* control_entry = nullptr;
    QComboBox* category_combo = nullptr;
    QTreeView* doc_tree = nullptr;
    DocumentTableModel* doc_model = nullptr;
    QLabel* details_label = nullptr;
    QLabel* preview_label = nullptr;
    QPushButton* export_button = nullptr;
    QPushButton* print_button = nullptr;
    QPushButton* full_screen_button = nullptr;
    QPushButton* open_location_button = nullptr;
    QPushButton* edit_tags_button = nullptr;
    QPointer<QWidget> tag_editor;  // the last one opened

private:
    void on_double_click();
    // Every command acts on the highlighted document: a row newly highlighted becomes the current
    // document (as a double-click makes it, without opening a viewer); with none highlighted there is
    // no current document and the commands on it are disabled.
    void follow_selection();
    void show_document(const QString& control_number, bool open_pdf_viewer);
    void show_results(std::vector<DocumentRecord> documents);
    // Every document, or one category's, as of now, read in batches as the list scrolls; the count.
    std::int64_t show_listing(const std::optional<std::string>& category);
    void show_status(const QString& message);
    AppShell* app_shell();
    QString document_tags(std::int64_t doc_id);
    std::optional<QString> resolved_file(const DocumentRecord& document);
    // The PDF handler's viewer first; when it declines, the system's default application.
    enum class PdfOpened { InViewer, BySystem, Not };
    PdfOpened open_pdf(const QString& path);
    void save_tags(QWidget* editor, std::int64_t doc_id, const QString& text);
    DocumentImport importer();
};
