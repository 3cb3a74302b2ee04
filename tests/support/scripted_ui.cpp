#include "tests/support/scripted_ui.h"

ScriptedUi::ScriptedUi() { set_ui(this); }
ScriptedUi::~ScriptedUi() { set_ui(nullptr); }

void ScriptedUi::record(const QString& kind, const QString& title, const QString& text)
{
    boxes.append({kind, title, text});
    if (on_box)
        on_box(boxes.last());
}

void ScriptedUi::information(QWidget*, const QString& title, const QString& text)
{
    record(QStringLiteral("information"), title, text);
}

void ScriptedUi::warning(QWidget*, const QString& title, const QString& text)
{
    record(QStringLiteral("warning"), title, text);
}

void ScriptedUi::error(QWidget*, const QString& title, const QString& text)
{
    record(QStringLiteral("error"), title, text);
}

bool ScriptedUi::ask_yes_no(QWidget*, const QString& title, const QString& text)
{
    record(QStringLiteral("question"), title, text);
    return yes_no_answers.isEmpty() ? false : yes_no_answers.dequeue();
}

std::optional<bool> ScriptedUi::ask_yes_no_cancel(QWidget*, const QString& title, const QString& text,
                                                  const QString&)
{
    record(QStringLiteral("question"), title, text);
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

std::optional<QString> ScriptedUi::ask_text(QWidget*, const QString& title, const QString& label,
                                            const QString& initial_text)
{
    prompts.append({title, label, initial_text});
    return text_answers.isEmpty() ? std::nullopt : text_answers.dequeue();
}

bool ScriptedUi::open_with_system(const QUrl& target)
{
    opened.append(target);
    return open_succeeds;
}

bool ScriptedUi::open_address(const QUrl& address)
{
    addresses.append(address);
    return open_succeeds;
}
