#pragma once
// File > Import Document: one chosen file added to the document store by its extension. Word files are
// converted to PDF (or, when that fails and the user agrees, kept as Word documents); images and other
// files are stored from a copy staged in the private temporary folder; PDF files go to the PDF handler's
// own import. GUI thread only; every box, chooser and prompt goes through ui(). The staged copies and
// converted PDFs stay in the temporary folder.
#include <QString>
#include <functional>

class AppShell;
class DocumentDatabase;
class QWidget;

// What an import needs of the tab it runs from.
struct ImportHost {
    QWidget* parent = nullptr;                 // boxes, choosers and prompts open over it
    AppShell* shell = nullptr;                 // the status line and the PDF handler; may be null
    std::function<DocumentDatabase&()> store;  // the tab's current store object (renewed by `refresh`)
    std::function<void()> refresh;             // lists the tab's documents afresh
};

class DocumentImport final {
public:
    explicit DocumentImport(ImportHost host);

    // The whole import, from the file chooser on; true when a document was added (always true for a PDF,
    // whose import is the PDF handler's).
    bool import_document();
    // Adds a Word file as it is, without conversion.
    bool import_word_document(const QString& file_path, const QString& extension);

private:
    struct ChosenFile;
    enum class CopyKind { Image, Reference, Word };
    bool import_word(const ChosenFile& file);
    bool import_pdf();
    bool import_reference(const ChosenFile& file);
    bool import_copy(const ChosenFile& file, CopyKind kind);
    void status(const QString& message) const;

    ImportHost m_host;
};
