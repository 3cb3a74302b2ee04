#pragma once
// The windows of the Account menu share their make-up: a fixed size, transient for the parent, holding
// the input grab while open. Qt's dialog habits that these windows do not have are switched off: Return
// presses no button, Escape closes nothing, and the close box (or anyone's reject()) reaches
// close_requested() instead of merely hiding the window.
#include <QDialog>
#include <QSize>
#include <QString>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

class QKeyEvent;
class QLineEdit;
class QPushButton;

class AccountDialog : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AccountDialog)

public:
    AccountDialog(QWidget* parent, const QString& title, QSize size);
    // The close box comes here too (QDialog's close handling calls it).
    void reject() override;

protected:
    // Destroys the window; the status dialog closes in its own steps.
    virtual void close_requested();
    void keyPressEvent(QKeyEvent* event) override;
    // Hides the window and deletes it when the event loop next runs, so a handler on the stack may go on.
    void destroy_window();
    // 50 pixels right of and below the top-left corner of the parent's client area.
    void place_over_parent();
    // icons/quillbox.ico of the program folder, when it is there.
    void set_program_icon(const std::filesystem::path& program_folder);
};

// A push button that Return never presses.
QPushButton* make_button(const QString& text, QWidget* parent);
// A one-line field 30 characters wide; a password field shows "*" for each character.
QLineEdit* make_text_field(QWidget* parent, bool password = false);

// Runs the event loop until `object` is destroyed (at once when it already is).
void wait_until_destroyed(QObject* object);

// Text conversions at the edge of the account libraries, which speak UTF-8 std::string.
inline std::string utf8(const QString& text)
{
    return text.toStdString();
}
inline QString qtext(const std::string& text)
{
    return QString::fromStdString(text);
}
// A failure's text, for a message.
QString failure_text(const std::exception& e);

// Runs a command or button handler that has no failure handling of its own: what escapes it is printed
// on the error stream and the window carries on (an exception must never unwind through Qt's event loop).
template <typename Handler>
void run_guarded(const char* name, Handler&& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        std::cerr << "Exception in " << name << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception in " << name << std::endl;
    }
}
