#pragma once
// The rows of a document result list (View and Search tabs), one document record per row, with the
// columns its tab asks for.
#include "store/document_db.h"

#include <QAbstractTableModel>
#include <initializer_list>
#include <vector>

class QTreeView;
class QWidget;

class DocumentTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum class Column { Name, ControlNumber, Category, Date, Path };

    // The View tab's columns: name, control number, category, date.
    explicit DocumentTableModel(QObject* parent = nullptr);
    DocumentTableModel(std::vector<Column> columns, QObject* parent);

    void set_documents(std::vector<DocumentRecord> documents);
    void clear();
    const std::vector<DocumentRecord>& documents() const { return m_documents; }
    const std::vector<Column>& columns() const { return m_columns; }
    // The position of `column` in this model; -1 when it has none.
    int section_of(Column column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<Column> m_columns;
    std::vector<DocumentRecord> m_documents;
};

// The result list over `model`: a flat table of whole rows, several selectable, not editable, with the
// vertical scroll bar always shown and the columns `widths` pixels wide, in the model's order.
QTreeView* new_document_list(QWidget* parent, DocumentTableModel* model, std::initializer_list<int> widths);
// The control number of the first selected row of such a list (as the row shows it); empty when no
// row is selected.
QString first_selected_control_number(const QTreeView* view, const DocumentTableModel* model);
