#include "desktop/documents/document_table_model.h"

#include <QHeaderView>
#include <QTreeView>
#include <algorithm>

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

}  // namespace

DocumentTableModel::DocumentTableModel(QObject* parent)
    : DocumentTableModel({Column::Name, Column::ControlNumber, Column::Category, Column::Date}, parent)
{
}

DocumentTableModel::DocumentTableModel(std::vector<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), m_columns(std::move(columns))
{
}

void DocumentTableModel::set_documents(std::vector<DocumentRecord> documents)
{
    beginResetModel();
    m_documents = std::move(documents);
    endResetModel();
}

void DocumentTableModel::clear()
{
    set_documents({});
}

int DocumentTableModel::section_of(Column column) const
{
    const auto found = std::find(m_columns.begin(), m_columns.end(), column);
    return found == m_columns.end() ? -1 : static_cast<int>(found - m_columns.begin());
}

int DocumentTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_documents.size());
}

int DocumentTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant DocumentTableModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) ||
        role != Qt::DisplayRole)
        return {};
    const DocumentRecord& d = m_documents[static_cast<std::size_t>(index.row())];
    switch (m_columns[static_cast<std::size_t>(index.column())]) {
    case Column::Name: return q(d.name);
    case Column::ControlNumber: return q(d.control_number);
    case Column::Category: return q(d.category);
    case Column::Date: return q(d.date);
    case Column::Path: return q(d.file_path);
    }
    return {};
}

QVariant DocumentTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= static_cast<int>(m_columns.size()))
        return {};
    switch (m_columns[static_cast<std::size_t>(section)]) {
    case Column::Name: return QStringLiteral("Name");
    case Column::ControlNumber: return QStringLiteral("Control #");
    case Column::Category: return QStringLiteral("Category");
    case Column::Date: return QStringLiteral("Date");
    case Column::Path: return QStringLiteral("Path");
    }
    return {};
}

QTreeView* new_document_list(QWidget* parent, DocumentTableModel* model, std::initializer_list<int> widths)
{
    auto* view = new QTreeView(parent);
    view->setModel(model);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    // Uniform rows let the view lay out tens of thousands of rows without measuring each one.
    view->setUniformRowHeights(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    int section = 0;
    for (int width : widths)
        view->header()->resizeSection(section++, width);
    return view;
}

QString first_selected_control_number(const QTreeView* view, const DocumentTableModel* model)
{
    const QModelIndexList rows =
        view->selectionModel()->selectedRows(model->section_of(DocumentTableModel::Column::ControlNumber));
    return rows.isEmpty() ? QString() : rows.first().data().toString();
}
