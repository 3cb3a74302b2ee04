#pragma once
// The usage disclaimer: a modal window with the legal notice, Accept and Decline, and at start-up the
// check box "Don't show this disclaimer again". The callback hears the outcome once, before the window
// goes; when it throws on Accept (a failed settings write) the window stays open and Accept can be
// pressed again.
#include <QDialog>
#include <functional>

class QCheckBox;
class QTextEdit;

using DisclaimerCallback = std::function<void(bool accepted, bool dont_show_again)>;

// The whole notice: paragraphs of one line each, separated by one empty line, starting with an empty
// line and ending with a line break.
QString disclaimer_text();

class DisclaimerDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DisclaimerDialog)

public:
    explicit DisclaimerDialog(QWidget* parent, bool show_checkbox = true, DisclaimerCallback callback = {});

    void center_window();
    void accept() override;  // the Accept button
    void decline();          // the Decline button, the close box and Escape
    void reject() override { decline(); }

    QWidget* parent_window = nullptr;  // the window the dialog belongs to
    DisclaimerCallback callback;
    bool accepted = false;
    QCheckBox* checkbox = nullptr;  // only when the box is shown
    QTextEdit* text_area = nullptr;

    bool show_again_var() const;

private:
    void setup_ui(bool show_checkbox);
    void _insert_disclaimer_text(QTextEdit* area);
};

// Shows the dialog over `parent`, waits until it is closed and tells whether Accept was pressed.
bool show_disclaimer(QWidget* parent, bool show_checkbox = true, DisclaimerCallback callback = {});
