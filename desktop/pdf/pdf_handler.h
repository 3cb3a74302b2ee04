#pragma once
// PDF import into the document store and the PDF viewer windows, one per path text. The import needs
// the application shell (the View tab's store object and the status line); a handler without a shell
// only opens viewer windows. GUI thread only.
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

class AppShell;
class QWidget;

// "PDF_", the base name with every lower-case ".pdf" removed, "_" and 8 hexadecimal digits of a new UUID.
QString suggested_pdf_control_number(const QString& base_name);

class PDFHandler final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PDFHandler)

public:
    // `shell` may be null; `parent` owns the handler.
    PDFHandler(AppShell* shell, QObject* parent);
    bool import_pdf_dialog();
    bool import_pdf();
    // Shows the PDF in its own viewer window (one window per path text); an empty path asks for a file.
    bool view_pdf(const QString& pdf_path = QString());
    void _on_pdf_window_close(const QString& pdf_path);

    AppShell* shell = nullptr;
    QMap<QString, QPointer<QWidget>> pdf_windows;

private:
    void status(const QString& message) const;
};
