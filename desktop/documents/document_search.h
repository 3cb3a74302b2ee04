#pragma once
// The Search Documents tab: finds documents by a part of their name, by a date range or through the
// store's filtered query, shows one document's details with an image preview, prints it and exports
// the results. GUI thread only. The tab keeps the store object it built for its whole life, so a
// changed database or storage setting reaches it only after the program starts again.
#include "desktop/documents/document_table_model.h"
#include "store/document_db.h"
#include "store/export_manager.h"

#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeView;

class SearchFrame final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SearchFrame)

public:
    // The advanced search lists at most this many of the newest matches.
    static constexpr int kAdvancedLimit = 10000;

    explicit SearchFrame(QWidget* parent);
    ~SearchFrame() override;

    // Empties the results and refills the category chooser; fields, details and preview stay.
    void refresh_document_list();

    void search_by_name();
    void search_by_date_range();
    void search_by_advanced();
    void view_document(const QString& control_number);
    void print_document();
    void open_file_location(const std::optional<QString>& file_path);
    void export_results();

    std::unique_ptr<DocumentDatabase> db;
    std::unique_ptr<ExportManager> export_manager;
    std::optional<DocumentRecord> current_doc;
    // The records of the last search, in list order (held once, by the model).
    std::vector<DocumentRecord> current_search_results() const { return doc_model->documents(); }

    QTabWidget* search_notebook = nullptr;
    QLineEdit* name_entry = nullptr;
    QDateEdit* start_date_entry = nullptr;
    QDateEdit* end_date_entry = nullptr;
    QLineEdit* search_text_entry = nullptr;
    QComboBox* category_combo = nullptr;
    QLineEdit* tags_entry = nullptr;
    QCheckBox* match_all_tags_check = nullptr;
    QLineEdit* vendor_entry = nullptr;
    QLineEdit* min_total_entry = nullptr;
    QLineEdit* max_total_entry = nullptr;
    QCheckBox* filter_by_date_check = nullptr;
    QDateEdit* adv_start_date_entry = nullptr;
    QDateEdit* adv_end_date_entry = nullptr;
    QTreeView* doc_tree = nullptr;
    DocumentTableModel* doc_model = nullptr;
    QPushButton* export_button = nullptr;
    QLabel* details_label = nullptr;
    QLabel* preview_label = nullptr;
    QPushButton* print_button = nullptr;

private:
    QWidget* build_name_page();
    QWidget* build_date_page();
    QWidget* build_advanced_page();
    QWidget* build_results_pane();
    QWidget* build_preview_pane();
    void load_category_values();
    // `total`: how many matched, when more than the list holds.
    void show_results(DocumentRows documents, std::optional<std::int64_t> total = std::nullopt);
    void on_double_click();
    void show_preview(const DocumentRecord& document);
    // Through the window that holds the tab, found anew each time (none when the tab stands alone).
    void show_status(const QString& message);
};
