// Pictures of the viewer for a person to look at, in build/screenshots/. Under Xvfb (the ctest entry
// pdf_viewer_screenshots_xvfb) they come from the X screen itself; offscreen from the widget.
#include "desktop/pdf/pdf_viewer.h"
#include "tests/desktop/pdf_test_files.h"
#include "tests/support/screenshot.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <iostream>

// Opens the three-page test file in a 1000x700 window, shows the second page and, for the dark and
// then the light scheme, grabs the drawn window. Each grab is checked in two places: a toolbar
// pixel against that scheme's colour, and a point on the page canvas for near-white paper. The
// picture is then saved under the program folder's screenshots directory. The run also expects no
// message box.
TEST(PdfViewerScreenshot, ThreePagesInBothSchemes)
{
    ScriptedUi boxes;
    TempFolder dir;
    write_test_pdf(dir / "three.pdf", three_page_sizes());
    QWidget window;
    window.setWindowTitle(QStringLiteral("PDF Viewer - three.pdf"));
    window.resize(1000, 700);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* viewer = new PDFViewer(&window, QString::fromStdString((dir / "three.pdf").string()));
    layout->addWidget(viewer);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Page indices are zero-based, so this shows page 2, the A5 page.
    viewer->select_page(1);

    const auto folder = std::filesystem::path(QUILLBOX_PROGRAM_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    const QString platform = QGuiApplication::platformName();
    for (const QString& scheme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        // It toggles only when the scheme differs, so each pass ends up in the named scheme
        // whatever the viewer started in.
        if (viewer->theme != scheme)
            viewer->toggle_theme();
        const QImage shot = screenshot_when_drawn(&window);
        ASSERT_FALSE(shot.isNull());
        EXPECT_EQ(shot.size(), QSize(1000, 700));
        // The point is three pixels in from the window's right edge and one below the toolbar's
        // top.
        const QPoint toolbar_corner(window.width() - 3, viewer->toolbar->y() + 1);
        EXPECT_EQ(shot.pixelColor(toolbar_corner), QColor(scheme == QLatin1String("dark") ? "#1e1e1e" : "#eeeeee"))
            << scheme.toStdString();
        // The page canvas shows the rendered page: white paper right of the strip.
        const QPoint on_page = viewer->canvas->mapTo(&window, QPoint(300, 300));
        EXPECT_GT(qGray(shot.pixel(on_page)), 200);
        // The Qt platform name goes into the file name, so the Xvfb and offscreen runs write
        // separate pictures.
        const auto file = folder / ("pdf_viewer_" + scheme.toStdString() + "_" + platform.toStdString() + ".png");
        EXPECT_TRUE(shot.save(QString::fromStdString(file.string())));
        std::cout << "screenshot: " << file.string() << std::endl;
    }
    EXPECT_TRUE(boxes.boxes.isEmpty());
}
