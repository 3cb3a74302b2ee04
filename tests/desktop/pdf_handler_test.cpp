/*
 * Tests for PDFHandler on a main window fixture: a parameterized check of the suggested control
 * number, the import flow through the blocking "Document Information" dialog, and the viewer
 * windows kept per path. The fixture's boxes hold queued answers for file choosers and yes/no
 * prompts, and record each message box shown, so every test can script the user and then check the
 * status text, the stored database record and the staged copy. Dialog steps run from a polling
 * timer, because import blocks in the dialog's exec() until it is accepted or rejected.
 */
#include "desktop/documents/document_viewer.h"
#include "desktop/pdf/pdf_handler.h"
#include "desktop/pdf/pdf_viewer.h"
#include "store/document_db.h"
#include "tests/desktop/main_window_fixture.h"
#include "tests/desktop/pdf_test_files.h"

#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <functional>

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// One suggestion case: name becomes the instantiated test's suffix, base_name is the file name
// passed in, and pattern is a regular expression the suggested number must match.
struct ControlCase {
    const char* name;
    const char* base_name;
    const char* pattern;
};

class ControlNumberRule : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlNumberRule, RemovesOnlyLowerCaseSuffixes)
{
    // The suggestion ends in eight lowercase hex characters that vary, so only the shape is
    // checked and never an exact value.
    const QString number = suggested_pdf_control_number(QString::fromUtf8(GetParam().base_name));
    EXPECT_TRUE(QRegularExpression(QString::fromUtf8(GetParam().pattern)).match(number).hasMatch())
        << number.toStdString();
}

// Lease.pdf gives PDF_Lease_ followed by the hex; Report.PDF keeps its upper-case suffix;
// a.pdf.b.pdf loses both ".pdf" to give a.b; x.pdfile loses ".pdf" from inside the name to give
// xile.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlNumberRule,
    ::testing::Values(ControlCase{"Lease", "Lease.pdf", "^PDF_Lease_[0-9a-f]{8}$"},
                      ControlCase{"UpperCase", "Report.PDF", "^PDF_Report\\.PDF_[0-9a-f]{8}$"},
                      ControlCase{"Twice", "a.pdf.b.pdf", "^PDF_a\\.b_[0-9a-f]{8}$"},
                      ControlCase{"Inside", "x.pdfile", "^PDF_xile_[0-9a-f]{8}$"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs `step` on the "Document Information" dialog once it is open (it blocks in exec()).
void when_dialog_opens(std::function<void(QDialog*)> step)
{
    // The timer has no parent and is freed by deleteLater once the dialog is found; polling every
    // 10 ms works because exec() runs a nested event loop that still delivers its timeouts.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            // The dialog is matched by its object name and visibility, not by its title, so other
            // top-level windows are skipped.
            if (dialog && dialog->isVisible() && dialog->objectName() == "document_information") {
                // Stopping before step runs keeps a step that processes events, such as waiting
                // for activation, from re-entering this slot and running a second time.
                timer->stop();
                timer->deleteLater();
                step(dialog);
                return;
            }
        }
    });
    timer->start();
}

// Returns the first push button whose text matches exactly, or nullptr; callers click the result
// without checking it.
QPushButton* button(QDialog* dialog, const QString& text)
{
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

class PdfHandlerTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        // The base fixture runs first because it provides dir and window().
        MainWindowTest::SetUp();
        write_test_pdf(dir / "Lease.pdf", three_page_sizes());
        // A fresh DocumentDatabase on the view tab, so import has a store to write to.
        window().view_tab->db = std::make_unique<DocumentDatabase>();
        handler = std::make_unique<PDFHandler>(&window(), nullptr);
    }

    QString status() { return window().status_text->text(); }

    std::unique_ptr<PDFHandler> handler;
};

TEST_F(PdfHandlerTest, ImportStoresTheDocumentAndOffersTheStagedCopy)
{
    // Queues the chooser's answer and a yes for the "open in the viewer now?" prompt that follows
    // a successful save.
    boxes.file_answers.enqueue(qpath(dir / "Lease.pdf"));
    boxes.yes_no_answers.enqueue(true);
    QString control_number;
    when_dialog_opens([&](QDialog* dialog) {
        auto* name = dialog->findChild<QLineEdit*>("document_name");
        EXPECT_EQ(dialog->windowTitle(), "Document Information");
        EXPECT_EQ(dialog->size(), QSize(400, 300));
        EXPECT_EQ(name->text(), "Lease.pdf");
        // The name field starts as the full file name with only the part before ".pdf" selected,
        // so typing replaces the name but keeps the extension.
        EXPECT_EQ(name->selectedText(), "Lease");
        control_number = dialog->findChild<QLineEdit*>("control_number")->text();
        EXPECT_EQ(dialog->findChild<QLineEdit*>("date")->text(), QDate::currentDate().toString("yyyy-MM-dd"));
        auto* category = dialog->findChild<QComboBox*>("category");
        EXPECT_TRUE(category->isEditable());
        EXPECT_EQ(category->currentText().toLower(), "report");
        QStringList texts;
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            texts << label->text();
            if (label->text().startsWith("PDF File: ")) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << "a file name, never markup";
            }
        }
        EXPECT_TRUE(texts.contains("PDF File: Lease.pdf"));
        EXPECT_TRUE(texts.contains("Pages: 3"));
        // The name is changed before saving, so the stored record must show "Lease 2026" and not
        // the file name.
        name->setText("Lease 2026");
        button(dialog, "Save")->click();
    });
    EXPECT_TRUE(handler->import_pdf_dialog());
    EXPECT_EQ(boxes.chooser_titles, QStringList{"Import PDF Document"});
    ASSERT_TRUE(QRegularExpression("^PDF_Lease_[0-9a-f]{8}$").match(control_number).hasMatch());

    // A second DocumentDatabase reads the record back, showing that the import reached the store
    // and not just the tab's own instance.
    DocumentDatabase check;
    const auto record = check.get_document_by_control_number(control_number.toStdString());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "Lease 2026");
    EXPECT_EQ(record->document_type, "pdf");
    EXPECT_EQ(record->date, QDate::currentDate().toString("yyyy-MM-dd").toStdString());
    EXPECT_EQ(QString::fromStdString(record->category).toLower(), "report");

    // The staged copy is named after the control number and must match the source in both bytes
    // and modification time.
    const std::filesystem::path staged = private_temp_folder() / (control_number.toStdString() + ".pdf");
    ASSERT_TRUE(std::filesystem::exists(staged));
    EXPECT_EQ(read_text_file(staged), read_text_file(dir / "Lease.pdf"));
    EXPECT_EQ(std::filesystem::last_write_time(staged), std::filesystem::last_write_time(dir / "Lease.pdf"));
    EXPECT_EQ(status(), "Opened PDF: " + control_number + ".pdf");

    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Open PDF");
    EXPECT_EQ(boxes.boxes[0].text, "Would you like to open the PDF in the viewer now?");
    // The viewer window is keyed by the staged copy's path, not by the path that was imported.
    QWidget* viewer_window = handler->pdf_windows.value(qpath(staged));
    ASSERT_TRUE(viewer_window);
    EXPECT_EQ(viewer_window->windowTitle(), "PDF Viewer - " + control_number + ".pdf");
}

TEST_F(PdfHandlerTest, UsedControlNumberStoresNothingAndSaysWhy)
{
    auto& db = *window().view_tab->db;
    write_text_file(dir / "other.pdf", "x");
    // TAKEN-1 already exists in the database, so saving the import under that number must fail.
    ASSERT_TRUE(db.add_document("Other", "TAKEN-1", "Other", "2026-01-01", (dir / "other.pdf").string()));
    boxes.file_answers.enqueue(qpath(dir / "Lease.pdf"));
    when_dialog_opens([&](QDialog* dialog) {
        dialog->findChild<QLineEdit*>("control_number")->setText("TAKEN-1");
        // Return in the name field triggers the dialog's default button, which saves.
        QTest::keyClick(dialog->findChild<QLineEdit*>("document_name"), Qt::Key_Return);
    });
    EXPECT_FALSE(handler->import_pdf());
    EXPECT_EQ(status(), "PDF import failed");
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "error");
    EXPECT_EQ(boxes.boxes[0].title, "PDF Import Error");
    EXPECT_EQ(boxes.boxes[0].text, "Error importing PDF: control number TAKEN-1 is already in use");
    // The failed import leaves the earlier record under TAKEN-1 unchanged.
    EXPECT_EQ(DocumentDatabase().get_document_by_control_number("TAKEN-1")->name, "Other");
}

TEST_F(PdfHandlerTest, TypedCategoryIsStoredAsTyped)
{
    boxes.file_answers.enqueue(qpath(dir / "Lease.pdf"));
    QString typed;
    when_dialog_opens([&](QDialog* dialog) {
        auto* category = dialog->findChild<QComboBox*>("category");
        // Qt completes only in a focused field of the active window, as a user's typing is.
        QApplication::setActiveWindow(dialog);
        category->setFocus();
        if (!QTest::qWaitForWindowActive(dialog))
            ADD_FAILURE() << "the dialog never became active";
        category->lineEdit()->clear();
        QTest::keyClicks(category, "Rec");
        typed = category->currentText();
        button(dialog, "Save")->click();
    });
    EXPECT_TRUE(handler->import_pdf());
    EXPECT_EQ(typed, "Rec");  // not completed to "Receipt"
    const auto stored = window().view_tab->db->get_documents_by_name("Lease");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].category, "Rec");
}

TEST_F(PdfHandlerTest, EmptyFieldKeepsTheDialogOpenAndEscapeCancels)
{
    boxes.file_answers.enqueue(qpath(dir / "Lease.pdf"));
    bool stayed_open = false;
    when_dialog_opens([&](QDialog* dialog) {
        // With the date empty, Save shows "All fields are required." and leaves the dialog open
        // with its other fields kept; Escape then rejects it, which counts as cancel.
        dialog->findChild<QLineEdit*>("date")->clear();
        button(dialog, "Save")->click();
        stayed_open = dialog->isVisible() && dialog->findChild<QLineEdit*>("document_name")->text() == "Lease.pdf";
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    EXPECT_FALSE(handler->import_pdf());
    EXPECT_TRUE(stayed_open);
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "Error");
    EXPECT_EQ(boxes.boxes[0].text, "All fields are required.");
    EXPECT_EQ(status(), "PDF import canceled");
    EXPECT_TRUE(DocumentDatabase().get_documents_by_name("Lease").empty());
}

TEST_F(PdfHandlerTest, DamagedPagelessTruncatedAndLockedFilesAreRefused)
{
    // The titles tell the two kinds of failure apart: unreadable or damaged files get "PDF Import
    // Error", while a file that opens but has no pages or needs a password gets "Error".
    write_garbage_file(dir / "broken.pdf");
    write_pageless_pdf(dir / "empty.pdf");
    boxes.file_answers.enqueue(qpath(dir / "broken.pdf"));
    EXPECT_FALSE(handler->import_pdf());
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, "PDF Import Error");
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Error importing PDF: ")) << boxes.boxes[0].text.toStdString();
    EXPECT_EQ(status(), "PDF import failed");

    boxes.file_answers.enqueue(qpath(dir / "empty.pdf"));
    EXPECT_FALSE(handler->import_pdf());
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].title, "Error");
    EXPECT_EQ(boxes.boxes[1].text, "The selected PDF file contains no pages.");

    // A cut-short download is damaged, not a document without pages.
    write_truncated_pdf(dir / "Lease.pdf", dir / "cut.pdf");
    boxes.file_answers.enqueue(qpath(dir / "cut.pdf"));
    EXPECT_FALSE(handler->import_pdf());
    ASSERT_EQ(boxes.boxes.size(), 3);
    EXPECT_EQ(boxes.boxes[2].title, "PDF Import Error");

    ASSERT_TRUE(write_password_pdf(dir / "Lease.pdf", dir / "locked.pdf"));
    boxes.file_answers.enqueue(qpath(dir / "locked.pdf"));
    EXPECT_FALSE(handler->import_pdf());
    ASSERT_EQ(boxes.boxes.size(), 4);
    EXPECT_EQ(boxes.boxes[3].title, "Error");
    EXPECT_EQ(boxes.boxes[3].text, "This PDF is password-protected and cannot be imported.");
    EXPECT_TRUE(window().view_tab->db->get_all_documents().empty());

    // With no file answer queued the chooser comes back empty, which counts as cancel: it returns
    // false and shows no box.
    EXPECT_FALSE(handler->import_pdf());  // chooser cancelled
    EXPECT_EQ(boxes.boxes.size(), 4);
}

TEST_F(PdfHandlerTest, OneWindowPerPathTextUntilItCloses)
{
    const QString path = qpath(dir / "Lease.pdf");
    // Windows are keyed by the path text, so a second view_pdf on the same text raises the
    // existing window instead of adding one.
    ASSERT_TRUE(handler->view_pdf(path));
    QPointer<QWidget> first = handler->pdf_windows.value(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "PDF Viewer - Lease.pdf");
    EXPECT_EQ(first->size(), QSize(1000, 700));
    EXPECT_TRUE(first->isWindow());
    EXPECT_EQ(first->parentWidget(), &window());
    EXPECT_EQ(first->findChild<PDFViewer*>()->page_label->text(), "Page 1 of 3");
    EXPECT_EQ(status(), "Opened PDF: Lease.pdf");

    ASSERT_TRUE(handler->view_pdf(path));
    EXPECT_EQ(handler->pdf_windows.size(), 1);
    EXPECT_EQ(handler->pdf_windows.value(path), first.data());

    first->close();
    // The window is deleted on close through deleteLater; flushing the deferred deletes nulls the
    // QPointer and lets the handler drop its entry, so the next view_pdf opens a new window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    EXPECT_TRUE(handler->pdf_windows.isEmpty());
    ASSERT_TRUE(handler->view_pdf(path));
    EXPECT_TRUE(handler->pdf_windows.value(path));

    EXPECT_FALSE(handler->view_pdf(qpath(dir / "missing.pdf")));
    EXPECT_EQ(boxes.boxes.last().title, "Error");
    EXPECT_EQ(boxes.boxes.last().text, "File not found: " + qpath(dir / "missing.pdf"));

    // Without a path, view_pdf asks the chooser titled "Open PDF Document", and returns false when
    // no answer is queued.
    EXPECT_FALSE(handler->view_pdf());
    EXPECT_EQ(boxes.chooser_titles, QStringList{"Open PDF Document"});
}

TEST_F(PdfHandlerTest, HandlerWithoutWindowStillOpensViewers)
{
    write_garbage_file(dir / "broken.pdf");
    QPointer<QWidget> opened;
    {
        // A handler with no main window; the viewer it opens must outlive the handler's scope.
        PDFHandler standalone(nullptr, nullptr);
        EXPECT_FALSE(standalone.import_pdf());
        ASSERT_TRUE(standalone.view_pdf(qpath(dir / "broken.pdf")));
        opened = standalone.pdf_windows.value(qpath(dir / "broken.pdf"));
    }
    // The viewer's own box, then the window opens all the same and outlives its handler.
    ASSERT_EQ(boxes.boxes.size(), 1);
    // The viewer itself reports the unreadable file in a "PDF Loading Error" box, yet view_pdf
    // still returns true and keeps the window.
    EXPECT_EQ(boxes.boxes[0].title, "PDF Loading Error");
    ASSERT_TRUE(opened);
    opened->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(opened);
}

}  // namespace
