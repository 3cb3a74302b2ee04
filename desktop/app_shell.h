#pragma once
// What the tabs, the PDF handler and the dialogs may ask of the main window, and nothing more: they hold
// or find an AppShell, never the window itself, so no module depends on the window's make-up.
#include <QString>

class DocumentDatabase;
class PDFHandler;
class QWidget;

class AppShell {
public:
    virtual ~AppShell() = default;

    // One line in the status bar.
    virtual void show_status(const QString& message) = 0;
    // The window's PDF handler (viewer windows and the PDF import); may be null.
    virtual PDFHandler* pdf_handler() = 0;
    // The View tab's current store object, renewed at every refresh of the tab; may be null.
    virtual DocumentDatabase* view_store() = 0;
    // Lists the documents in the View tab afresh (a new store object).
    virtual void refresh_view_tab() = 0;
    // Reloads every tab after the database was replaced under them (a restore), and says so.
    virtual void reload_application() = 0;
    // The parent of boxes and dialogs opened for the window.
    virtual QWidget* dialog_parent() = 0;
};

// The shell that holds `widget`, found by walking up its parents; nullptr when there is none (a tab
// built on its own, as in tests).
AppShell* find_app_shell(QWidget* widget);
