// Windows of fixed size under the program's theme, with the fonts this machine has: every text they
// show fits them. Their pictures land in build/screenshots/ for a person to look at; under Xvfb (the
// ctest entry pdf_viewer_screenshots_xvfb) they come from the X screen itself, offscreen from the widget.
#include "account_ui/account_commands.h"
#include "desktop/capture/document_scanner.h"
#include "desktop/capture/mobile_upload.h"
#include "tests/desktop/main_window_fixture.h"
#include "tests/support/screenshot.h"
#include "ui/ui_services.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <iostream>

namespace {

class ThemedScreenshot : public MainWindowTest {
protected:
    void save(QWidget* window, const std::string& name)
    {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        const QImage shot = screenshot_when_drawn(window);
        ASSERT_FALSE(shot.isNull());
        EXPECT_EQ(shot.size(), window->size()) << name;
        const auto folder = std::filesystem::path(QUILLBOX_PROGRAM_DIR) / "screenshots";
        std::filesystem::create_directories(folder);
        const auto file =
            folder / ("themed_" + name + "_" + QGuiApplication::platformName().toStdString() + ".png");
        EXPECT_TRUE(shot.save(QString::fromStdString(file.string())));
        std::cout << "screenshot: " << file.string() << std::endl;
    }

    // Every label, button and field lies wholly inside the window, and each text fits its widget: a
    // label's on one line within its width or wrapped within its height, a button's within the button.
    static void expect_texts_fit(QWidget* window, const std::string& name)
    {
        for (QWidget* child : window->findChildren<QWidget*>()) {
            if (!child->isVisible())
                continue;
            auto* label = qobject_cast<QLabel*>(child);
            auto* button = qobject_cast<QAbstractButton*>(child);
            if (!label && !button && !qobject_cast<QLineEdit*>(child))
                continue;
            const QString text = label ? label->text() : button ? button->text() : QString();
            const std::string what = name + " \"" + text.toStdString() + "\" (" + child->metaObject()->className() + ")";
            const QRect where(child->mapTo(window, QPoint(0, 0)), child->size());
            EXPECT_TRUE(window->rect().contains(where)) << what << " lies outside the window";
            if (label && !text.isEmpty()) {
                const QRect room = label->contentsRect();
                const QFontMetrics metrics = label->fontMetrics();
                const QRect needed = metrics.boundingRect(
                    room.x(), room.y(), room.width(), 100000,
                    int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0), text);
                EXPECT_LE(needed.width(), room.width()) << what << " is cut at the side";
                const int lines = qRound(double(needed.height()) / metrics.lineSpacing());
                EXPECT_LE(lines * metrics.height(), room.height()) << what << " is cut below (" << lines << " lines)";
            }
            if (button && !text.isEmpty()) {
                EXPECT_GE(button->width(), button->sizeHint().width()) << what;
            }
        }
    }
};

TEST_F(ThemedScreenshot, MobileUploadEnterEmailAndLoginHoldTheirTexts)
{
    QuillboxApp& app = window();
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));

    app.scan_tab->mobile_upload_document();
    QPointer<MobileUploadDialog> upload = find_top_level<MobileUploadDialog>();
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->width(), 400);
    EXPECT_EQ(upload->minimumSize(), upload->maximumSize()) << "not resizable";
    save(upload, "mobile_upload");
    expect_texts_fit(upload, "Mobile Upload");
    // The longest line the status shows: a received file's name.
    upload->_update_status(QStringLiteral("/x/mobile_upload_20250314_102201_3f9a01bc.jpeg"));
    QTest::qWait(50);  // the layout's passes
    save(upload, "mobile_upload_received");
    expect_texts_fit(upload, "Mobile Upload, received");
    upload->on_closing();
    ASSERT_TRUE(QTest::qWaitFor([&] { return upload.isNull(); }, 3000));

    bool prompt_checked = false;
    std::function<void()> answer_prompt = [&] {
        auto* prompt = find_top_level<EmailPromptWindow>();
        if (!prompt) {
            QTimer::singleShot(10, &app, answer_prompt);
            return;
        }
        save(prompt, "enter_email");
        expect_texts_fit(prompt, "Enter Email");
        prompt_checked = true;
        prompt->cancel_button->click();
    };
    QTimer::singleShot(0, &app, answer_prompt);
    EXPECT_FALSE(app.prompt_for_email());
    EXPECT_TRUE(prompt_checked);

    app.show_login();
    auto* login = find_top_level<LoginWindow>();
    ASSERT_NE(login, nullptr);
    QTest::keyClicks(login->email_field, "ada@example.org");
    QTest::keyClicks(login->password_field, "secret");
    EXPECT_EQ(login->password_field->displayText(), "******");
    save(login, "login");
    expect_texts_fit(login, "Login");
    login->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The single-file import's name prompt is wide enough for a title bar to show "Document Name" whole
// beside its icon and buttons.
TEST_F(ThemedScreenshot, NamePromptIsWideEnoughForItsTitle)
{
    window();
    int width = 0;
    QString title;
    QTimer::singleShot(0, [&] {
        auto* prompt = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(prompt, nullptr);
        width = prompt->width();
        title = prompt->windowTitle();
        prompt->reject();
    });
    UiServices real;
    EXPECT_FALSE(real.ask_text(&window(), QStringLiteral("Document Name"), QStringLiteral("Enter document name:"),
                               QStringLiteral("Photo.JPG")));
    EXPECT_EQ(title, "Document Name");
    QFont bold = QApplication::font();
    bold.setBold(true);
    // Room for the title and for an icon and three buttons of the bar at their smallest.
    EXPECT_GE(width, QFontMetrics(bold).horizontalAdvance(title) + 4 * 24) << "the title would be cut";
}

}  // namespace
