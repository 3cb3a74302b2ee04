/*
 * Tests the category manager dialog against a store that already holds one document filed under
 * Invoice, which is what makes Invoice count as used. The main test runs a table of steps in order
 * against a single dialog. Each step acts, then checks the last message box and the state of the
 * buttons, the name field and the selection, so each step starts where the previous one left off.
 * Other tests show that a rename leaves documents under the old name, that the File menu entry
 * refreshes the view tab at once and the search tab only when shown, and that a dropped categories
 * table ends in an error box.
 */
#include "desktop/category_manager.h"
#include "desktop/documents/document_search.h"
#include "desktop/documents/document_viewer.h"
#include "tests/desktop/main_window_fixture.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <SQLiteCpp/SQLiteCpp.h>
#include <functional>

namespace {

// Reads column 1 of each top-level row. Column 0 is hidden, as the main test checks.
QStringList listed_names(const CategoryManagerDialog& dialog)
{
    QStringList names;
    for (int i = 0; i < dialog.category_tree->topLevelItemCount(); ++i)
        names << dialog.category_tree->topLevelItem(i)->text(1);
    return names;
}

// Selects the first row whose column 1 matches exactly. When none matches, ADD_FAILURE records a
// non-fatal failure and the caller goes on, so the checks that follow still run.
void select_row(CategoryManagerDialog& dialog, const QString& name)
{
    for (int i = 0; i < dialog.category_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = dialog.category_tree->topLevelItem(i);
        if (item->text(1) == name) {
            dialog.category_tree->setCurrentItem(item);
            return;
        }
    }
    ADD_FAILURE() << "no row " << name.toStdString();
}

// Only fills the two fields; nothing is saved until save_category is called.
void type_fields(CategoryManagerDialog& dialog, const QString& name, const QString& description)
{
    dialog.name_entry->setText(name);
    dialog.desc_entry->setText(description);
}

}  // namespace

class CategoryManagerTest : public MainWindowTest {
protected:
    // DOC-1 goes in under Invoice. A later step depends on this when it tries to delete Invoice
    // and is refused.
    void SetUp() override
    {
        MainWindowTest::SetUp();
        store = std::make_unique<DocumentDatabase>();
        const auto source = dir / "bill.png";
        write_text_file(source, "x");
        ASSERT_TRUE(store->add_document("Bill", "DOC-1", "Invoice", "2024-01-01", source.string()));
    }

    std::unique_ptr<DocumentDatabase> store;
};

struct CategoryStep {
    const char* name;
    std::function<void(CategoryManagerDialog&, ScriptedUi&)> act;
    ShownBox box;  // the last box shown by the step; an empty kind: none
    bool save_enabled;
    bool delete_enabled;
    QString name_field;
    bool row_selected;
};

// The dialog is a fixed 900 by 400 and centred on its screen. On a 1920 by 1080 screen at 0,0 it
// sits at 1920/2-450 = 510 and 1080/2-200 = 340.
TEST_F(CategoryManagerTest, StateMachineAndTextsStepByStep)
{
    CategoryManagerDialog dialog(nullptr, *store);
    EXPECT_EQ(dialog.windowTitle(), "Category Manager");
    EXPECT_EQ(dialog.size(), QSize(900, 400));
    EXPECT_EQ(dialog.minimumSize(), QSize(900, 400));
    const QRect screen = dialog.screen()->geometry();
    EXPECT_EQ(dialog.pos(), QPoint(screen.x() + screen.width() / 2 - 450, screen.y() + screen.height() / 2 - 200));
    // Seven categories are there before any step, listed in sorted order.
    EXPECT_EQ(listed_names(dialog),
              (QStringList{"Contract", "Invoice", "Letter", "Other", "Prescription", "Receipt", "Report"}));
    EXPECT_TRUE(dialog.category_tree->header()->isSectionHidden(0));

    // Every step acts on the same dialog and store, so moving or removing one changes what the
    // steps after it must expect.
    const CategoryStep steps[] = {
        {"open", [](auto&, auto&) {}, {}, false, false, "", false},
        {"select", [](auto& d, auto&) { select_row(d, "Letter"); }, {}, true, true, "Letter", true},
        {"new after a selection", [](auto& d, auto&) { d.new_category(); }, {}, true, false, "", false},
        {"duplicate name refused",
         [](auto& d, auto&) {
             // Spaces around the name are trimmed before the duplicate check, so " Invoice "
             // clashes with Invoice. The refused text stays in the field untrimmed.
             type_fields(d, " Invoice ", "again");
             d.save_category();
         },
         {"error", "Error", "Category 'Invoice' already exists. Please use a different name."},
         true, false, " Invoice ", false},
        {"case-different name added",
         [](auto& d, auto&) {
             // The name check is case-sensitive, so "invoice" is a new category. The message shows
             // the trimmed name, and the final checks expect the description trimmed too.
             type_fields(d, "  invoice ", "  small letters ");
             d.save_category();
         },
         {"information", "Success", "Category 'invoice' added successfully"},
         false, false, "", false},
        {"blank name refused",
         [](auto& d, auto&) {
             d.new_category();
             type_fields(d, "   ", "");
             d.save_category();
         },
         {"error", "Error", "Category name is required"},
         true, false, "   ", false},
        {"number-like name kept as typed",
         [](auto& d, auto&) {
             // The name is kept as typed, leading zeros included. Selecting it afterwards is what
             // leaves Save and Delete enabled with a row selected.
             type_fields(d, "007", "");
             d.save_category();
             select_row(d, "007");
         },
         {"information", "Success", "Category '007' added successfully"},
         true, true, "007", true},
        {"rename onto an existing name refused",
         [](auto& d, auto&) {
             // Renaming Receipt onto Invoice fails in the store. Receipt stays selected, and the
             // typed name stays in the field.
             select_row(d, "Receipt");
             type_fields(d, "Invoice", "x");
             d.save_category();
         },
         {"error", "Error", "Failed to update category. The name 'Invoice' might already be in use."},
         true, true, "Invoice", true},
        {"unchanged save succeeds",
         [](auto& d, auto&) {
             // Receipt is still selected from the step before. Clearing first makes the reselect a
             // real selection change, and the expected message shows the fields hold Receipt again
             // rather than the typed Invoice.
             d.category_tree->clearSelection();
             select_row(d, "Receipt");
             d.save_category();
         },
         {"information", "Success", "Category 'Receipt' updated successfully"},
         false, false, "", false},
        {"delete of a used category refused",
         [](auto& d, auto& ui) {
             // DOC-1 uses Invoice, so even a Yes to the confirmation ends in the refusal box.
             select_row(d, "Invoice");
             ui.yes_no_answers.enqueue(true);
             d.delete_category();
         },
         {"error", "Error", "Cannot delete category 'Invoice'. It may be used by existing documents or doesn't exist."},
         true, true, "Invoice", true},
        {"delete answered No",
         [](auto& d, auto& ui) {
             select_row(d, "Letter");
             // A No leaves the confirmation question as the last box, deletes nothing and keeps
             // Letter selected for the next step.
             ui.yes_no_answers.enqueue(false);
             d.delete_category();
         },
         {"question", "Confirm Delete",
          "Are you sure you want to delete the category 'Letter'?\n\nNote: Categories that are used by existing "
          "documents cannot be deleted."},
         true, true, "Letter", true},
        {"delete answered Yes",
         [](auto& d, auto& ui) {
             // This step has no select_row; it relies on Letter still being selected from the No
             // step.
             ui.yes_no_answers.enqueue(true);
             d.delete_category();
         },
         {"information", "Success", "Category 'Letter' deleted successfully"},
         false, false, "", false},
    };
    for (const CategoryStep& step : steps) {
        SCOPED_TRACE(step.name);
        // Cleared before each step so the checks see only the boxes that step produced.
        boxes.boxes.clear();
        step.act(dialog, boxes);
        if (step.box.kind.isEmpty()) {
            EXPECT_TRUE(boxes.boxes.isEmpty());
        } else {
            ASSERT_FALSE(boxes.boxes.isEmpty());
            EXPECT_EQ(boxes.boxes.last().kind, step.box.kind);
            EXPECT_EQ(boxes.boxes.last().title, step.box.title);
            EXPECT_EQ(boxes.boxes.last().text, step.box.text);
        }
        // New stays enabled in every state. Selection and current_category_id must also agree,
        // since both are compared with row_selected.
        EXPECT_TRUE(dialog.new_btn->isEnabled());
        EXPECT_EQ(dialog.save_btn->isEnabled(), step.save_enabled);
        EXPECT_EQ(dialog.delete_btn->isEnabled(), step.delete_enabled);
        EXPECT_EQ(dialog.name_entry->text(), step.name_field);
        EXPECT_EQ(!dialog.category_tree->selectedItems().isEmpty(), step.row_selected);
        EXPECT_EQ(dialog.current_category_id.has_value(), step.row_selected);
    }

    // What the store holds now, names compared exactly and in character-code order.
    EXPECT_EQ(listed_names(dialog), (QStringList{"007", "Contract", "Invoice", "Other", "Prescription", "Receipt",
                                                 "Report", "invoice"}));
    // The last entry returned is expected to be the case-different "invoice", with its description
    // stored trimmed.
    const auto all = store->get_all_categories();
    EXPECT_EQ(all.back()["description"], "small letters");
    // After every rename and delete attempt, the document is still filed under Invoice.
    EXPECT_EQ(store->get_document_by_control_number("DOC-1")->category, "Invoice");
}

// After the rename, Bills sorts ahead of Contract while DOC-1 keeps the text "Invoice" as its
// category.
TEST_F(CategoryManagerTest, RenameLeavesDocumentsFiledUnderTheOldName)
{
    CategoryManagerDialog dialog(nullptr, *store);
    select_row(dialog, "Invoice");
    type_fields(dialog, "Bills", "renamed");
    dialog.save_category();
    EXPECT_EQ(boxes.boxes.last().text, "Category 'Bills' updated successfully");
    EXPECT_EQ(listed_names(dialog).first(), "Bills");
    EXPECT_EQ(store->get_document_by_control_number("DOC-1")->category, "Invoice");
}

TEST_F(CategoryManagerTest, ManageCategoriesReachesTheViewTabAndTheSearchTabWhenShown)
{
    QuillboxApp& app = window();
    QAction* item = nullptr;
    for (QAction* action : app.file_menu->actions())
        if (action->text() == "Manage Categories")
            item = action;
    ASSERT_TRUE(item && item->isEnabled());

    bool seen = false;
    // The zero-delay timer runs inside the modal loop that trigger starts. The close button ends
    // that loop, so trigger returns; seen confirms the lambda ran at all.
    QTimer::singleShot(0, &app, [&] {
        auto* dialog = qobject_cast<CategoryManagerDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        seen = true;
        dialog->new_category();
        type_fields(*dialog, "Warranty", "");
        dialog->save_category();
        dialog->close_btn->click();
    });
    item->trigger();
    ASSERT_TRUE(seen);
    EXPECT_EQ(boxes.boxes.last().text, "Category 'Warranty' added successfully");
    // The view tab's combo has the new category as soon as the manager closes.
    EXPECT_GE(app.view_tab->category_combo->findText("Warranty"), 0);

    // The search tab's combo lacks it until the tab is made current, which is what refreshes it.
    EXPECT_LT(app.search_tab->category_combo->findText("Warranty"), 0);
    app.notebook->setCurrentWidget(app.search_tab);
    EXPECT_GE(app.search_tab->category_combo->findText("Warranty"), 0);
}

TEST_F(CategoryManagerTest, StoreFailureWhileListingIsReportedByTheWindow)
{
    QuillboxApp& app = window();
    // A separate connection drops the table in the same database file, so the manager's listing
    // fails when it opens.
    SQLite::Database(app.view_tab->db->db_file().string(), SQLite::OPEN_READWRITE).exec("DROP TABLE categories");
    app.manage_categories();
    ASSERT_FALSE(boxes.boxes.isEmpty());
    EXPECT_EQ(boxes.boxes.last().title, "Error");
    EXPECT_TRUE(boxes.boxes.last().text.startsWith("Error opening category manager: ")) << boxes.boxes.last().text.toStdString();
    EXPECT_TRUE(boxes.boxes.last().text.endsWith("\n\nPlease ensure category_manager is in the application directory."));
}
