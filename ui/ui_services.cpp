#include "ui/ui_services.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>

void UiServices::information(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::information(parent, title, text);
}

void UiServices::warning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::warning(parent, title, text);
}

void UiServices::error(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::critical(parent, title, text);
}

bool UiServices::ask_yes_no(QWidget* parent, const QString& title, const QString& text)
{
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

std::optional<bool> UiServices::ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text,
                                                  const QString& detail)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                    parent);
    box.setInformativeText(detail);
    box.setEscapeButton(QMessageBox::Cancel);
    const int answer = box.exec();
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

void make_executable_chooser(QFileDialog& dialog)
{
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(QStringLiteral("Executable (*)"));
    // Programs here have no extension: the file's executable bit is the filter.
    dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDot);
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

std::optional<QString> UiServices::ask_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& initial_text)
{
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial_text, &ok);
    if (!ok)
        return std::nullopt;
    return text;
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
