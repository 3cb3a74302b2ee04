/*
 * Holds a document result list for a QTreeView. Rows are either set whole, or pulled in growing
 * batches through a BatchReader keyed on the id of the last row held. read_batch is the only path
 * that appends rows: set_batches calls it for the first batch, fetchMore calls it as the view
 * scrolls, and all_documents calls it until the list is read. Every reset through set_documents
 * drops the reader, so batches from an old list never land in a new one.
 */
#include "desktop/documents/document_table_model.h"

#include <QHeaderView>
#include <QTreeView>
#include <QScopedValueRollback>
#include <algorithm>
#include <iostream>

namespace {

// The string_view need not end in a null character, so its size is passed explicitly.
QString q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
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

void DocumentTableModel::set_documents(const std::vector<DocumentRecord>& documents)
{
    // Copies the records into the packed row form.
    set_documents(DocumentRows(documents));
}

void DocumentTableModel::set_documents(DocumentRows rows)
{
    beginResetModel();
    // Drops the reader inside the reset, so canFetchMore is false for the new rows.
    m_read_batch = nullptr;
    m_rows = std::move(rows);
    endResetModel();
}

void DocumentTableModel::set_batches(BatchReader read_batch)
{
    // The reset clears the reader, so the new one is stored only after it.
    set_documents(DocumentRows());
    m_read_batch = std::move(read_batch);
    this->read_batch();
}

bool DocumentTableModel::read_batch()
{
    // A slot on rowsInserted may ask for more while this batch is still being announced; a nested
    // insert would break the change in flight, so that request is dropped (the view asks again).
    if (!m_read_batch || m_reading)
        return false;
    // Restores m_reading even when the reader throws.
    const QScopedValueRollback<bool> reading(m_reading, true);
    // The batch size is at least 512, otherwise as many rows as are held. Reads therefore go 512,
    // 512, 1024, 2048…, and the list doubles each step after the first.
    const std::int64_t limit = std::max(static_cast<std::int64_t>(m_rows.size()), kBatchRows);
    DocumentRows rows;
    try {
        // Continues after the id of the last row held, or 0 for an empty list.
        rows = m_read_batch(m_rows.empty() ? 0 : m_rows.id(m_rows.size() - 1), limit);
    } catch (...) {
        m_read_batch = nullptr;  // a failing store is not asked again for every scroll step
        throw;
    }
    // A short batch means the end was reached, so the reader is not called again.
    if (static_cast<std::int64_t>(rows.size()) < limit)
        m_read_batch = nullptr;
    // An empty batch inserts nothing, since beginInsertRows would otherwise get a last row before
    // its first.
    if (rows.empty())
        return false;
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    m_rows.append(std::move(rows));
    endInsertRows();
    // True only while more rows may remain.
    return m_read_batch != nullptr;
}

std::vector<DocumentRecord> DocumentTableModel::all_documents()
{
    // Stops at the end of the list, or at once during a nested call. Reader exceptions pass out to
    // the caller.
    while (read_batch())
        ;
    return m_rows.records();
}

bool DocumentTableModel::canFetchMore(const QModelIndex& parent) const
{
    // The list is flat: only the root can grow.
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
    set_documents(DocumentRows());
}

int DocumentTableModel::section_of(Column column) const
{
    const auto found = std::find(m_columns.begin(), m_columns.end(), column);
    return found == m_columns.end() ? -1 : static_cast<int>(found - m_columns.begin());
}

int DocumentTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int DocumentTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant DocumentTableModel::data(const QModelIndex& index, int role) const
{
    // Rejects invalid or child indices and any role other than display text.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) ||
        role != Qt::DisplayRole)
        return {};
    const auto row = static_cast<std::size_t>(index.row());
    switch (m_columns[static_cast<std::size_t>(index.column())]) {
    case Column::Name: return q(m_rows.text(row, DocumentField::Name));
    case Column::ControlNumber: return q(m_rows.text(row, DocumentField::ControlNumber));
    case Column::Category: return q(m_rows.text(row, DocumentField::Category));
    case Column::Date: return q(m_rows.text(row, DocumentField::Date));
    case Column::Path: return q(m_rows.text(row, DocumentField::FilePath));
    }
    return {};
}

QVariant DocumentTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display headers for existing sections get a title.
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
    // Widths go to sections 0, 1, 2… in order. Sections beyond the last width keep their default.
    int section = 0;
    for (int width : widths)
        view->header()->resizeSection(section++, width);
    return view;
}

QString first_selected_control_number(const QTreeView* view, const DocumentTableModel* model)
{
    // Asks for the index in the control-number column of each fully selected row, and takes the
    // first one that selectedRows returns.
    const QModelIndexList rows =
        view->selectionModel()->selectedRows(model->section_of(DocumentTableModel::Column::ControlNumber));
    return rows.isEmpty() ? QString() : rows.first().data().toString();
}
