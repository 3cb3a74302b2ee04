/*
 * Runs a modal editor for the store's categories: rows come from DocumentDatabase::categories()
 * into a tree whose hidden first column keeps each row's id, and selecting a row copies its id,
 * name and description into the form. Save adds a category when no id is held and updates the held
 * one otherwise; Delete asks first and removes it. After every successful change the list is
 * reloaded from the store and the form is reset, so the tree always mirrors the store and never
 * holds edits of its own. Store exceptions raised by a button are caught by guarded and shown as
 * an error box.
 */
#include "desktop/category_manager.h"

#include "store/document_db.h"
#include "ui/ui_services.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Column positions shared by loading, selecting and deleting; the id column's text is parsed back
// into current_category_id, so it must hold only the number.
enum ColumnIndex { kIdColumn = 0, kNameColumn = 1, kDescriptionColumn = 2 };

}  // namespace

CategoryManagerDialog::CategoryManagerDialog(QWidget* parent, DocumentDatabase& db) : QDialog(parent), m_db(db)
{
    setWindowTitle(QStringLiteral("Category Manager"));
    resize(900, 400);
    setMinimumSize(900, 400);
    setWindowModality(Qt::ApplicationModal);
    setup_ui();
    center_window();
    load_categories();
}

// Polishing and activating the layout first makes width() and height() the final size. With a
// 1920x1080 screen at the origin, the 900x400 dialog moves to (960-450, 540-200) = (510, 340), the
// screen's centre rather than the parent's.
void CategoryManagerDialog::center_window()
{
    ensurePolished();
    if (layout())
        layout()->activate();
    const QScreen* display = screen();
    // Without a screen the dialog stays where the window system puts it.
    if (!display)
        return;
    const QRect area = display->geometry();
    move(area.x() + area.width() / 2 - width() / 2, area.y() + area.height() / 2 - height() / 2);
}

void CategoryManagerDialog::setup_ui()
{
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);

    auto* list_box = new QGroupBox(QStringLiteral("Categories"), this);
    auto* list_layout = new QVBoxLayout(list_box);
    category_tree = new QTreeWidget(list_box);
    category_tree->setColumnCount(3);
    category_tree->setHeaderLabels({QStringLiteral("ID"), QStringLiteral("Name"), QStringLiteral("Description")});
    category_tree->setRootIsDecorated(false);
    category_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    category_tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    category_tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The id travels with its row unseen.
    category_tree->header()->setSectionHidden(kIdColumn, true);
    category_tree->header()->resizeSection(kNameColumn, 150);
    category_tree->header()->resizeSection(kDescriptionColumn, 250);
    list_layout->addWidget(category_tree);

    auto* form = new QWidget(this);
    auto* grid = new QGridLayout(form);
    grid->setSpacing(10);
    name_entry = new QLineEdit(form);
    desc_entry = new QLineEdit(form);
    // Each entry is at least 30 average characters wide in its own font, so the form column never
    // shrinks below that.
    for (QLineEdit* entry : {name_entry, desc_entry})
        entry->setMinimumWidth(entry->fontMetrics().averageCharWidth() * 30);
    grid->addWidget(new QLabel(QStringLiteral("Category Name:"), form), 0, 0, Qt::AlignLeft);
    grid->addWidget(name_entry, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Description:"), form), 1, 0, Qt::AlignLeft);
    grid->addWidget(desc_entry, 1, 1);

    auto* buttons = new QHBoxLayout();
    new_btn = new QPushButton(QStringLiteral("New"), form);
    save_btn = new QPushButton(QStringLiteral("Save"), form);
    delete_btn = new QPushButton(QStringLiteral("Delete"), form);
    buttons->setSpacing(10);
    buttons->addWidget(new_btn);
    buttons->addWidget(save_btn);
    buttons->addWidget(delete_btn);
    // Save and Delete stay disabled until a row is selected or New is pressed.
    save_btn->setEnabled(false);
    delete_btn->setEnabled(false);
    grid->addItem(new QSpacerItem(0, 10), 2, 0);
    grid->addLayout(buttons, 3, 0, 1, 2, Qt::AlignHCenter);
    grid->addItem(new QSpacerItem(0, 20), 4, 0);
    close_btn = new QPushButton(QStringLiteral("Close"), form);
    grid->addWidget(close_btn, 5, 0, 1, 2, Qt::AlignHCenter);
    // The stretch row under Close keeps the form packed at the top when the dialog grows taller.
    grid->setRowStretch(6, 1);

    outer->addWidget(list_box, 1);
    outer->addWidget(form, 1);

    // Selection changes alone fill or clear the form; paths that must not trigger this block the
    // tree's signals.
    connect(category_tree, &QTreeWidget::itemSelectionChanged, this, &CategoryManagerDialog::on_category_select);
    connect(new_btn, &QPushButton::clicked, this, &CategoryManagerDialog::new_category);
    connect(save_btn, &QPushButton::clicked, this, &CategoryManagerDialog::save_category);
    connect(delete_btn, &QPushButton::clicked, this, &CategoryManagerDialog::delete_category);
    connect(close_btn, &QPushButton::clicked, this, &QDialog::accept);
}

void CategoryManagerDialog::load_categories()
{
    // The rows are fetched before the tree is touched, so if the store throws, the rows already
    // shown are left as they were.
    const std::vector<Category> categories = m_db.categories();
    // Emptying the list would report an empty selection; the caller decides what the fields show.
    const QSignalBlocker quiet(category_tree);
    category_tree->clear();
    for (const Category& category : categories) {
        auto* item = new QTreeWidgetItem(category_tree);
        item->setText(kIdColumn, QString::number(category.id));
        item->setText(kNameColumn, QString::fromStdString(category.name));
        item->setText(kDescriptionColumn, QString::fromStdString(category.description));
    }
}

void CategoryManagerDialog::on_category_select()
{
    const QList<QTreeWidgetItem*> selected = category_tree->selectedItems();
    // An empty selection means nothing is being edited, so the form and both buttons are reset.
    if (selected.isEmpty()) {
        clear_fields();
        return;
    }
    const QTreeWidgetItem* item = selected.first();
    current_category_id = item->text(kIdColumn).toLongLong();
    name_entry->setText(item->text(kNameColumn));
    desc_entry->setText(item->text(kDescriptionColumn));
    save_btn->setEnabled(true);
    delete_btn->setEnabled(true);
}

void CategoryManagerDialog::new_category()
{
    // Clearing the selection fires on_category_select, which clears the form and disables Save;
    // Save is enabled only after that, otherwise the reset would undo it.
    category_tree->clearSelection();
    current_category_id.reset();
    name_entry->clear();
    desc_entry->clear();
    save_btn->setEnabled(true);
    delete_btn->setEnabled(false);
}

// Only std::exception is caught and shown; any other exception passes on to the caller.
template <typename Work>
void CategoryManagerDialog::guarded(Work&& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("An error occurred: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void CategoryManagerDialog::save_category()
{
    const QString name = name_entry->text().trimmed();
    const QString description = desc_entry->text().trimmed();
    // Names are trimmed first, so "   " counts as empty and never reaches the store.
    if (name.isEmpty()) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Category name is required"));
        return;
    }
    guarded([&] {
        // With no held id the entry is a new category; a false result from add_category is read as
        // a duplicate name.
        if (!current_category_id) {
            if (!m_db.add_category(name.toStdString(), description.toStdString())) {
                ui().error(this, QStringLiteral("Error"),
                           QStringLiteral("Category '%1' already exists. Please use a different name.").arg(name));
                // Returning here keeps the typed values in the form for correction; nothing is
                // reloaded.
                return;
            }
            ui().information(this, QStringLiteral("Success"), QStringLiteral("Category '%1' added successfully").arg(name));
        } else {
            if (!m_db.update_category(*current_category_id, name.toStdString(), description.toStdString())) {
                ui().error(this, QStringLiteral("Error"),
                           QStringLiteral("Failed to update category. The name '%1' might already be in use.").arg(name));
                return;
            }
            ui().information(this, QStringLiteral("Success"),
                             QStringLiteral("Category '%1' updated successfully").arg(name));
        }
        // Reloading clears the tree with its signals blocked, so clear_fields then resets the id
        // and the buttons explicitly.
        load_categories();
        clear_fields();
    });
}

void CategoryManagerDialog::delete_category()
{
    const QList<QTreeWidgetItem*> selected = category_tree->selectedItems();
    // Both a held id and a selected row are required; after New the id is empty, so Delete does
    // nothing.
    if (!current_category_id || selected.isEmpty())
        return;
    // The confirmation names the row as stored, not any unsaved text in the name field.
    const QString name = selected.first()->text(kNameColumn);
    if (!ui().ask_yes_no(this, QStringLiteral("Confirm Delete"),
                         QStringLiteral("Are you sure you want to delete the category '%1'?\n\nNote: Categories that "
                                        "are used by existing documents cannot be deleted.")
                             .arg(name)))
        return;
    guarded([&] {
        // A false result covers both a category still used by documents and one that no longer
        // exists.
        if (!m_db.delete_category(*current_category_id)) {
            ui().error(this, QStringLiteral("Error"),
                       QStringLiteral("Cannot delete category '%1'. It may be used by existing documents or doesn't "
                                      "exist.")
                           .arg(name));
            return;
        }
        ui().information(this, QStringLiteral("Success"), QStringLiteral("Category '%1' deleted successfully").arg(name));
        load_categories();
        clear_fields();
    });
}

void CategoryManagerDialog::clear_fields()
{
    current_category_id.reset();
    name_entry->clear();
    desc_entry->clear();
    {
        // Blocking the tree's signals keeps clearSelection from calling on_category_select, which
        // would call this method again.
        const QSignalBlocker quiet(category_tree);
        category_tree->clearSelection();
    }
    save_btn->setEnabled(false);
    delete_btn->setEnabled(false);
}

void open_category_manager(QWidget* parent, DocumentDatabase& db)
{
    // The dialog lives on the stack and exec blocks until it is closed.
    CategoryManagerDialog dialog(parent, db);
    dialog.exec();
}
