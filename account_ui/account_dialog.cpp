/*
 * Implements the shared make-up of the account windows and the helpers that build their widgets
 * and wait for them. reject() funnels into close_requested(), whose default calls
 * destroy_window(). destroy_window hides the window and schedules its deletion, and that deletion
 * is what wait_until_destroyed watches for, so a caller's nested loop ends when the window is
 * actually deleted.
 */
#include "account_ui/account_dialog.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <exception>
#include <iostream>

AccountDialog::AccountDialog(QWidget* parent, const QString& title, QSize size) : QDialog(parent)
{
    setWindowTitle(title);
    setFixedSize(size);
    // While the window is open, input to every other window of the program is blocked.
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(false);
}

void AccountDialog::reject()
{
    // QDialog's own reject would only hide the window and return; subclasses change what closing
    // does by overriding close_requested.
    close_requested();
}

void AccountDialog::close_requested()
{
    destroy_window();
}

void AccountDialog::keyPressEvent(QKeyEvent* event)
{
    // QDialog closes on Escape and presses its default button on Return; these windows do neither.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void AccountDialog::destroy_window()
{
    hide();
    deleteLater();
}

void AccountDialog::place_over_parent()
{
    // Without a parent the window keeps the position the window system gives it.
    if (QWidget* owner = parentWidget())
        move(owner->mapToGlobal(QPoint(0, 0)) + QPoint(50, 50));
}

void AccountDialog::set_program_icon(const std::filesystem::path& program_folder)
{
    const std::filesystem::path icon_file = program_folder / "icons" / "quillbox.ico";
    std::error_code ec;
    // The error_code overload makes a path that cannot be checked count as missing instead of
    // throwing; a missing icon is skipped silently.
    if (!std::filesystem::exists(icon_file, ec))
        return;
    const QIcon icon(QString::fromStdString(icon_file.string()));
    // An icon that Qt cannot decode reports no sizes; this case is printed and the window keeps
    // its default icon.
    if (icon.availableSizes().isEmpty()) {
        std::cout << "Could not set icon: cannot read " << icon_file.string() << std::endl;
        return;
    }
    setWindowIcon(icon);
}

QPushButton* make_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    // With both switched off, no button becomes the dialog's default.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QLineEdit* make_text_field(QWidget* parent, bool password)
{
    auto* field = new QLineEdit(parent);
    // Average character width times 30, plus 12; for example, a 7-pixel average gives 222 pixels.
    field->setFixedWidth(field->fontMetrics().averageCharWidth() * 30 + 12);
    if (password) {
        field->setEchoMode(QLineEdit::Password);
        // The style's own mask character is a bullet.
        field->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    }
    return field;
}

void wait_until_destroyed(QObject* object)
{
    QPointer<QObject> watched(object);
    // A null object returns at once. Otherwise the local loop runs every event, the deferred
    // delete included, until the destroyed signal quits it.
    if (!watched)
        return;
    QEventLoop loop;
    QObject::connect(watched, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
}

QString failure_text(const std::exception& e)
{
    // what() is decoded in the local 8-bit encoding, not as UTF-8.
    return QString::fromLocal8Bit(e.what());
}
