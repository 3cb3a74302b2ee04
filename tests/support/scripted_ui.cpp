/*
 * Stands in for the UiServices dialogs in tests: the object hands itself to set_ui while it lives
 * and nullptr when destroyed. Each message box and question goes into `boxes`, and each text
 * prompt into `prompts`. Answers come from queues the test fills beforehand. File choosers and
 * system opens are recorded, then either passed on to the real UiServices code or answered from
 * the script.
 */
#include "tests/support/scripted_ui.h"

ScriptedUi::ScriptedUi() { set_ui(this); }
ScriptedUi::~ScriptedUi() { set_ui(nullptr); }

void ScriptedUi::record(const QString& kind, const QString& title, const QString& text)
{
    // The box is appended before on_box runs, so the callback already finds it in `boxes`.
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
    // Once the queue is empty every answer is no: with [true, false] queued, three questions get
    // true, false, false.
    return yes_no_answers.isEmpty() ? false : yes_no_answers.dequeue();
}

std::optional<bool> ScriptedUi::ask_yes_no_cancel(QWidget*, const QString& title, const QString& text,
                                                  const QString&)
{
    record(QStringLiteral("question"), title, text);
    // An empty queue gives nullopt, not a yes or a no.
    return yes_no_cancel_answers.isEmpty() ? std::nullopt : yes_no_cancel_answers.dequeue();
}

QString ScriptedUi::chooser(const QString& title, const QString& start, const std::function<QString()>& real)
{
    chooser_titles << title;
    chooser_starts << start;
    // Title and start are recorded in both modes, so tests can check them even when the real
    // dialog answers.
    if (real_choosers)
        return real();
    // Once the queued paths are used up, every chooser returns an empty string.
    return file_answers.isEmpty() ? QString() : file_answers.dequeue();
}

QString ScriptedUi::pick_file(QWidget* parent, const QString& title, const QString& filter, const QString& start)
{
    // The lambda takes the arguments by reference and runs only inside chooser, while they still
    // exist.
    return chooser(title, start, [&] { return UiServices::pick_file(parent, title, filter, start); });
}

QString ScriptedUi::open_executable(QWidget* parent, const QString& title, const QString& start_folder)
{
    return chooser(title, start_folder, [&] { return UiServices::open_executable(parent, title, start_folder); });
}

QString ScriptedUi::pick_save_file(QWidget* parent, const QString& title, const QString& filter, const QString& start)
{
    return chooser(title, start, [&] { return UiServices::pick_save_file(parent, title, filter, start); });
}

QString ScriptedUi::pick_folder(QWidget* parent, const QString& title, const QString& start)
{
    return chooser(title, start, [&] { return UiServices::pick_folder(parent, title, start); });
}

std::optional<QString> ScriptedUi::ask_text(QWidget*, const QString& title, const QString& label,
                                            const QString& initial_text)
{
    prompts.append({title, label, initial_text});
    return text_answers.isEmpty() ? std::nullopt : text_answers.dequeue();
}

SystemOpen ScriptedUi::scripted_open() const
{
    if (open_succeeds)
        return {true, {}};
    return {false, QStringLiteral("no application took it")};
}

SystemOpen ScriptedUi::open_with_system(const QUrl& target)
{
    opened.append(target);
    // The target is recorded whether or not the real system open is used.
    return system_opens ? UiServices::open_with_system(target) : scripted_open();
}

SystemOpen ScriptedUi::open_address(const QUrl& address)
{
    addresses.append(address);
    return system_opens ? UiServices::open_address(address) : scripted_open();
}
