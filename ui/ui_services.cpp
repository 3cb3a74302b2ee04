#include "ui/ui_services.h"

#include "ui/busy_indicator.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QSortFilterProxyModel>

#include <algorithm>
#include <memory>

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

namespace {

// The folder of the last document chosen through a document chooser, for this run of the program.
QString g_last_document_folder;

QString document_chooser_start()
{
    if (!g_last_document_folder.isEmpty() && QFileInfo(g_last_document_folder).isDir())
        return g_last_document_folder;
    return QDir::homePath();
}

QString remember_document_folder(const QString& chosen, bool is_folder)
{
    if (!chosen.isEmpty())
        g_last_document_folder = is_folder ? QFileInfo(chosen).absoluteFilePath() : QFileInfo(chosen).absolutePath();
    return chosen;
}

}  // namespace

// Each document chooser is given its folder: with none, Qt starts in the folder it remembers from the
// last chooser of any kind, the program chooser's /usr/bin included.
QString UiServices::open_file(QWidget* parent, const QString& title, const QString& filter)
{
    return remember_document_folder(pick_file(parent, title, filter, document_chooser_start()), false);
}

QString UiServices::save_file(QWidget* parent, const QString& title, const QString& filter,
                              const QString& suggested_name)
{
    const QString start = QDir(document_chooser_start()).filePath(suggested_name);
    return remember_document_folder(pick_save_file(parent, title, filter, start), false);
}

QString UiServices::choose_folder(QWidget* parent, const QString& title)
{
    return remember_document_folder(pick_folder(parent, title, document_chooser_start()), true);
}

QString UiServices::pick_file(QWidget* parent, const QString& title, const QString& filter, const QString& start_folder)
{
    return QFileDialog::getOpenFileName(parent, title, start_folder, filter);
}

QString UiServices::pick_save_file(QWidget* parent, const QString& title, const QString& filter,
                                   const QString& start_path)
{
    return QFileDialog::getSaveFileName(parent, title, start_path, filter);
}

QString UiServices::pick_folder(QWidget* parent, const QString& title, const QString& start_folder)
{
    return QFileDialog::getExistingDirectory(parent, title, start_folder);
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

QString UiServices::open_executable(QWidget* parent, const QString& title, const QString& start_folder)
{
    QFileDialog dialog(parent, title, start_folder);
    make_executable_chooser(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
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

namespace {

int g_opener_time_limit_ms = 5000;

// xdg-open's exit codes as its manual gives them.
QString opener_exit_text(int code)
{
    const QString text = QStringLiteral("xdg-open exited with code %1").arg(code);
    switch (code) {
    case 1:
        return text + QStringLiteral(": error in its command line");
    case 2:
        return text + QStringLiteral(": the file does not exist");
    case 3:
        return text + QStringLiteral(": no application is set up to open it");
    case 4:
        return text + QStringLiteral(": the application could not open it");
    default:
        return text;
    }
}

QString shown_target(const QUrl& target)
{
    if (target.isLocalFile())
        return target.toLocalFile();
    if (target.scheme() == QLatin1String("mailto"))
        return QStringLiteral("your email client");
    return target.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveFragment);
}

}  // namespace

SystemOpen run_system_opener(const QString& argument, const QString& busy_text)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(QStringLiteral("xdg-open"));
    process->setArguments({argument});
    // Its output, and that of an application it runs, go where the program's own go: no pipe that
    // would break under an application outliving the wait or this program.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    bool failed_to_start = false;
    const bool ended = wait_with_busy_indicator(
        QApplication::activeWindow(), busy_text,
        [&](const std::function<void()>& done) {
            QObject::connect(process.get(), &QProcess::finished, process.get(), [done] { done(); });
            QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                             [&failed_to_start, done](QProcess::ProcessError error) {
                                 if (error != QProcess::FailedToStart)
                                     return;
                                 failed_to_start = true;
                                 done();
                             });
            process->start();
        },
        g_opener_time_limit_ms);
    if (!ended) {
        // It runs the application in the foreground: the target was handed on. It reaps itself.
        QProcess* running = process.release();
        running->disconnect();
        QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
        return {true, {}};
    }
    if (failed_to_start)
        return {false, QStringLiteral("xdg-open could not be started: ") + process->errorString()};
    if (process->exitStatus() != QProcess::NormalExit)
        return {false, QStringLiteral("xdg-open ended abnormally")};
    if (process->exitCode() != 0)
        return {false, opener_exit_text(process->exitCode())};
    return {true, {}};
}

void set_system_opener_time_limit(int milliseconds)
{
    g_opener_time_limit_ms = milliseconds;
}

SystemOpen UiServices::open_with_system(const QUrl& target)
{
    const QString argument = target.isLocalFile() ? target.toLocalFile() : target.toString(QUrl::FullyEncoded);
    return run_system_opener(argument, QStringLiteral("Opening %1...").arg(shown_target(target)));
}

SystemOpen UiServices::open_address(const QUrl& address)
{
    return run_system_opener(address.toString(QUrl::FullyEncoded),
                             QStringLiteral("Opening %1...").arg(shown_target(address)));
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
