// The main window on a real X server, with the program's theme, driven by clicks and keys that go
// through the X server (XTEST) as a user's do: faults that only show through real input. Run by the
// ctest entry desktop_real_input_xvfb; elsewhere the cases are skipped.
#include "desktop/capture/document_scanner.h"
#include "desktop/capture/mobile_upload.h"
#include "tests/desktop/main_window_fixture.h"
#include "tests/support/x11_input.h"

#include <QGuiApplication>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

namespace {

enum class CloseWay { CloseButton, EscapeKey, CloseBox };

struct CloseCase {
    const char* name;
    CloseWay way;
};
void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class RealInput : public MainWindowTest, public ::testing::WithParamInterface<CloseCase> {
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs a real X server (the ctest entry desktop_real_input_xvfb)";
        ASSERT_TRUE(x11.ready()) << "the X server has no XTEST extension";
    }

    static QPoint centre_of(const QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

    X11Input x11;
};

// Closing the Mobile Upload dialog, whichever way, leaves no modal window behind: the main window takes
// input again, so a real click on its File menu opens the menu.
TEST_P(RealInput, TheWindowTakesInputAgainAfterMobileUploadCloses)
{
    QuillboxApp& app = window();
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    app.notebook->setCurrentIndex(0);

    x11.click(centre_of(app.scan_tab->mobile_button));
    QPointer<MobileUploadDialog> dialog;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = find_top_level<MobileUploadDialog>()) != nullptr; }, 10000))
        << "the click on Mobile Upload opened no dialog";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(QApplication::activeModalWidget(), dialog.data());

    switch (GetParam().way) {
    case CloseWay::CloseButton: {
        QPushButton* close = nullptr;
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == "Close")
                close = button;
        ASSERT_NE(close, nullptr);
        x11.click(centre_of(close));
        break;
    }
    case CloseWay::EscapeKey:
        // A window manager gives the new dialog the keyboard; this X server has none.
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        x11.key("Escape");
        break;
    case CloseWay::CloseBox:
        ASSERT_TRUE(x11.close_window(dialog->winId()));
        break;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000)) << "the dialog did not close";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    QMenuBar* bar = app.menuBar();
    x11.click(bar->mapToGlobal(bar->actionGeometry(app.file_menu->menuAction()).center()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.file_menu->isVisible(); }, 5000))
        << "a click on File opened no menu: the window takes no input";
    app.file_menu->hide();
}

INSTANTIATE_TEST_SUITE_P(Ways, RealInput,
                         ::testing::Values(CloseCase{"CloseButton", CloseWay::CloseButton},
                                           CloseCase{"EscapeKey", CloseWay::EscapeKey},
                                           CloseCase{"CloseBox", CloseWay::CloseBox}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
