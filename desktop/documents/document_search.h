#pragma once
// Placeholder of the Search Documents tab until its real implementation lands.
#include <QWidget>

class SearchFrame final : public QWidget {
    Q_OBJECT
public:
    explicit SearchFrame(QWidget* parent);
    void refresh_document_list();
};
