#pragma once
// Placeholder of the PDF import and PDF windows until their real implementation lands.
#include <QObject>

class QuillboxApp;

class PDFHandler final : public QObject {
    Q_OBJECT
public:
    explicit PDFHandler(QuillboxApp* app);
    bool import_pdf_dialog();

    QuillboxApp* app = nullptr;
};
