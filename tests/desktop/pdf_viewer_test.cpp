/*
 * Drives the PDF viewer through its buttons, thumbnails and public methods on files written at
 * test time. Each case starts from a fixture that writes the three-page Letter/A5/landscape file
 * into a fresh temporary folder. A scripted UI records message boxes and opened files and feeds
 * answers to questions. The cases check page size and rotation, paging limits, zoom bounds, theme
 * colours, icon loading, the empty and damaged files, pixel caps on huge pages, cache and
 * lazy-thumbnail behaviour on long files, and printing by handing a file to the system
 * application.
 */
#include "desktop/engine/capture/imaging.h"
#include "desktop/engine/pdf/mupdf_document.h"
#include "desktop/pdf/pdf_viewer.h"
#include "store/paths.h"
#include "tests/desktop/pdf_test_files.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Renders the whole widget into an image and reads one pixel, in the widget's own coordinates.
QColor pixel(QWidget* widget, QPoint at) { return widget->grab().toImage().pixelColor(at); }

// The thumbnail picture is the descendant label carrying the dynamic property "thumbnail_canvas".
// It returns null when the entry has none.
QLabel* picture_of(QFrame* entry)
{
    for (QLabel* label : entry->findChildren<QLabel*>()) {
        if (label->property("thumbnail_canvas").toBool())
            return label;
    }
    return nullptr;
}

class PdfViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every case gets its own copy of three.pdf, written into this fixture's temporary folder.
        write_test_pdf(m_dir / "three.pdf", three_page_sizes());
        m_host.resize(1000, 700);
    }

    // The viewer is built as a child of the host. The optional callback is passed straight to the
    // viewer, and the tests read it as the page-selection notification.
    std::unique_ptr<PDFViewer> open(const std::filesystem::path& file, std::function<void(int)> callback = {})
    {
        auto viewer = std::make_unique<PDFViewer>(&m_host, qpath(file), std::move(callback));
        viewer->resize(1000, 700);
        // The thumbnails come from the event loop, once the first page has been painted.
        m_host.show();
        viewer->show();
        // Five event rounds give the deferred thumbnail work time to build the strip.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        return viewer;
    }

    TempFolder m_dir;
    ScriptedUi m_ui;
    QWidget m_host;
};

TEST_F(PdfViewerTest, DrawsPagesAtTwiceTheirSizeWhenShownAndShowsTheFirst)
{
    auto viewer = open(m_dir / "three.pdf");
    ASSERT_EQ(viewer->page_count, 3);
    // Only the page on show is drawn at the start.
    EXPECT_EQ(viewer->cached_pages(), 1u);
    for (int i = 0; i < 3; ++i) {
        const QSizeF points = three_page_sizes()[size_t(i)];
        // Pages are drawn at two pixels per point. For example, Letter 612x792 becomes 1224x1584,
        // A5 420x595 becomes 840x1190, and landscape 792x612 becomes 1584x1224.
        EXPECT_EQ(viewer->drawn_page(i).size(), QSize(int(points.width() * 2), int(points.height() * 2))) << i;
        EXPECT_EQ(viewer->drawn_page(i).format(), QImage::Format_RGB32);
    }
    EXPECT_EQ(viewer->page_label->text(), "Page 1 of 3");
    // At zoom 1.0 the page on show is exactly the drawn page, 1224x1584 for the Letter first page.
    EXPECT_EQ(viewer->page_image->pixmap().size(), QSize(1224, 1584));
    ASSERT_EQ(viewer->thumbnail_entries.size(), 3u);
    for (QFrame* entry : viewer->thumbnail_entries)
        EXPECT_EQ(picture_of(entry)->pixmap().size(), QSize(80, 100));
    EXPECT_EQ(viewer->thumbnail_entries[0]->frameShadow(), QFrame::Raised);
    EXPECT_EQ(viewer->thumbnail_entries[1]->frameShadow(), QFrame::Plain);
    // The point (3, 50) lies on the entry's own background, left of its picture. There the
    // selected entry shows #4e4e4e and the others #2e2e2e.
    EXPECT_EQ(pixel(viewer->thumbnail_entries[0], {3, 50}), QColor("#4e4e4e"));
    EXPECT_EQ(pixel(viewer->thumbnail_entries[1], {3, 50}), QColor("#2e2e2e"));
    EXPECT_TRUE(m_ui.boxes.isEmpty());
}

TEST_F(PdfViewerTest, PagesByButtonsAndThumbnailsWithoutWrapping)
{
    std::vector<int> selected;
    auto viewer = open(m_dir / "three.pdf", [&](int index) { selected.push_back(index); });
    const std::vector<QFrame*> entries = viewer->thumbnail_entries;
    // On the first page "prev" neither moves nor fires the callback, so the callback reports only
    // real changes.
    viewer->buttons.at("prev")->click();
    EXPECT_EQ(viewer->current_page, 0);
    EXPECT_TRUE(selected.empty());

    QTest::mouseClick(picture_of(viewer->thumbnail_entries[2]), Qt::LeftButton);
    EXPECT_EQ(viewer->current_page, 2);
    EXPECT_EQ(viewer->page_label->text(), "Page 3 of 3");
    EXPECT_EQ(viewer->page_image->pixmap().size(), QSize(1584, 1224));
    EXPECT_EQ(viewer->thumbnail_entries[2]->frameShadow(), QFrame::Raised);
    EXPECT_EQ(viewer->thumbnail_entries[0]->frameShadow(), QFrame::Plain);
    EXPECT_EQ(pixel(viewer->thumbnail_entries[2], {3, 50}), QColor("#4e4e4e"));
    EXPECT_EQ(pixel(viewer->thumbnail_entries[0], {3, 50}), QColor("#2e2e2e"));
    // A selection restyles the entries in place; the strip is not built anew.
    EXPECT_EQ(viewer->thumbnail_entries, entries);

    viewer->buttons.at("next")->click();
    viewer->buttons.at("prev")->click();
    EXPECT_EQ(viewer->page_label->text(), "Page 2 of 3");
    // The trace is as follows. The thumbnail click goes to page 2 and reports 2. "next" on the
    // last page neither moves nor reports. "prev" then goes to page 1 and reports 1.
    EXPECT_EQ(selected, (std::vector<int>{2, 1}));
    // Index 3 is past the last page and -1 is before the first, so both calls leave page 1 on
    // show.
    viewer->select_page(3);
    viewer->select_page(-1);
    EXPECT_EQ(viewer->current_page, 1);
}

TEST_F(PdfViewerTest, ZoomScalesTheDrawnPageWithinBounds)
{
    auto viewer = open(m_dir / "three.pdf");
    viewer->buttons.at("zoom_in")->click();
    // One step scales by 1.2, truncated: 1224*1.2 = 1468.8 gives 1468, and 1584*1.2 = 1900.8 gives
    // 1900.
    EXPECT_EQ(viewer->page_image->pixmap().size(), QSize(int(1224 * 1.2), int(1584 * 1.2)));
    viewer->buttons.at("zoom_out")->click();
    EXPECT_EQ(viewer->zoom_level, 1.0);
    EXPECT_EQ(viewer->page_image->pixmap().size(), QSize(1224, 1584));

    // The loop zooms in until zoom_level stops changing, which means the upper bound has been
    // reached. The extra call after it checks that zooming past the bound changes nothing.
    for (double before = 0; before != viewer->zoom_level;) {
        before = viewer->zoom_level;
        viewer->zoom_in();
    }
    viewer->zoom_in();
    const QSize largest = viewer->page_image->pixmap().size();
    // The largest view must stay within kMaxDisplayPixels but come within a factor of two of it.
    EXPECT_LE(qint64(largest.width()) * largest.height(), PDFViewer::kMaxDisplayPixels);
    EXPECT_GT(qint64(largest.width()) * largest.height(), PDFViewer::kMaxDisplayPixels / 2);

    // The same is done downwards: the smallest view still has at least one pixel each way and
    // stays under 4 pixels wide.
    for (double before = 0; before != viewer->zoom_level;) {
        before = viewer->zoom_level;
        viewer->zoom_out();
    }
    viewer->zoom_out();
    const QSize smallest = viewer->page_image->pixmap().size();
    EXPECT_GE(smallest.width(), 1);
    EXPECT_GE(smallest.height(), 1);
    EXPECT_LT(smallest.width(), 4);
    EXPECT_TRUE(m_ui.boxes.isEmpty());
}

TEST_F(PdfViewerTest, RotateTurnsCounterClockwiseAndFourTurnsRestore)
{
    auto viewer = open(m_dir / "three.pdf");
    const QImage original = viewer->drawn_page(0);
    viewer->buttons.at("rotate")->click();
    const QImage turned = viewer->drawn_page(0);
    // A quarter turn swaps the drawn size, from 1224x1584 to 1584x1224.
    ASSERT_EQ(turned.size(), QSize(1584, 1224));
    // The black square of the page's top-left corner ends at the bottom-left after a left turn.
    EXPECT_LT(qGray(turned.pixel(20, turned.height() - 20)), 40);
    EXPECT_GT(qGray(turned.pixel(turned.width() - 20, turned.height() - 20)), 200);
    EXPECT_EQ(viewer->page_image->pixmap().size(), QSize(1584, 1224));
    // The thumbnail stays 80x100 rather than swapping to 100x80.
    EXPECT_EQ(picture_of(viewer->thumbnail_entries[0])->pixmap().size(), QSize(80, 100));
    // Rotation applies to one page only: page 2 still draws at its unturned 840x1190.
    EXPECT_EQ(viewer->drawn_page(1).size(), QSize(840, 1190));

    // Three more quarter turns make a full turn, which must give back the same pixels.
    for (int i = 0; i < 3; ++i)
        viewer->rotate_image(90);
    EXPECT_EQ(viewer->drawn_page(0), original);

    // At 45 degrees the bounding box of the turned page is larger than the page both ways.
    viewer->rotate_image(45);
    EXPECT_GT(viewer->drawn_page(0).width(), original.width());
    EXPECT_GT(viewer->drawn_page(0).height(), original.height());
}

// The strip's pictures are drawn by MuPDF at thumbnail size, not squeezed from the page images; they
// must still show the whole page stretched to 80x100, and follow the page image once it is turned.
TEST_F(PdfViewerTest, ThumbnailsShowTheWholePageAndFollowRotation)
{
    auto viewer = open(m_dir / "three.pdf");
    const auto thumb = [&](int page) { return picture_of(viewer->thumbnail_entries[size_t(page)])->pixmap().toImage(); };
    // The largest difference of mean grey over 10x10 blocks: small where both show the same page at
    // the same place, large where a mark is missing or moved.
    const auto block_difference = [](const QImage& a, const QImage& b) {
        // For each 10x10 block it sums the grey differences and divides by 100, then keeps the
        // largest absolute mean. A block black in one image and white in the other scores 255.
        // Edge blocks are still divided by 100, and b must be at least as large as a.
        double worst = 0;
        for (int by = 0; by < a.height(); by += 10)
            for (int bx = 0; bx < a.width(); bx += 10) {
                double sum = 0;
                for (int y = by; y < std::min(by + 10, a.height()); ++y)
                    for (int x = bx; x < std::min(bx + 10, a.width()); ++x)
                        sum += qGray(a.pixel(x, y)) - qGray(b.pixel(x, y));
                worst = std::max(worst, std::abs(sum) / 100);
            }
        return worst;
    };
    for (int page = 0; page < 3; ++page) {
        const QImage shown = thumb(page);
        ASSERT_EQ(shown.size(), QSize(80, 100)) << page;
        // The black corner square stays in the top-left corner, the far corner stays white.
        EXPECT_LT(qGray(shown.pixel(2, 2)), 60) << page;
        EXPECT_GT(qGray(shown.pixel(77, 97)), 200) << page;
        const QImage squeezed = imaging::resize_lanczos(viewer->drawn_page(page), 80, 100);
        // The comparison image is the drawn page squeezed to the same 80x100. The limit of 20
        // allows for the two drawings differing slightly in their grey levels.
        EXPECT_LT(block_difference(shown, squeezed), 20.0) << page;
    }

    viewer->buttons.at("rotate")->click();
    const QImage turned = thumb(0);
    ASSERT_EQ(turned.size(), QSize(80, 100));
    // After the left turn the square moves to the bottom-left, as in the page image, and the
    // top-left turns white.
    EXPECT_LT(qGray(turned.pixel(2, 97)), 60);
    EXPECT_GT(qGray(turned.pixel(2, 2)), 200);
    EXPECT_LT(block_difference(turned, imaging::resize_lanczos(viewer->drawn_page(0), 80, 100)), 1.0);
}

TEST_F(PdfViewerTest, ThemeSwitchRecoloursToolbarButKeepsEntriesDark)
{
    auto viewer = open(m_dir / "three.pdf");
    QWidget* toolbar = viewer->toolbar;
    QPushButton* print = viewer->buttons.at("print");
    EXPECT_EQ(print->text(), "Print");
    EXPECT_EQ(viewer->buttons.at("prev")->text(), QString::fromUtf8("\u25C0"));
    // The viewer starts in the dark scheme: the toolbar and the Print button both show #1e1e1e.
    EXPECT_EQ(pixel(toolbar, {toolbar->width() - 3, 1}), QColor("#1e1e1e"));
    EXPECT_EQ(pixel(print, {1, 1}), QColor("#1e1e1e"));

    viewer->buttons.at("theme")->click();
    EXPECT_EQ(viewer->theme, "light");
    EXPECT_EQ(pixel(toolbar, {toolbar->width() - 3, 1}), QColor("#eeeeee"));
    EXPECT_EQ(pixel(print, {1, 1}), QColor("#eeeeee"));
    EXPECT_EQ(pixel(viewer->page_label, {0, 0}), QColor("#eeeeee"));
    EXPECT_EQ(viewer->page_label->palette().color(QPalette::WindowText), QColor("#000000"));
    // The thumbnail entries keep their dark colours in the light scheme, selected and unselected
    // alike.
    EXPECT_EQ(pixel(viewer->thumbnail_entries[0], {3, 50}), QColor("#4e4e4e"));
    EXPECT_EQ(pixel(viewer->thumbnail_entries[1], {3, 50}), QColor("#2e2e2e"));
    // In the light scheme the thumbnail column's background near its bottom-left corner is white.
    EXPECT_EQ(pixel(viewer->thumbnail_column, {1, viewer->thumbnail_column->height() - 2}), QColor("#ffffff"));

    viewer->toggle_theme();
    EXPECT_EQ(pixel(toolbar, {toolbar->width() - 3, 1}), QColor("#1e1e1e"));
    EXPECT_EQ(viewer->page_label->palette().color(QPalette::WindowText), QColor("#ffffff"));
}

TEST_F(PdfViewerTest, IconsFromTheAssetsFolderReplaceTheTexts)
{
    // The viewer looks for its icons relative to the working directory, so the test switches into
    // the temporary folder that holds "assets".
    ScopedWorkingDirectory cwd(m_dir.path());
    QDir().mkpath("assets");
    QImage icon(48, 48, QImage::Format_RGB32);
    icon.fill(Qt::red);
    ASSERT_TRUE(icon.save("assets/next.png"));
    // A prev.png that is not an image must leave the text arrow in place.
    write_text_file(m_dir / "assets" / "prev.png", "not an image");
    PDFViewer viewer(&m_host);
    ASSERT_TRUE(viewer.icons.at("next"));
    // The 48x48 picture is loaded as a 24x24 icon, and the button then shows no text.
    EXPECT_EQ(viewer.icons.at("next")->size(), QSize(24, 24));
    EXPECT_TRUE(viewer.buttons.at("next")->text().isEmpty());
    EXPECT_FALSE(viewer.icons.at("prev"));
    EXPECT_EQ(viewer.buttons.at("prev")->text(), QString::fromUtf8("\u25C0"));
    // Built without a file, the viewer shows zero pages.
    EXPECT_EQ(viewer.page_label->text(), "Page 0 of 0");
}

TEST_F(PdfViewerTest, PagelessFileShowsNothingAndCommandsDoNothing)
{
    write_pageless_pdf(m_dir / "empty.pdf");
    auto viewer = open(m_dir / "empty.pdf");
    // An empty page tree is not an error, so no message box appears.
    EXPECT_TRUE(m_ui.boxes.isEmpty());
    EXPECT_EQ(viewer->page_count, 0);
    EXPECT_EQ(viewer->page_label->text(), "Page 0 of 0");
    EXPECT_TRUE(viewer->thumbnail_entries.empty());
    viewer->zoom_in();
    viewer->rotate_image(90);
    viewer->next_page();
    viewer->prev_page();
    // With no pages, zoom, rotate and paging leave the page image empty.
    EXPECT_TRUE(viewer->page_image->pixmap().isNull());
    EXPECT_EQ(viewer->page_label->text(), "Page 0 of 0");
}

TEST_F(PdfViewerTest, DamagedTruncatedAndLockedFilesTakeTheLoadingErrorPath)
{
    write_garbage_file(m_dir / "broken.pdf");
    auto viewer = open(m_dir / "three.pdf");
    // Moving to page 3 first shows that a failed load resets current_page to 0.
    viewer->select_page(2);
    EXPECT_FALSE(viewer->load_pdf(qpath(m_dir / "broken.pdf")));
    ASSERT_EQ(m_ui.boxes.size(), 1);
    EXPECT_EQ(m_ui.boxes[0].title, "PDF Loading Error");
    EXPECT_TRUE(m_ui.boxes[0].text.startsWith("Error loading PDF: ")) << m_ui.boxes[0].text.toStdString();
    // Nothing of the previous file is left on show.
    EXPECT_EQ(viewer->page_count, 0);
    EXPECT_EQ(viewer->current_page, 0);
    EXPECT_EQ(viewer->page_label->text(), "Page 0 of 0");
    EXPECT_TRUE(viewer->thumbnail_entries.empty());
    viewer->zoom_in();
    viewer->rotate_image(90);

    // A good file loads again after the failure.
    EXPECT_TRUE(viewer->load_pdf(qpath(m_dir / "three.pdf")));
    EXPECT_EQ(viewer->page_label->text(), "Page 1 of 3");

    // A cut-short file and a password-protected one say so instead of showing an empty viewer.
    write_truncated_pdf(m_dir / "three.pdf", m_dir / "cut.pdf");
    // This needs the mutool program on the path; when it cannot run, the test stops here.
    ASSERT_TRUE(write_password_pdf(m_dir / "three.pdf", m_dir / "locked.pdf"));
    for (const char* name : {"cut.pdf", "locked.pdf"}) {
        m_ui.boxes.clear();
        EXPECT_FALSE(viewer->load_pdf(qpath(m_dir / name))) << name;
        ASSERT_EQ(m_ui.boxes.size(), 1) << name;
        EXPECT_EQ(m_ui.boxes[0].title, "PDF Loading Error");
        EXPECT_EQ(viewer->page_count, 0);
    }
    // The boxes are cleared on each pass, so only the locked file's message remains to check.
    EXPECT_EQ(m_ui.boxes[0].text, "Error loading PDF: the document is password-protected");
}

TEST_F(PdfViewerTest, HugePageRendersWithinThePixelCap)
{
    // At 2x the page would be 28800x14400, which is 414,720,000 pixels. It must come out under
    // kMaxPagePixels yet above 90% of it, keeping the 2:1 shape.
    write_test_pdf(m_dir / "huge.pdf", {QSizeF(14400, 7200)});
    auto viewer = open(m_dir / "huge.pdf");
    ASSERT_EQ(viewer->page_count, 1);
    const QSize size = viewer->drawn_page(0).size();
    EXPECT_LE(qint64(size.width()) * size.height(), PDFViewer::kMaxPagePixels);
    EXPECT_GT(qint64(size.width()) * size.height(), PDFViewer::kMaxPagePixels * 9 / 10);
    EXPECT_NEAR(double(size.width()) / size.height(), 2.0, 0.01);
}

// A long file: pages are drawn as they are shown and the least recently shown leave the cache, a
// turned page stays turned when it is drawn again, and thumbnails are drawn as the strip scrolls to them.
TEST_F(PdfViewerTest, LongFilesKeepABoundedCacheAndDrawThumbnailsInView)
{
    const int pages = 40;
    write_test_pdf(m_dir / "long.pdf", std::vector<QSizeF>(size_t(pages), QSizeF(612, 792)));
    auto viewer = open(m_dir / "long.pdf");
    m_host.show();
    // The strip is filled in over the event loop, so up to 200 rounds are run until all 40 entries
    // exist.
    for (int i = 0; i < 200 && int(viewer->thumbnail_entries.size()) < pages; ++i)
        QCoreApplication::processEvents();
    ASSERT_EQ(int(viewer->thumbnail_entries.size()), pages);
    EXPECT_FALSE(picture_of(viewer->thumbnail_entries[0])->pixmap().isNull());
    // Only thumbnails in view are drawn: the last entry starts without a picture.
    EXPECT_TRUE(picture_of(viewer->thumbnail_entries[pages - 1])->pixmap().isNull());

    const QImage first = viewer->drawn_page(0);
    viewer->rotate_image(90);
    for (int i = 1; i < pages; ++i)
        viewer->next_page();
    EXPECT_EQ(viewer->page_label->text(), QStringLiteral("Page %1 of %1").arg(pages));
    const qint64 page_bytes = first.sizeInBytes();
    EXPECT_LT(int(viewer->cached_pages()), pages);
    // The cache may exceed kPageCacheBytes by at most one page, and it cannot hold all 40 pages.
    EXPECT_LE(qint64(viewer->cached_pages()) * page_bytes, PDFViewer::kPageCacheBytes + page_bytes);

    viewer->select_page(0);
    // Page 0 comes back turned (1584x1224) even if it was dropped from the cache and drawn again.
    EXPECT_EQ(viewer->page_image->pixmap().size(), QSize(1584, 1224));
    for (int i = 0; i < 3; ++i)
        viewer->rotate_image(90);
    EXPECT_EQ(viewer->drawn_page(0), first);

    QScrollBar* strip = viewer->thumbnail_canvas->verticalScrollBar();
    // Scrolling the strip to its end brings the last entry into view, and one event round draws
    // its thumbnail.
    strip->setValue(strip->maximum());
    QCoreApplication::processEvents();
    EXPECT_EQ(picture_of(viewer->thumbnail_entries[pages - 1])->pixmap().size(), QSize(80, 100));
    m_host.hide();
}

// Printing hands the file to the system's PDF application (recorded by the scripted UI); the user
// prints from there, so no print command runs here.
class PdfViewerPrintTest : public PdfViewerTest {
protected:
    // The scripted UI records URLs, and these are turned into local paths for comparison.
    QStringList opened_files() const
    {
        QStringList files;
        for (const QUrl& url : m_ui.opened)
            files << url.toLocalFile();
        return files;
    }
};

TEST_F(PdfViewerPrintTest, CurrentPageCopyHoldsExactlyThatPageUnrotated)
{
    auto viewer = open(m_dir / "three.pdf");
    viewer->select_page(1);
    viewer->rotate_image(90);
    // The answer false chooses "just the current page"; true, in the test below, chooses all
    // pages.
    m_ui.yes_no_cancel_answers.enqueue(false);
    viewer->buttons.at("print")->click();
    // The print question is the only box shown.
    ASSERT_EQ(m_ui.boxes.size(), 1) << m_ui.boxes.last().text.toStdString();
    EXPECT_EQ(m_ui.boxes[0].title, "Print Options");
    EXPECT_EQ(m_ui.boxes[0].text, "Do you want to print all pages or just the current page?");

    const QStringList files = opened_files();
    ASSERT_EQ(files.size(), 1);
    const QFileInfo copy(files[0]);
    // The copy goes to the private temporary folder under a name of the form
    // print_page_<uuid>.pdf.
    EXPECT_EQ(copy.absolutePath(), qpath(private_temp_folder()));
    EXPECT_TRUE(QRegularExpression("^print_page_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.pdf$")
                    .match(copy.fileName())
                    .hasMatch())
        << copy.fileName().toStdString();
    const auto reopened = MupdfDocument::open(files[0]);
    ASSERT_EQ(reopened->page_count(), 1);
    EXPECT_EQ(reopened->page_size(0), three_page_sizes()[1]);
    // The single page is the A5 page and renders at 840x1190, not 1190x840, so the viewer's turn
    // is not written into the copy.
    EXPECT_EQ(reopened->render_page(0, 2.0, PDFViewer::kMaxPagePixels).size(), QSize(840, 1190));
}

TEST_F(PdfViewerPrintTest, WholeFileOpensInTheSystemsApplicationCancelAndFailures)
{
    auto viewer = open(m_dir / "three.pdf");
    // Cancelling opens nothing.
    m_ui.yes_no_cancel_answers.enqueue(std::nullopt);
    viewer->print_pdf();
    EXPECT_TRUE(opened_files().isEmpty());

    m_ui.yes_no_cancel_answers.enqueue(true);
    viewer->print_pdf();
    EXPECT_EQ(opened_files(), QStringList{qpath(m_dir / "three.pdf")});
    // Two boxes so far, both print questions.
    EXPECT_EQ(m_ui.boxes.size(), 2);

    m_ui.open_succeeds = false;
    m_ui.yes_no_cancel_answers.enqueue(true);
    viewer->print_pdf();
    // The third question plus the "Print Error" box bring the count to four.
    ASSERT_EQ(m_ui.boxes.size(), 4);
    EXPECT_EQ(m_ui.boxes[3].title, "Print Error");
    EXPECT_TRUE(m_ui.boxes[3].text.startsWith("Error printing PDF: could not open " + qpath(m_dir / "three.pdf") + ": "))
        << m_ui.boxes[3].text.toStdString();

    std::filesystem::remove(m_dir / "three.pdf");
    // With the file removed and no answer queued, printing reports "No PDF document loaded".
    viewer->print_pdf();
    EXPECT_EQ(m_ui.boxes.last().title, "Error");
    EXPECT_EQ(m_ui.boxes.last().text, "No PDF document loaded");
}

}  // namespace
