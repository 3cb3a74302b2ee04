#pragma once
// Placeholder of the View Documents tab until its real implementation lands.
#include <QWidget>
#include <memory>

class DocumentDatabase;
class QuillboxApp;

// The main window that holds `widget`, found by walking up its parents; nullptr when there is none.
QuillboxApp* find_main_app(QWidget* widget);

class ViewerFrame final : public QWidget {
    Q_OBJECT
public:
    explicit ViewerFrame(QWidget* parent);
    ~ViewerFrame() override;
    void refresh_document_list();
    void load_categories();
    bool import_document();
    void export_selected_documents();

    std::unique_ptr<DocumentDatabase> db;
};
