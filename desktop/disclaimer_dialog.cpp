/*
 * Shows the product's usage disclaimer in a modal dialog: the fixed paragraphs are joined into
 * plain text, placed in a read-only text area, and the heading paragraphs are made bold
 * afterwards. An optional "Don't show this disclaimer again" checkbox is read when Accept is
 * pressed, and Accept or Decline reports (accepted, checkbox state) to the caller's callback
 * before closing the dialog. show_disclaimer runs the dialog modally and returns whether Accept
 * completed.
 */
#include "desktop/disclaimer_dialog.h"

#include <QCheckBox>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>
#include <iostream>

namespace {
// These must match heading entries in kParagraphs exactly, because headings are found by comparing
// whole paragraph text; a heading missing here stays in normal weight.
const char* const kHeadings[] = {"LEGAL DISCLAIMER", "TERMS OF USE", "ACKNOWLEDGMENT"};

// Each entry becomes one paragraph; headings are separate entries, so each one becomes a text
// block by itself.
const char* const kParagraphs[] = {
    "LEGAL DISCLAIMER",
    "Quillbox is provided \"as is\", without warranty of any kind, express or implied. You bear the entire "
    "risk as to the quality and performance of the software. In no event shall its developers or rights "
    "holders be liable for any damages arising from the use of the software or from the inability to use it.",
    "TERMS OF USE",
    "1. PURPOSE: The software is a tool for organizing your own documents. It does not give legal, financial "
    "or tax advice, and it does not replace the original documents or any record you are required to keep.",
    "2. ACCURACY: Text recognition and the values filled in from it (dates, amounts, names, numbers) can be "
    "wrong or incomplete. Check every value before you rely on it.",
    "3. DATA PRIVACY: Your document information is stored locally on your computer. The developers do not "
    "collect or transmit your personal data or documents. You are responsible for securing your computer "
    "and the data on it.",
    "4. DOCUMENT SECURITY: The software helps you organize documents but is not designed as secure storage "
    "for highly sensitive information. Take appropriate security measures for sensitive documents.",
    "5. THIRD-PARTY SERVICES: Using the software with outside services, for example e-mail services for "
    "document import, is at your own risk and subject to the terms and privacy policies of those services.",
    "6. UPDATES AND SUPPORT: The software may check for updates from time to time. Support is given on a "
    "best-effort basis and may end at any time.",
    "ACKNOWLEDGMENT",
    "By using the software you acknowledge that you have read and understood this disclaimer and agree to "
    "be bound by its terms.",
};

bool is_heading(const QString& line)
{
    for (const char* heading : kHeadings)
        if (line == QLatin1String(heading))
            return true;
    return false;
}

// Rounds half down, for example 601 gives 300.
int floor_half(int value)
{
    return static_cast<int>(std::floor(value / 2.0));
}
}  // namespace

// Paragraphs are separated by a blank line, with one newline before and after the whole text:
// paragraphs "A" and "B" give "\nA\n\nB\n".
QString disclaimer_text()
{
    QString text = QStringLiteral("\n");
    bool first = true;
    for (const char* paragraph : kParagraphs) {
        if (!first)
            text += QStringLiteral("\n\n");
        text += QString::fromUtf8(paragraph);
        first = false;
    }
    return text + QStringLiteral("\n");
}

// The parent is kept only to pick the screen used for centring.
DisclaimerDialog::DisclaimerDialog(QWidget* parent, bool show_checkbox, DisclaimerCallback on_close)
    : QDialog(parent), parent_window(parent), callback(std::move(on_close))
{
    setWindowTitle(QStringLiteral("Usage Disclaimer"));
    setWindowModality(Qt::ApplicationModal);
    resize(600, 500);
    setMinimumSize(600, 500);
    setup_ui(show_checkbox);
    center_window();
}

void DisclaimerDialog::center_window()
{
    // Centred on the screen, not on the parent.
    if (layout())
        layout()->activate();
    // The parent's screen is used when there is a parent, otherwise the primary screen.
    QScreen* screen = parent_window ? parent_window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // On a 1920x1080 screen at the origin, a 600x500 dialog moves to (960-300, 540-250) = (660,
    // 290).
    const QRect area = screen->geometry();
    move(area.x() + floor_half(area.width()) - floor_half(width()),
         area.y() + floor_half(area.height()) - floor_half(height()));
}

void DisclaimerDialog::setup_ui(bool show_checkbox)
{
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(10, 10, 10, 10);
    frame->setSpacing(0);

    auto* heading = new QLabel(QStringLiteral("Quillbox Usage Disclaimer"), this);
    heading->setFont(QFont(QStringLiteral("Helvetica"), 12, QFont::Bold));
    frame->addWidget(heading);
    frame->addSpacing(10);

    text_area = new QTextEdit(this);
    text_area->setLineWrapMode(QTextEdit::WidgetWidth);
    text_area->setWordWrapMode(QTextOption::WordWrap);
    text_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _insert_disclaimer_text(text_area);
    text_area->setReadOnly(true);
    frame->addSpacing(10);
    frame->addWidget(text_area, 1);
    frame->addSpacing(10);

    // Without the checkbox the pointer stays null, and show_again_var then reports false.
    if (show_checkbox) {
        frame->addSpacing(10);
        checkbox = new QCheckBox(QStringLiteral("Don't show this disclaimer again"), this);
        frame->addWidget(checkbox, 0, Qt::AlignLeft);
        frame->addSpacing(5);
    }

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 10, 0, 0);
    buttons->addStretch(1);
    auto* decline_button = new QPushButton(QStringLiteral("Decline"), this);
    auto* accept_button = new QPushButton(QStringLiteral("Accept"), this);
    // Neither button takes the default role from focus, so pressing Enter does not click Accept or
    // Decline.
    decline_button->setAutoDefault(false);
    accept_button->setAutoDefault(false);
    buttons->addWidget(decline_button);
    buttons->addSpacing(10);
    buttons->addWidget(accept_button);
    buttons->addSpacing(5);
    connect(accept_button, &QPushButton::clicked, this, &DisclaimerDialog::accept);
    connect(decline_button, &QPushButton::clicked, this, &DisclaimerDialog::decline);
    frame->addLayout(buttons);
}

void DisclaimerDialog::_insert_disclaimer_text(QTextEdit* area)
{
    area->setPlainText(disclaimer_text());
    QTextCharFormat heading_format;
    heading_format.setFontWeight(QFont::Bold);
    // Each text block is one line of the plain text, so a heading entry is matched as a whole
    // block.
    for (QTextBlock block = area->document()->begin(); block.isValid(); block = block.next()) {
        if (!is_heading(block.text()))
            continue;
        QTextCursor cursor(block);
        // BlockUnderCursor also takes in the separator before the block; merging sets only the
        // weight and leaves the rest of the format as it is.
        cursor.select(QTextCursor::BlockUnderCursor);
        cursor.mergeCharFormat(heading_format);
    }
}

// True only when the checkbox exists and is ticked.
bool DisclaimerDialog::show_again_var() const
{
    return checkbox && checkbox->isChecked();
}

void DisclaimerDialog::accept()
{
    // The flag is set before the callback runs, so it stays true even when the callback throws and
    // the dialog stays open.
    accepted = true;
    if (callback) {
        try {
            callback(true, show_again_var());
        } catch (const std::exception& e) {
            // The window stays open: Accept writes again, Decline still ends.
            std::cerr << "Exception in disclaimer callback: " << e.what() << std::endl;
            // Returning before done() keeps the window open, so the user can accept again.
            return;
        }
    }
    done(QDialog::Accepted);
}

void DisclaimerDialog::decline()
{
    // The checkbox is ignored on Decline: the callback always gets (false, false), and it is not
    // wrapped in a try block.
    if (callback)
        callback(false, false);
    done(QDialog::Rejected);
}

// The dialog is built on the stack and exec blocks until it is closed; the returned flag is true
// only if Accept was pressed.
bool show_disclaimer(QWidget* parent, bool show_checkbox, DisclaimerCallback callback)
{
    DisclaimerDialog dialog(parent, show_checkbox, std::move(callback));
    dialog.exec();
    return dialog.accepted;
}
