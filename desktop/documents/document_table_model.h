#pragma once
// The rows of a document result list (View and Search tabs), one document record per row, with the
// columns its tab asks for. The rows are given whole (set_documents), or read in batches as the view
// scrolls to them (set_batches), for lists too long to hold: a refresh of a million documents then
// reads a screenful, not the table. The rows are held packed (DocumentRows): a list scrolled to the end
// of a million documents would otherwise spend most of its time allocating and moving records.
#include "store/document_db.h"

#include <QAbstractTableModel>
#include <initializer_list>
#include <cstdint>
#include <functional>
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

    void set_documents(const std::vector<DocumentRecord>& documents);
    void set_documents(DocumentRows rows);
    // The next rows of the list after the row with id `after_id` (0 before the first), at most `limit`,
    // in list order; fewer than `limit` at the end. Called on the GUI thread while the model holds it.
    using BatchReader = std::function<DocumentRows(std::int64_t after_id, std::int64_t limit)>;
    // The list's first batch is read at once (exceptions pass to the caller); the rest as the view
    // needs them, or all at once by all_documents.
    void set_batches(BatchReader read_batch);
    void clear();
    // The rows read so far, as records: the whole list after set_documents.
    std::vector<DocumentRecord> documents() const { return m_rows.records(); }
    // The whole list, reading the rows not read yet.
    std::vector<DocumentRecord> all_documents();
    const std::vector<Column>& columns() const { return m_columns; }
    // The position of `column` in this model; -1 when it has none.
    int section_of(Column column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // Rows of the first batch; each later one as many as the list holds. Every batch makes the view lay
    // out all its rows again, so a list read in steps of a fixed size, however large, costs the square
    // of its length to scroll through; doubling keeps it twice the length. all_documents reads in the
    // same steps.
    static constexpr std::int64_t kBatchRows = 512;

private:
    // Appends the next batch; exceptions pass to the caller. False at the end of the list.
    bool read_batch();

    std::vector<Column> m_columns;
    DocumentRows m_rows;
    BatchReader m_read_batch;  // empty once the list is read to its end
    bool m_reading = false;
};

// The result list over `model`: a flat table of whole rows, several selectable, not editable, with the
// vertical scroll bar always shown and the columns `widths` pixels wide, in the model's order.
QTreeView* new_document_list(QWidget* parent, DocumentTableModel* model, std::initializer_list<int> widths);
// The control number of the first selected row of such a list (as the row shows it); empty when no
// row is selected.
QString first_selected_control_number(const QTreeView* view, const DocumentTableModel* model);
