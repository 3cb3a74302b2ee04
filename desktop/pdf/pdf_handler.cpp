/*
 * Imports a chosen PDF into the View tab's document store and opens PDFs in viewer windows kept by
 * path. import_pdf picks a file, counts its pages and stages a private temporary copy under a new
 * control number, both behind a busy window, then runs a modal details dialog whose Save stores
 * the staged copy. Exceptions raised inside the dialog are kept and rethrown after exec, so one
 * catch reports every import failure. view_pdf brings forward the window already registered under
 * the same path text, or else builds a PdfWindow around a PDFViewer and registers it in
 * pdf_windows. Closing that window calls back into _on_pdf_window_close, which unregisters it and
 * schedules its deletion.
 */
#include "desktop/pdf/pdf_handler.h"

#include "desktop/app_shell.h"
#include "desktop/documents/document_actions.h"
#include "desktop/engine/pdf/mupdf_document.h"
#include "desktop/pdf/pdf_viewer.h"
#include "ui/busy_indicator.h"
#include "ui/free_text_chooser.h"
#include "ui/ui_services.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "store/store_files.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QUuid>
#include <QVBoxLayout>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

const QString kPdfFilter = QStringLiteral("PDF Files (*.pdf);;All Files (*)");

// Copies `source` with its time stamps to a new file in the private temporary folder; never replaces an
// existing file there.
QString stage_copy(const QString& source, const QString& control_number)
{
    // The file is named after the control number, whose UUID part makes a clash with an earlier
    // copy unlikely; replace=false is passed, so an existing file of that name is not overwritten.
    const fs::path target = private_temp_folder() / (control_number + QStringLiteral(".pdf")).toStdString();
    store_files::place_copy(source.toStdString(), target, /*replace=*/false);
    return QString::fromStdString(target.string());
}

// The main window, when one is open: the owner of viewer windows opened without a shell.
QWidget* application_main_window()
{
    // The first top-level widget that implements AppShell counts as the main window; with none,
    // the viewer window opens without an owner.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (dynamic_cast<AppShell*>(widget))
            return widget;
    }
    return nullptr;
}

// A viewer window: its close button goes through the handler, which unregisters and destroys it.
class PdfWindow final : public QWidget {
public:
    PdfWindow(QWidget* owner, PDFHandler* handler, QString path)
        : QWidget(owner, Qt::Window), m_handler(handler), m_path(std::move(path))
    {
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // m_handler is a QPointer, so once the handler is destroyed it reads null and the window
        // schedules its own deletion instead of calling into a dead object.
        event->accept();
        if (m_handler)
            m_handler->_on_pdf_window_close(m_path);
        else
            deleteLater();
    }

private:
    QPointer<PDFHandler> m_handler;
    QString m_path;
};

// "Document Information": collects the details and stores the document on Save.
class PdfInfoDialog final : public QDialog {
public:
    PdfInfoDialog(QWidget* owner, DocumentDatabase& db, const QString& base_name, const QString& control_number,
                  int pages, QString staged)
        : QDialog(owner), m_db(db), m_base_name(base_name), m_staged(std::move(staged))
    {
        setObjectName(QStringLiteral("document_information"));
        setWindowTitle(QStringLiteral("Document Information"));
        setModal(true);
        resize(400, 300);

        const int char_width = fontMetrics().averageCharWidth();
        auto* grid = new QGridLayout(this);
        grid->setContentsMargins(10, 10, 10, 10);
        grid->setHorizontalSpacing(20);
        grid->setVerticalSpacing(20);
        auto add_row = [&](int row, const QString& label, QWidget* field) {
            grid->addWidget(new QLabel(label, this), row, 0, Qt::AlignLeft);
            grid->addWidget(field, row, 1);
        };

        name = new QLineEdit(base_name, this);
        name->setObjectName(QStringLiteral("document_name"));
        name->setMinimumWidth(char_width * 30);
        // Selects the name without its last four characters, so typing replaces the stem and keeps
        // the extension: "scan.pdf" (8 characters) selects "scan"; a name of four characters or
        // fewer selects nothing.
        name->setSelection(0, std::max<int>(0, int(base_name.size()) - 4));
        add_row(0, QStringLiteral("Document Name:"), name);

        control = new QLineEdit(control_number, this);
        control->setObjectName(QStringLiteral("control_number"));
        control->setMinimumWidth(char_width * 30);
        add_row(1, QStringLiteral("Control Number:"), control);

        category = new QComboBox(this);
        category->setObjectName(QStringLiteral("category"));
        make_free_text_chooser(category);
        category->setMinimumWidth(char_width * 28);
        fill_categories();
        add_row(2, QStringLiteral("Category:"), category);

        date = new QLineEdit(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")), this);
        date->setObjectName(QStringLiteral("date"));
        date->setMinimumWidth(char_width * 30);
        add_row(3, QStringLiteral("Date:"), date);

        auto* file_label = new QLabel(QStringLiteral("PDF File: ") + base_name, this);
        file_label->setTextFormat(Qt::PlainText);  // a file name, never markup
        grid->addWidget(file_label, 4, 0, 1, 2, Qt::AlignLeft);
        grid->addWidget(new QLabel(QStringLiteral("Pages: %1").arg(pages), this), 5, 0, 1, 2, Qt::AlignLeft);

        auto* buttons = new QHBoxLayout;
        auto* save = new QPushButton(QStringLiteral("Save"), this);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
        for (QPushButton* button : {save, cancel})
            button->setMinimumWidth(char_width * 10);
        save->setDefault(true);
        cancel->setAutoDefault(false);
        buttons->addWidget(save);
        buttons->addWidget(cancel);
        grid->addLayout(buttons, 6, 0, 1, 2);
        connect(save, &QPushButton::clicked, this, &PdfInfoDialog::save);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

        // Centres the dialog on the owner's screen, or on the primary screen when there is no
        // owner.
        if (const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }

    // Default-constructed, its id stays empty unless Save got a stored document back; import_pdf
    // reads it after exec.
    AddResult added;  // nothing stored while the dialog was cancelled
    // Holds any exception from Save until import_pdf rethrows it outside the event loop.
    std::exception_ptr failure;
    QLineEdit* name = nullptr;
    QLineEdit* control = nullptr;
    QComboBox* category = nullptr;
    QLineEdit* date = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // Return saves from every field, the editable category list included.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            save();
            return;
        }
        // Every other key, Escape included, keeps the dialog's own handling.
        QDialog::keyPressEvent(event);
    }

private:
    void fill_categories()
    {
        QStringList names;
        QString selected;
        try {
            // The store's names are offered with the first case-insensitive "report" preselected,
            // else the first name; with an empty list, selected is empty, indexOf gives -1 and
            // nothing is selected.
            names = document_actions::category_names(m_db);
            selected = names.isEmpty() ? QString() : names.first();
            for (const QString& n : names) {
                if (n.compare(QLatin1String("report"), Qt::CaseInsensitive) == 0) {
                    selected = n;
                    break;
                }
            }
        } catch (const std::exception& e) {
            std::cerr << "Error loading categories: " << e.what() << std::endl;
            // A store that cannot list categories still leaves a usable dialog: a fixed list with
            // "Report" selected.
            names = {QStringLiteral("Invoice"), QStringLiteral("Receipt"), QStringLiteral("Contract"),
                     QStringLiteral("Letter"),  QStringLiteral("Report"),  QStringLiteral("Prescription"),
                     QStringLiteral("PDF"),     QStringLiteral("Other")};
            selected = QStringLiteral("Report");
        }
        category->addItems(names);
        category->setCurrentIndex(int(names.indexOf(selected)));
    }

    void save()
    {
        const QString n = name->text(), c = control->text(), k = category->currentText(), d = date->text();
        // A missing field keeps the dialog open after the error, so the user can fill it in.
        if (n.isEmpty() || c.isEmpty() || k.isEmpty() || d.isEmpty()) {
            ui().error(this, QStringLiteral("Error"), QStringLiteral("All fields are required."));
            return;
        }
        try {
            NewDocumentOptions options;
            options.document_type = "pdf";
            // The store works on the staged copy, not the file the user picked; an AddResult
            // without id means the store refused, with its reason in added.reason.
            added = document_actions::add_document_in_background(
                this, QStringLiteral("Importing PDF: ") + m_base_name, m_db, n.toStdString(),
                c.toStdString(), k.toStdString(), d.toStdString(), m_staged.toStdString(), options);
        } catch (...) {
            // Rethrown after exec() returns: exceptions must not cross the event loop.
            failure = std::current_exception();
        }
        // Accepting even after a failure or a refusal lets import_pdf tell a refusal (Accepted, no
        // id) from a cancel (Rejected, no id).
        accept();
    }

    DocumentDatabase& m_db;
    QString m_base_name;
    QString m_staged;
};

}  // namespace

QString suggested_pdf_control_number(const QString& base_name)
{
    QString stem = base_name;
    // Case-sensitive, and every occurrence goes: "Scan.pdf" gives "PDF_Scan_" and the first 8
    // characters of a new UUID, while "Scan.PDF" keeps its extension in the stem.
    stem.remove(QStringLiteral(".pdf"), Qt::CaseSensitive);
    return QStringLiteral("PDF_") + stem + QStringLiteral("_") +
           QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

PDFHandler::PDFHandler(AppShell* app_shell, QObject* parent) : QObject(parent), shell(app_shell) {}

void PDFHandler::status(const QString& message) const
{
    // Without a shell there is no status line, so messages are dropped.
    if (shell)
        shell->show_status(message);
}

bool PDFHandler::import_pdf_dialog() { return import_pdf(); }

bool PDFHandler::import_pdf()
{
    // Importing needs the shell for the dialog parent, the store and the status line.
    if (!shell)
        return false;
    QWidget* window = shell->dialog_parent();
    const QString file = ui().open_file(window, QStringLiteral("Import PDF Document"), kPdfFilter);
    if (file.isEmpty())
        return false;
    const QString base_name = QFileInfo(file).fileName();
    // Opening a large or damaged file and copying it take seconds: off the GUI thread, behind a busy
    // window.
    const QString busy_text = QStringLiteral("Importing PDF: ") + base_name;
    try {
        int pages = 0;
        try {
            // Only the page count is kept; any other opening error falls through to the outer
            // catch and its "PDF Import Error" box.
            pages = run_with_busy_indicator(window, busy_text, [&] { return MupdfDocument::open(file)->page_count(); });
        } catch (const MupdfPasswordRequired&) {
            ui().error(window, QStringLiteral("Error"),
                       QStringLiteral("This PDF is password-protected and cannot be imported."));
            return false;
        }
        // Checked before staging, so an empty file leaves no copy in the temporary folder.
        if (pages == 0) {
            ui().error(window, QStringLiteral("Error"), QStringLiteral("The selected PDF file contains no pages."));
            return false;
        }
        status(QStringLiteral("Importing PDF: ") + base_name);
        DocumentDatabase* db = shell->view_store();
        // Thrown so that the outer catch reports it like any other import failure.
        if (!db)
            throw std::runtime_error("the View tab has no document store");
        const QString control_number = suggested_pdf_control_number(base_name);
        const QString staged = run_with_busy_indicator(window, busy_text, [&] { return stage_copy(file, control_number); });

        PdfInfoDialog dialog(window, *db, base_name, control_number, pages, staged);
        dialog.exec();
        // The exception from Save is rethrown here, outside the dialog's event loop, and reaches
        // the catch below.
        if (dialog.failure)
            std::rethrow_exception(dialog.failure);
        if (!dialog.added.id) {
            // Refused by the store: its reason ends up in the failure box below, not in a silent cancel.
            if (dialog.result() == QDialog::Accepted)
                throw std::runtime_error(dialog.added.reason);
            status(QStringLiteral("PDF import canceled"));
            return false;
        }
        status(QStringLiteral("PDF import complete: %1 (%2 pages)").arg(base_name).arg(pages));
        shell->refresh_view_tab();
        // The viewer opens the staged copy that was stored, not the file the user picked.
        if (ui().ask_yes_no(window, QStringLiteral("Open PDF"),
                            QStringLiteral("Would you like to open the PDF in the viewer now?")))
            view_pdf(staged);
        return true;
    } catch (const std::exception& e) {
        ui().error(window, QStringLiteral("PDF Import Error"), QStringLiteral("Error importing PDF: ") + QString::fromUtf8(e.what()));
        status(QStringLiteral("PDF import failed"));
        return false;
    }
}

bool PDFHandler::view_pdf(const QString& pdf_path)
{
    // Works with or without a shell; without one, dialogs have no parent.
    QWidget* parent_window = shell ? shell->dialog_parent() : nullptr;
    QString path = pdf_path;
    if (path.isEmpty()) {
        path = ui().open_file(parent_window, QStringLiteral("Open PDF Document"), kPdfFilter);
        if (path.isEmpty())
            return false;
    }
    if (!QFileInfo::exists(path)) {
        ui().error(parent_window, QStringLiteral("Error"), QStringLiteral("File not found: ") + path);
        return false;
    }
    // The map holds QPointers, so a window destroyed elsewhere reads null here and a new one is
    // made.
    if (QWidget* open = pdf_windows.value(path)) {
        open->show();
        open->raise();
        open->activateWindow();
        return true;
    }
    try {
        const QString base_name = QFileInfo(path).fileName();
        QWidget* owner = parent_window ? parent_window : application_main_window();
        auto* window = new PdfWindow(owner, this, path);
        window->setWindowTitle(QStringLiteral("PDF Viewer - ") + base_name);
        window->resize(1000, 700);
        // The icon is optional; a missing file leaves the default one.
        const QString icon = QString::fromStdString((program_folder() / "icons" / "quillbox.ico").string());
        if (QFileInfo::exists(icon))
            window->setWindowIcon(QIcon(icon));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        // The viewer loads the file itself and reports its own loading errors, so the window opens
        // even when loading fails.
        layout->addWidget(new PDFViewer(window, path));
        // Registered before show, so a second request for the same path during showing finds this
        // window.
        pdf_windows.insert(path, window);
        window->show();
        status(QStringLiteral("Opened PDF: ") + base_name);
        return true;
    } catch (const std::exception& e) {
        ui().error(parent_window, QStringLiteral("PDF Viewer Error"), QStringLiteral("Error opening PDF: ") + QString::fromUtf8(e.what()));
        status(QStringLiteral("Error opening PDF"));
        return false;
    }
}

void PDFHandler::_on_pdf_window_close(const QString& pdf_path)
{
    // An unregistered path is ignored, so a second close call does nothing.
    const auto found = pdf_windows.find(pdf_path);
    if (found == pdf_windows.end())
        return;
    if (QWidget* window = found.value())
        window->deleteLater();
    pdf_windows.erase(found);
}
