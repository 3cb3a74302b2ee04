#pragma once
// Every message box, file chooser and "open with the system" of the desktop program goes through
// ui(), so GUI tests install a scripted implementation (tests/support) and never block on a box.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

class QFileDialog;
class QWidget;

class UiServices {
public:
    virtual ~UiServices() = default;
    virtual void information(QWidget* parent, const QString& title, const QString& text);
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
    virtual void error(QWidget* parent, const QString& title, const QString& text);
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
    // Yes: true, No: false, Cancel (or the box closed): nothing. `detail` is a second, smaller line.
    virtual std::optional<bool> ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text,
                                                  const QString& detail = QString());
    // An empty result means the user cancelled. `filter` uses Qt's "Name (*.a *.b);;All files (*)" form.
    virtual QString open_file(QWidget* parent, const QString& title, const QString& filter);
    // A program file: the chooser lists folders and executable files only (executable_chooser).
    virtual QString open_executable(QWidget* parent, const QString& title);
    virtual QString save_file(QWidget* parent, const QString& title, const QString& filter,
                              const QString& suggested_name);
    virtual QString choose_folder(QWidget* parent, const QString& title);
    // A modal one-line text prompt; the text as typed, or nothing when cancelled.
    virtual std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& initial_text);
    // Opens a file, folder or URL with the system's default application (xdg-open here, started
    // detached). False when it could not be started.
    virtual bool open_with_system(const QUrl& target);
    // Opens `address` in the web browser the way a link is followed: a local file goes over as its
    // file:/// address, not as a path for the file type's own application.
    virtual bool open_address(const QUrl& address);
};

// How wide a window must be for a window manager's title bar to show `title` whole: the text in bold
// beside the bar's icon and buttons.
int title_bar_width(const QWidget& window, const QString& title);

// Turns `dialog` into the chooser open_executable shows: Qt's own dialog (a platform dialog ignores
// the executable filter), one existing file, folders and executable files listed.
void make_executable_chooser(QFileDialog& dialog);

UiServices& ui();
// Replaces the implementation (tests); nullptr restores the real one. Not owned.
void set_ui(UiServices* services);
