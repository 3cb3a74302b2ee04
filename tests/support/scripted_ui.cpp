#include "tests/support/scripted_ui.h"

ScriptedUi::ScriptedUi() { set_ui(this); }
ScriptedUi::~ScriptedUi() { set_ui(nullptr); }

void ScriptedUi::information(QWidget*, const QString& title, const QString& text)
{
    boxes.append({QStringLiteral("information"), title, text});
}

void ScriptedUi::warning(QWidget*, const QString& title, const QString& text)
{
    boxes.append({QStringLiteral("warning"), title, text});
}

void ScriptedUi::error(QWidget*, const QString& title, const QString& text)
{
    boxes.append({QStringLiteral("error"), title, text});
}

bool ScriptedUi::ask_yes_no(QWidget*, const QString& title, const QString& text)
{
    boxes.append({QStringLiteral("question"), title, text});
    return yes_no_answers.isEmpty() ? false : yes_no_answers.dequeue();
}

std::optional<bool> ScriptedUi::ask_yes_no_cancel(QWidget*, const QString& title, const QString& text,
                                                  const QString&)
{
    boxes.append({QStringLiteral("question"), title, text});
    return yes_no_cancel_answers.isEmpty() ? std::nullopt : yes_no_cancel_answers.dequeue();
}

QString ScriptedUi::open_file(QWidget*, const QString& title, const QString&)
{
    chooser_titles << title;
    return file_answers.isEmpty() ? QString() : file_answers.dequeue();
}

QString ScriptedUi::open_executable(QWidget* parent, const QString& title)
{
    return open_file(parent, title, QString());
}

QString ScriptedUi::save_file(QWidget*, const QString& title, const QString&, const QString&)
{
    chooser_titles << title;
    return file_answers.isEmpty() ? QString() : file_answers.dequeue();
}

QString ScriptedUi::choose_folder(QWidget*, const QString& title)
{
    chooser_titles << title;
    return file_answers.isEmpty() ? QString() : file_answers.dequeue();
}

bool ScriptedUi::open_with_system(const QUrl& target)
{
    opened.append(target);
    return open_succeeds;
}
