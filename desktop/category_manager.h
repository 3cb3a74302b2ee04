#pragma once
// The category manager: a modal dialog that lists, adds, renames and deletes the store's categories.
// Every change goes straight to the store; the dialog keeps only the rows on show. GUI thread only.
#include <QDialog>
#include <cstdint>
#include <optional>

class DocumentDatabase;
class QLineEdit;
class QPushButton;
class QTreeWidget;

class CategoryManagerDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CategoryManagerDialog)

public:
    // Builds, centres and fills the dialog without showing it; a store failure while listing the
    // categories passes to the caller. `db` is not owned and must outlive the dialog.
    CategoryManagerDialog(QWidget* parent, DocumentDatabase& db);

    void load_categories();
    void on_category_select();
    void new_category();
    void save_category();
    void delete_category();
    void clear_fields();

    QTreeWidget* category_tree = nullptr;
    QLineEdit* name_entry = nullptr;
    QLineEdit* desc_entry = nullptr;
    QPushButton* new_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* delete_btn = nullptr;
    QPushButton* close_btn = nullptr;
    // The category being edited; none while a new one is entered or nothing is selected.
    std::optional<std::int64_t> current_category_id;

private:
    void setup_ui();
    void center_window();
    // Runs a store operation, showing "An error occurred: ..." when it throws.
    template <typename Work>
    void guarded(Work&& work);

    DocumentDatabase& m_db;
};

// Shows the dialog over `parent` and returns once it is closed.
void open_category_manager(QWidget* parent, DocumentDatabase& db);
