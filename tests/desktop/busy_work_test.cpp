// Work that can take seconds runs off the GUI thread behind a modal busy window: the export, the PDF
// import's opening, staging and storing of the file, and the single-file import's staged copy and add.
// The Word conversion's own case (the window goes on handling events while LibreOffice runs) is in
// document_import_test.cpp.
#include "desktop/export_dialog.h"
#include "desktop/pdf/pdf_handler.h"
#include "tests/desktop/pdf_test_files.h"
#include "tests/desktop/view_tab_fixture.h"
#include "ui/busy_indicator.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <functional>

namespace fs = std::filesystem;

namespace {

// Every busy window shown, with its line of text and whether it held the input.
class BusyWindows final : public QObject {
public:
    // Sets the busy-window delay to zero so each busy window shows at once, and filters every
    // object's events application-wide so each Show of one is seen.
    BusyWindows()
    {
        set_busy_indicator_delay(0);
        qApp->installEventFilter(this);
    }
    // Sets the delay to 300 when the test ends, so the zero delay does not carry into later tests.
    ~BusyWindows() override { set_busy_indicator_delay(300); }

    // Each Show of a widget named busy_indicator appends its busy_text label's text. Returning
    // false lets the event carry on to the window, so the window shows as usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->objectName() == QLatin1String("busy_indicator")) {
            auto* window = static_cast<QWidget*>(watched);
            texts << window->findChild<QLabel*>(QStringLiteral("busy_text"))->text();
            // Starts true and turns false for good once any recorded window was not modal.
            all_modal = all_modal && window->isModal();
        }
        return false;
    }

    QStringList texts;
    bool all_modal = true;
};

class LongWork;

// One row of the parameterised test: a label, the work to run against the fixture, and the busy
// lines that work should show.
struct BusyCase {
    const char* name;
    std::function<void(LongWork&)> run;
    QStringList expected;  // the busy windows' lines, in order
};
// Lets GoogleTest print a case by its name rather than by its raw bytes in failure messages.
void PrintTo(const BusyCase& c, std::ostream* out) { *out << c.name; }

// The using-declarations make the fixture's protected members public, so the lambdas in each
// BusyCase, which are not members, can reach them.
class LongWork : public ViewTabTest, public ::testing::WithParamInterface<BusyCase> {
public:
    using ViewTabTest::add;
    using ViewTabTest::stub;
    using ViewTabTest::tab;
    using ViewTabTest::temp;
    using ViewTabTest::ui;
    using ViewTabTest::window;
};

// Runs `step` on the first visible dialog named `object_name` once it shows (it blocks in exec()).
void when_dialog_shows(const QString& object_name, std::function<void(QDialog*)> step)
{
    // Polls every 10 ms. When no visible dialog has the name, it schedules itself again, so it
    // keeps polling until one shows; it has no limit of its own.
    QTimer::singleShot(10, qApp, [object_name, step] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(widget);
                dialog && dialog->isVisible() && dialog->objectName() == object_name) {
                step(dialog);
                return;
            }
        when_dialog_shows(object_name, step);
    });
}

// Besides the lines and their order, it checks that no busy indicator is still shown once the work
// has returned.
TEST_P(LongWork, RunsBehindTheBusyWindow)
{
    BusyWindows busy;
    GetParam().run(*this);
    EXPECT_EQ(busy.texts, GetParam().expected);
    EXPECT_TRUE(busy.all_modal);
    EXPECT_EQ(shown_busy_indicator(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LongWork,
    ::testing::Values(
        BusyCase{"Export",
                 [](LongWork& test) {
                     test.stub("xdg-open");  // the mail hand-off
                     test.add("First", "DOC-1", "Invoice");
                     test.tab->refresh_document_list();
                     const fs::path target = test.temp / "exports";
                     // A zero-delay timer fires only once export_results has entered the export
                     // dialog's modal loop, so the dialog is found by type, given the target
                     // folder, and exported from inside that loop.
                     QTimer::singleShot(0, test.tab, [&test, target] {
                         auto* dialog = test.tab->findChild<ExportDialog*>();
                         ASSERT_TRUE(dialog);
                         dialog->location_entry->setText(QString::fromStdString(target.string()));
                         dialog->on_export();
                     });
                     // Blocks until the timer above has driven the dialog to completion.
                     test.tab->export_results();
                     EXPECT_TRUE(fs::exists(target / "exported_documents.zip"));
                     EXPECT_EQ(test.ui.boxes.last().title, "Export Complete");
                 },
                 {"Exporting documents..."}},
        BusyCase{"PdfImport",
                 [](LongWork& test) {
                     write_test_pdf(test.temp / "Lease.pdf", three_page_sizes());
                     // The queued path answers the file chooser that import_pdf opens.
                     test.ui.file_answers.enqueue(QString::fromStdString((test.temp / "Lease.pdf").string()));
                     when_dialog_shows(QStringLiteral("document_information"), [](QDialog* dialog) {
                         for (QPushButton* b : dialog->findChildren<QPushButton*>())
                             if (b->text() == "Save")
                                 b->click();
                     });
                     // The expected list has three busy windows, all with the same text, one for
                     // each long step of the PDF import.
                     EXPECT_TRUE(test.window->pdf_handler()->import_pdf());
                     EXPECT_EQ(DocumentDatabase().get_all_documents().size(), 1u);
                 },
                 {"Importing PDF: Lease.pdf", "Importing PDF: Lease.pdf", "Importing PDF: Lease.pdf"}},
        BusyCase{"ImageImport",
                 [](LongWork& test) {
                     // The file holds plain text under a .png name; this case expects the import
                     // to accept it and store one document.
                     write_text_file(test.temp / "Photo.png", "picture bytes");
                     test.ui.file_answers.enqueue(QString::fromStdString((test.temp / "Photo.png").string()));
                     // Answers the one text prompt the import asks, after the file chooser has
                     // taken the queued path.
                     test.ui.text_answers.enqueue(QStringLiteral("Holiday"));
                     EXPECT_TRUE(test.tab->import_document());
                     EXPECT_EQ(DocumentDatabase().get_all_documents().size(), 1u);
                 },
                 {"Importing document: Photo.png", "Importing document: Photo.png"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
