#include "desktop/documents/document_table_model.h"

#include <QHeaderView>
#include <QTreeView>
#include <QScopedValueRollback>
#include <algorithm>
#include <iostream>
#include <iterator>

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
    m_read_batch = nullptr;
    m_documents = std::move(documents);
    endResetModel();
}

void DocumentTableModel::set_batches(BatchReader read_batch)
{
    set_documents({});
    m_read_batch = std::move(read_batch);
    this->read_batch();
}

bool DocumentTableModel::read_batch()
{
    // A slot on rowsInserted may ask for more while this batch is still being announced; a nested
    // insert would break the change in flight, so that request is dropped (the view asks again).
    if (!m_read_batch || m_reading)
        return false;
    const QScopedValueRollback<bool> reading(m_reading, true);
    const std::int64_t limit = std::clamp(static_cast<std::int64_t>(m_documents.size()), kBatchRows, kMaxBatchRows);
    std::vector<DocumentRecord> rows;
    try {
        rows = m_read_batch(m_documents.empty() ? 0 : m_documents.back().id, limit);
    } catch (...) {
        m_read_batch = nullptr;  // a failing store is not asked again for every scroll step
        throw;
    }
    if (static_cast<std::int64_t>(rows.size()) < limit)
        m_read_batch = nullptr;
    if (rows.empty())
        return false;
    const int first = static_cast<int>(m_documents.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    m_documents.insert(m_documents.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
    return m_read_batch != nullptr;
}

const std::vector<DocumentRecord>& DocumentTableModel::all_documents()
{
    while (read_batch())
        ;
    return m_documents;
}

bool DocumentTableModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && m_read_batch != nullptr;
}

void DocumentTableModel::fetchMore(const QModelIndex& parent)
{
    if (parent.isValid())
        return;
    // Called by the view from its event handling, where an exception must not pass.
    try {
        read_batch();
    } catch (const std::exception& e) {
        std::cout << "Error reading documents: " << e.what() << std::endl;
    }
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
