#include "ui/ui_services.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QSortFilterProxyModel>

#include <algorithm>

namespace {

// Boxes quote names, categories, tags and file names as the user typed them: the texts are plain text,
// so a name holding "<b>" is shown as it is and never read as markup.
int show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons, const QString& detail = QString())
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (!detail.isEmpty()) {
        box.setInformativeText(detail);
        if (auto* second = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            second->setTextFormat(Qt::PlainText);
    }
    if (buttons.testFlag(QMessageBox::Cancel))
        box.setEscapeButton(QMessageBox::Cancel);
    return box.exec();
}

}  // namespace

void UiServices::information(QWidget* parent, const QString& title, const QString& text)
{
    show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
}

void UiServices::warning(QWidget* parent, const QString& title, const QString& text)
{
    show_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
}

void UiServices::error(QWidget* parent, const QString& title, const QString& text)
{
    show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

bool UiServices::ask_yes_no(QWidget* parent, const QString& title, const QString& text)
{
    return show_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<bool> UiServices::ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text,
                                                  const QString& detail)
{
    const int answer = show_box(parent, QMessageBox::Question, title, text,
                                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, detail);
    if (answer == QMessageBox::Yes)
        return true;
    if (answer == QMessageBox::No)
        return false;
    return std::nullopt;
}

QString UiServices::open_file(QWidget* parent, const QString& title, const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

namespace {

// Folders to walk into and files that can be run. QDir's permission flags cannot say this: in the
// chooser's file model a filter with Executable alone hides every entry that is readable or writable.
class ExecutableFilter final : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (!files)
            return true;
        const QFileInfo entry = files->fileInfo(files->index(row, 0, parent));
        return entry.isDir() || entry.isExecutable();
    }
};

}  // namespace

void make_executable_chooser(QFileDialog& dialog)
{
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(QStringLiteral("Executable (*)"));
    dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::NoDot);
    // Programs here have no extension: the file's executable bit is the filter.
    dialog.setProxyModel(new ExecutableFilter(&dialog));
}

QString UiServices::open_executable(QWidget* parent, const QString& title)
{
    QFileDialog dialog(parent, title);
    make_executable_chooser(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

QString UiServices::save_file(QWidget* parent, const QString& title, const QString& filter,
                              const QString& suggested_name)
{
    return QFileDialog::getSaveFileName(parent, title, suggested_name, filter);
}

QString UiServices::choose_folder(QWidget* parent, const QString& title)
{
    return QFileDialog::getExistingDirectory(parent, title);
}

int title_bar_width(const QWidget& window, const QString& title)
{
    // Title bars commonly draw the title in bold, beside the window's icon and three buttons.
    constexpr int kIconAndButtons = 4 * 32;
    QFont bold = window.font();
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(title) + kIconAndButtons;
}

std::optional<QString> UiServices::ask_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& initial_text)
{
    QInputDialog dialog(parent);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextValue(initial_text);
    // As narrow as its field, the prompt would leave its title cut short in the title bar. (Its layout
    // sets its minimum size itself: the width goes in as the size it opens with.)
    const QSize natural = dialog.sizeHint();
    dialog.resize(std::max(natural.width(), title_bar_width(dialog, title)), natural.height());
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.textValue();
}

bool UiServices::open_with_system(const QUrl& target)
{
    // xdg-open can wait until the viewer closes, so it is never waited for.
    const QString argument = target.isLocalFile() ? target.toLocalFile() : target.toString(QUrl::FullyEncoded);
    return QProcess::startDetached(QStringLiteral("xdg-open"), {argument});
}

bool UiServices::open_address(const QUrl& address)
{
    return QProcess::startDetached(QStringLiteral("xdg-open"), {address.toString(QUrl::FullyEncoded)});
}

namespace {
UiServices g_default_services;
UiServices* g_services = nullptr;
}

UiServices& ui()
{
    return g_services ? *g_services : g_default_services;
}

void set_ui(UiServices* services)
{
    g_services = services;
}
