#pragma once
// A UiServices for tests: records every box and answers choosers and questions from queues, so a
// GUI test never blocks. Installed on construction, removed on destruction.
#include "ui/ui_services.h"

#include <QList>
#include <QQueue>
#include <QString>
#include <QUrl>
#include <functional>

struct ShownPrompt {
    QString title;
    QString label;
    QString initial_text;
};

struct ShownBox {
    QString kind;  // "information", "warning", "error", "question"
    QString title;
    QString text;
};

class ScriptedUi final : public UiServices {
public:
    ScriptedUi();
    ~ScriptedUi() override;

    void information(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void error(QWidget*, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override;
    std::optional<bool> ask_yes_no_cancel(QWidget*, const QString& title, const QString& text,
                                          const QString& detail) override;
    QString open_executable(QWidget*, const QString& title, const QString& start_folder) override;
    std::optional<QString> ask_text(QWidget*, const QString& title, const QString& label,
                                    const QString& initial_text) override;
    SystemOpen open_with_system(const QUrl& target) override;
    SystemOpen open_address(const QUrl& address) override;

    QList<ShownBox> boxes;
    QList<QUrl> opened;
    QList<QUrl> addresses;  // open_address
    QStringList chooser_titles;
    QStringList chooser_starts;  // the folder (for a save chooser: the path) each chooser was to start in
    QQueue<bool> yes_no_answers;   // empty: answer No
    QQueue<std::optional<bool>> yes_no_cancel_answers;  // empty: Cancel
    QQueue<QString> file_answers;  // for open_file, open_executable, save_file and choose_folder; empty: cancelled
    // The real choosers (Qt's dialogs, which a test then drives) in place of file_answers.
    bool real_choosers = false;
    // Called with each box as it is shown, after it is recorded (a test's hook into the middle of a flow).
    std::function<void(const ShownBox&)> on_box;
    QList<ShownPrompt> prompts;
    QQueue<std::optional<QString>> text_answers;  // empty: Cancel
    bool open_succeeds = true;  // the scripted outcome of an open, unless system_opens
    // Opens go, after they are recorded, to the real xdg-open on PATH (a test's stub).
    bool system_opens = false;

protected:
    QString pick_file(QWidget* parent, const QString& title, const QString& filter, const QString& start) override;
    QString pick_save_file(QWidget* parent, const QString& title, const QString& filter, const QString& start) override;
    QString pick_folder(QWidget* parent, const QString& title, const QString& start) override;

private:
    void record(const QString& kind, const QString& title, const QString& text);
    // Records the chooser, then answers from file_answers or, with real_choosers, through `real`.
    QString chooser(const QString& title, const QString& start, const std::function<QString()>& real);
    SystemOpen scripted_open() const;
};
