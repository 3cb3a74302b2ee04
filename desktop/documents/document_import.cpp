/*
 * Runs the Import Document command: one file chooser, then a route picked by the lower-case
 * extension. Word files are converted to PDF off the GUI thread and stored as PDFs. When
 * conversion fails, the original can be stored instead, and after an error a reference copy is
 * made. Images and every other type are staged as a copy in the private temporary folder and then
 * stored, while PDFs go to the shell's PDF handler. The Word and copy routes ask for a name, store
 * through add_document_in_background and refresh the host only after a successful add.
 */
#include "desktop/documents/document_import.h"

#include "desktop/app_shell.h"
#include "desktop/documents/document_actions.h"
#include "desktop/engine/pdf/word_to_pdf.h"
#include "desktop/pdf/pdf_handler.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "store/store_files.h"
#include "ui/busy_indicator.h"
#include "ui/ui_services.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <iostream>
#include <optional>
#include <stdexcept>

namespace {

// "All Files" is "*" here: "*.*" would hide every file without a dot in its name.
const QString kChooserFilter = QStringLiteral("Document Files (*.doc *.docx *.txt *.rtf);;"
                                              "Image Files (*.jpg *.jpeg *.png *.bmp *.tiff);;"
                                              "All Files (*)");
// These are matched against ChosenFile's extension, which is lower case with its dot, so
// "Letter.DOCX" takes the Word route.
const QStringList kWordExtensions = {QStringLiteral(".doc"), QStringLiteral(".docx")};
const QStringList kImageExtensions = {QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"),
                                      QStringLiteral(".bmp"), QStringLiteral(".tiff")};

const QString kImportSuccessful = QStringLiteral("Import Successful");
const QString kImportFailed = QStringLiteral("Import Failed");

// How a staged copy is stored: the control number's prefix, category, type and the boxes' texts.
struct CopyRoute {
    QString prefix;
    QString category;
    QString document_type;
    QString success_text;  // %1: the name
    QString failure_text;
};

// Images and references share the "DOC_" prefix and the box texts, and differ only in category and
// type; Word originals get their own prefix and texts.
const CopyRoute kImageRoute{QStringLiteral("DOC_"), QStringLiteral("Image"), QStringLiteral("image"),
                            QStringLiteral("Document '%1' imported successfully."),
                            QStringLiteral("Failed to add document to database.")};
const CopyRoute kReferenceRoute{QStringLiteral("DOC_"), QStringLiteral("Document"), QStringLiteral("document"),
                                QStringLiteral("Document '%1' imported successfully."),
                                QStringLiteral("Failed to add document to database.")};
const CopyRoute kWordRoute{QStringLiteral("WORD_"), QStringLiteral("Word Document"), QStringLiteral("word"),
                           QStringLiteral("Word document '%1' imported successfully."),
                           QStringLiteral("Failed to add Word document to database.")};

// what() is decoded with the local 8-bit codec before it joins a box text.
QString from_exception(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

// Eight characters of a fresh UUID without braces, so importing the same file twice gives
// different control numbers and staged names.
QString unique_part() { return QUuid::createUuid().toString(QUuid::WithoutBraces).left(8); }

// Year, month and day, zero-padded, used as the date of every new document.
QString today() { return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")); }

QString in_temp_folder(const QString& file_name)
{
    return QString::fromStdString((private_temp_folder() / file_name.toStdString()).string());
}

// A copy with the source's times under a new name in the private temporary folder; fails rather than
// replace a file that stands there.
QString stage_copy(const QString& source, const QString& file_name)
{
    const QString target = in_temp_folder(file_name);
    store_files::place_copy(source.toStdString(), target.toStdString(), /*replace=*/false);
    return target;
}

}  // namespace

// The chosen path is split once, so every route uses the same parts: "Scan.JPEG" gives file_name
// "Scan.JPEG", base_name "Scan" and extension ".jpeg".
struct DocumentImport::ChosenFile {
    QString path;
    QString file_name;  // with its extension
    QString base_name;  // without it
    QString extension;  // lower case with its dot; empty when the name has none

    explicit ChosenFile(const QString& chosen) : path(chosen), file_name(QFileInfo(chosen).fileName())
    {
        const QString kept_case = QString::fromStdString(store_files::file_extension(file_name.toStdString()));
        // chopped removes as many characters as the extension has, before the extension is
        // lowered, so the base name keeps the file's own case.
        base_name = file_name.chopped(kept_case.size());
        extension = kept_case.toLower();
    }
};

namespace {
// The busy window's line while a copy is staged or stored.
QString importing_text(const QString& file_name)
{
    return QStringLiteral("Importing document: ") + file_name;
}
}  // namespace

DocumentImport::DocumentImport(ImportHost host) : m_host(std::move(host)) {}

// Without a shell, status messages are dropped and the import goes on.
void DocumentImport::status(const QString& message) const
{
    if (m_host.shell)
        m_host.shell->show_status(message);
}

bool DocumentImport::import_document()
{
    // An empty path means the chooser was cancelled: nothing happens and false is returned.
    const QString path = ui().open_file(m_host.parent, QStringLiteral("Import Document"), kChooserFilter);
    if (path.isEmpty())
        return false;
    const ChosenFile file(path);
    // The status line is set before the route runs; an exception that a route does not catch
    // itself ends in one error box and false.
    try {
        status(importing_text(file.file_name));
        // The checks run in this order: Word, image, ".pdf", then everything else, a name without
        // an extension included, as a reference copy; ".pdf" can be reached through the All Files
        // filter.
        if (kWordExtensions.contains(file.extension))
            return import_word(file);
        if (kImageExtensions.contains(file.extension))
            return import_copy(file, CopyKind::Image);
        if (file.extension == QLatin1String(".pdf"))
            return import_pdf();
        return import_reference(file);
    } catch (const std::exception& e) {
        std::cout << "Error importing document: " << e.what() << std::endl;
        ui().error(m_host.parent, QStringLiteral("Error"), QStringLiteral("Error importing document: ") + from_exception(e));
        return false;
    }
}

bool DocumentImport::import_word(const ChosenFile& file)
{
    // This is set once the converted PDF is in the store, before the success box and the refresh,
    // so an exception from either still counts as stored.
    bool stored = false;
    try {
        status(QStringLiteral("Converting %1 to PDF...").arg(file.file_name));
        // One unique part serves both the PDF's name and its control number: "Report" with
        // "1a2b3c4d" gives "Report_1a2b3c4d.pdf" and "PDF_Report_1a2b3c4d".
        const QString unique = unique_part();
        const QString output = in_temp_folder(file.base_name + QLatin1Char('_') + unique + QStringLiteral(".pdf"));

        std::optional<QString> converted;
        try {
            QFile source(file.path);
            // Reading the first ten bytes checks that the file can be opened and read; an empty or
            // shorter file still passes, because only a negative count fails.
            char first_bytes[10];
            // A missing file, a permission error or a thrown read error each show a box and leave
            // converted empty, which leads to the Conversion Failed question below.
            if (!source.exists()) {
                ui().error(m_host.parent, QStringLiteral("File Error"), QStringLiteral("Cannot find file: ") + file.path);
            } else if (!source.open(QIODevice::ReadOnly) || source.read(first_bytes, sizeof first_bytes) < 0) {
                // Only a permission failure gets this box; other open or read errors are thrown
                // and land in the inner catch.
                if (source.error() != QFileDevice::PermissionsError)
                    throw std::runtime_error(source.errorString().toStdString());
                ui().error(m_host.parent, QStringLiteral("Permission Error"),
                           QStringLiteral("Cannot access file: %1. File may be in use or you don't have permission.")
                               .arg(file.path));
            } else {
                // The file is closed before conversion, so this process does not hold it while the
                // converter reads it.
                source.close();
                // LibreOffice may take seconds, up to its time limit: the window keeps painting meanwhile,
                // and the box of a failed conversion comes once the work is back on this thread.
                const QString source_path = QFileInfo(file.path).absoluteFilePath();
                const QString output_path = QFileInfo(output).absoluteFilePath();
                // The work only records a failure for the GUI thread; emplace replaces an earlier
                // record, so if the converter reports twice, only the last box is shown.
                std::optional<std::pair<QString, QString>> failure_box;
                converted = run_with_busy_indicator(
                    m_host.parent, QStringLiteral("Converting %1 to PDF...").arg(file.file_name), [&] {
                        return convert_word_to_pdf_with_fallback(
                            source_path, output_path,
                            [&](const QString& title, const QString& text) { failure_box.emplace(title, text); });
                    });
                if (failure_box)
                    ui().error(m_host.parent, failure_box->first, failure_box->second);
            }
        } catch (const std::exception& e) {
            ui().error(m_host.parent, QStringLiteral("Conversion Error"),
                       QStringLiteral("Error during PDF conversion: ") + from_exception(e));
        }

        // The converter must return a path and a file must exist there; a returned path without a
        // file counts as a failed conversion.
        if (converted && QFileInfo::exists(*converted)) {
            const auto name = ui().ask_text(m_host.parent, QStringLiteral("Document Name"),
                                            QStringLiteral("Enter document name:"), file.base_name);
            // A cancelled or empty name ends the import with false, and no question about the
            // original follows.
            if (!name || name->isEmpty())
                return false;
            // The converted file is stored as category "PDF" with type "pdf", whatever the
            // original extension was.
            NewDocumentOptions options;
            options.document_type = "pdf";
            const AddResult added = document_actions::add_document_in_background(
                m_host.parent, importing_text(file.file_name), m_host.store(), name->toStdString(),
                (QStringLiteral("PDF_") + file.base_name + QLatin1Char('_') + unique).toStdString(), "PDF",
                today().toStdString(), converted->toStdString(), options);
            // When nothing was stored, the box shows the store's reason and false is returned
            // without offering the original.
            if (!added.id) {
                ui().error(m_host.parent, kImportFailed,
                           document_actions::with_reason(QStringLiteral("Failed to add converted document to database."),
                                                         added.reason));
                return false;
            }
            stored = true;
            ui().information(m_host.parent, kImportSuccessful,
                             QStringLiteral("Document '%1' converted to PDF and imported successfully.").arg(*name));
            m_host.refresh();
            return true;
        }

        // Declining ends the import with false; accepting stores the original Word file through
        // the WORD_ route.
        if (!ui().ask_yes_no(m_host.parent, QStringLiteral("Conversion Failed"),
                             QStringLiteral("Could not convert Word document to PDF. Would you like to import the "
                                            "original document instead?")))
            return false;
        return import_word_document(file.path, file.extension);
    } catch (const std::exception& e) {
        ui().error(m_host.parent, QStringLiteral("Conversion Error"),
                   QStringLiteral("Error converting Word document: ") + from_exception(e));
        // Already in the store: importing the same file again as a reference would add it twice.
        if (stored)
            return false;
        // An error before storing falls back to a reference copy, which shows its own information
        // box first.
        return import_reference(file);
    }
}

bool DocumentImport::import_word_document(const QString& file_path, const QString& extension)
{
    try {
        ChosenFile file(file_path);
        // The given extension replaces the one ChosenFile derived, lowered in the same way.
        file.extension = extension.toLower();
        return import_copy(file, CopyKind::Word);
    } catch (const std::exception& e) {
        // Exceptions are caught here, so the Word-specific box shows and import_word gets false
        // instead of reaching its reference fallback.
        std::cout << "Error importing Word document: " << e.what() << std::endl;
        ui().error(m_host.parent, QStringLiteral("Error"),
                   QStringLiteral("Error importing Word document: ") + from_exception(e));
        return false;
    }
}

bool DocumentImport::import_pdf()
{
    // The PDF import asks for its file with a chooser of its own; its outcome is its own business.
    PDFHandler* handler = m_host.shell ? m_host.shell->pdf_handler() : nullptr;
    if (handler)
        handler->import_pdf_dialog();
    else
        ui().error(m_host.parent, QStringLiteral("Error"), QStringLiteral("PDF handler not available"));
    // true is returned whether or not a handler was found.
    return true;
}

bool DocumentImport::import_reference(const ChosenFile& file)
{
    // The information box shows before anything is copied.
    ui().information(m_host.parent, QStringLiteral("Document Import"),
                     QStringLiteral("This document type will be imported as a reference. No content extraction "
                                    "will be performed."));
    return import_copy(file, CopyKind::Reference);
}

bool DocumentImport::import_copy(const ChosenFile& file, CopyKind kind)
{
    // Every kind other than Image and Reference takes the Word route.
    const CopyRoute& route = kind == CopyKind::Image       ? kImageRoute
                             : kind == CopyKind::Reference ? kReferenceRoute
                                                           : kWordRoute;
    // The control number keeps the base name as it is: ".bashrc" with "1a2b3c4d" gives
    // "DOC_.bashrc_1a2b3c4d", staged as "DOC__bashrc_1a2b3c4d", while "Photo.PNG" gives
    // "DOC_Photo_1a2b3c4d", staged as "DOC_Photo_1a2b3c4d.png".
    const QString control_number = route.prefix + file.base_name + QLatin1Char('_') + unique_part();
    // The store takes the text after a name's last dot for the extension: a file without one (".bashrc")
    // must not lend a dot of its base name to the staged copy, so that the store gives it ".png".
    QString staged_name = control_number + file.extension;
    if (file.extension.isEmpty())
        staged_name.replace(QLatin1Char('.'), QLatin1Char('_'));
    // Made before the name is asked, and left in place when the user cancels.
    const QString staged = run_with_busy_indicator(m_host.parent, importing_text(file.file_name),
                                                   [&] { return stage_copy(file.path, staged_name); });
    // The proposed name is the full file name with its extension, while the converted-PDF route
    // proposes the base name.
    const auto name = ui().ask_text(m_host.parent, QStringLiteral("Document Name"),
                                    QStringLiteral("Enter document name:"), file.file_name);
    if (!name || name->isEmpty())
        return false;
    NewDocumentOptions options;
    options.document_type = route.document_type.toStdString();
    // The store receives the staged copy, not the chosen file, with the route's category and type
    // and today's date.
    const AddResult added = document_actions::add_document_in_background(
        m_host.parent, importing_text(file.file_name), m_host.store(), name->toStdString(), control_number.toStdString(),
        route.category.toStdString(), today().toStdString(), staged.toStdString(), options);
    if (!added.id) {
        ui().error(m_host.parent, kImportFailed, document_actions::with_reason(route.failure_text, added.reason));
        return false;
    }
    // The success box comes before the refresh, and both happen only once a document has been
    // stored.
    ui().information(m_host.parent, kImportSuccessful, route.success_text.arg(*name));
    m_host.refresh();
    return true;
}
