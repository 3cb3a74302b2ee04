#pragma once
// Placeholder of the PDF import and PDF windows until their real implementation lands.
#include <QObject>
#include <QString>

class QuillboxApp;

class PDFHandler final : public QObject {
    Q_OBJECT
public:
    explicit PDFHandler(QuillboxApp* app);
    bool import_pdf_dialog();
    bool import_pdf();
    // Shows the PDF in its own viewer window (one window per file).
    bool view_pdf(const QString& pdf_path);
    void _on_pdf_window_close(const QString& pdf_path);

    QuillboxApp* app = nullptr;
};
