#pragma once
// Every message box, file chooser and "open with the system" of the desktop program goes through
// ui(), so GUI tests install a scripted implementation (tests/support) and never block on a box.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

class QFileDialog;
class QWidget;

// What became of handing a file, folder or address to the system's default application: ok once an
// application took it, else why not, in words that fit after "Could not open ...: ".
struct SystemOpen {
    bool ok = false;
    QString error;
    explicit operator bool() const { return ok; }
};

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

    // The document choosers (a document to open or import, a folder or file to export to) start in the
    // folder of the last document chosen through any of them, else the home folder: never where another
    // chooser, such as the program chooser, left Qt's remembered folder. An empty result means the user
    // cancelled. `filter` uses Qt's "Name (*.a *.b);;All files (*)" form.
    QString open_file(QWidget* parent, const QString& title, const QString& filter);
    QString save_file(QWidget* parent, const QString& title, const QString& filter, const QString& suggested_name);
    QString choose_folder(QWidget* parent, const QString& title);
    // A program file, starting in `start_folder`: the chooser lists folders and executable files only
    // (make_executable_chooser). It leaves the document choosers' folder alone.
    virtual QString open_executable(QWidget* parent, const QString& title, const QString& start_folder);

    // A modal one-line text prompt; the text as typed, or nothing when cancelled.
    virtual std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& initial_text);
    // Opens a file, folder or URL with the system's default application (xdg-open here) and takes
    // xdg-open's exit status, which it gives once it has handed the target on (run_system_opener).
    virtual SystemOpen open_with_system(const QUrl& target);
    // Opens `address` in the web browser the way a link is followed: a local file goes over as its
    // file:/// address, not as a path for the file type's own application.
    virtual SystemOpen open_address(const QUrl& address);

protected:
    // The choosers themselves, given the folder (for save_file: the suggested path) to start in.
    virtual QString pick_file(QWidget* parent, const QString& title, const QString& filter, const QString& start_folder);
    virtual QString pick_save_file(QWidget* parent, const QString& title, const QString& filter,
                                   const QString& start_path);
    virtual QString pick_folder(QWidget* parent, const QString& title, const QString& start_folder);
};

// Runs xdg-open with `argument` (an argument list, no shell) and waits for it in the event loop, so the
// window keeps painting; a busy window over the active window shows `busy_text` when it takes more than
// a moment. xdg-open exits once an application has the target, except where no desktop environment is
// known: there it runs the application itself and stays until that ends. So an xdg-open still running
// after the time limit counts as handed on and is left running, never killed.
SystemOpen run_system_opener(const QString& argument, const QString& busy_text);
// The time limit above (5 s; tests shorten it).
void set_system_opener_time_limit(int milliseconds);

// How wide a window must be for a window manager's title bar to show `title` whole: the text in bold
// beside the bar's icon and buttons.
int title_bar_width(const QWidget& window, const QString& title);

// Turns `dialog` into the chooser open_executable shows: Qt's own dialog (a platform dialog ignores
// the executable filter), one existing file, folders and executable files listed.
void make_executable_chooser(QFileDialog& dialog);

UiServices& ui();
// Replaces the implementation (tests); nullptr restores the real one. Not owned.
void set_ui(UiServices* services);
