/*
 * Displays a PDF one page at a time beside a strip of page thumbnails, with a toolbar for paging,
 * zoom, rotation, printing and theme. load_pdf opens the document and resets the per-page rotation
 * and thumbnail caches; drawn_page renders pages on demand into a most-recently-used list capped
 * in bytes, and display_image shows the current page scaled by zoom_level under a pixel cap. The
 * strip is built in stages: display_thumbnails makes the first entries, the page image's first
 * paint starts continue_strip, which adds batches from the event loop, and pictures are drawn only
 * for entries in view. A generation counter makes timers queued for an earlier strip do nothing.
 */
#include "desktop/pdf/pdf_viewer.h"

#include "desktop/engine/pdf/mupdf_document.h"
#include "desktop/engine/capture/imaging.h"
#include "ui/ui_services.h"
#include "store/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>
#include <cmath>
#include <stdexcept>

namespace {

// Each press multiplies or divides zoom_level by this step: two zoom-ins from 1.0 give 1.44.
constexpr double kZoomStep = 1.2;
constexpr double kMinZoom = 1.0 / 1024.0;
constexpr double kMaxZoom = 64.0;

// Fills the %1, %2 and %3 placeholders of style_sheet.
struct Scheme {
    const char* background;  // the viewer itself and the thumbnail strip
    const char* toolbar;     // toolbar, page label and buttons
    const char* text;        // page label and button text
};
constexpr Scheme kDark{"#2e2e2e", "#1e1e1e", "#ffffff"};
constexpr Scheme kLight{"#ffffff", "#eeeeee", "#000000"};

struct ToolButton {
    const char* key;
    const char* icon_file;
    const char* text;
};
// Every key but "rotate" must have an entry in build_toolbar's actions map, whose at() throws
// std::out_of_range for an unknown key; the text is shown when the icon file cannot be loaded.
constexpr ToolButton kToolButtons[] = {
    {"prev", "prev.png", "\u25C0"},         {"next", "next.png", "\u25B6"},
    {"zoom_in", "zoom_in.png", "+"},         {"zoom_out", "zoom_out.png", "-"},
    {"rotate", "rotate.png", "\u21BB"},      {"print", "print.png", "Print"},
    {"theme", "theme_toggle.png", "Theme"},
};

QFont ui_font(int point_size)
{
    QFont font;
    // Segoe UI is rarely installed here; Liberation Sans has the same metrics family as Arial.
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(point_size);
    return font;
}

std::optional<QPixmap> load_icon(const QString& file_name)
{
    // Looked up under assets/ of the current working directory; the image is squeezed to 24 by 24
    // regardless of its aspect ratio, and a missing or unreadable file gives nullopt.
    const QString path = QDir::current().filePath(QStringLiteral("assets/") + file_name);
    QImage image;
    if (!QFileInfo::exists(path) || !image.load(path) || image.isNull())
        return std::nullopt;
    return QPixmap::fromImage(image.scaled(24, 24, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// The label of a thumbnail entry that holds its picture.
QLabel* picture_of(const QFrame* entry)
{
    // The picture is recognised by the property add_thumbnail_entries sets on it, not by its
    // position among the entry's children.
    for (QLabel* label : entry->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (label->property("thumbnail_canvas").toBool())
            return label;
    return nullptr;
}

QString style_sheet(const Scheme& s)
{
    // The thumbnail entries, their labels and the page canvas keep fixed colours; only the
    // backgrounds, toolbar and text follow the scheme.
    return QStringLiteral(
               "PDFViewer#pdf_viewer, QFrame#thumbnail_frame, QScrollArea#thumbnail_canvas,"
               " QWidget#thumbnail_column { background-color: %1; }"
               "QFrame#toolbar { background-color: %2; }"
               "QLabel#page_label { background-color: %2; color: %3; }"
               "QPushButton[toolbar_button=\"true\"] { background-color: %2; color: %3; border: none;"
               " padding: 4px 6px; }"
               "QScrollArea#page_canvas, QLabel#page_image { background-color: black; }"
               "QFrame[thumbnail_entry=\"true\"] { background-color: #2e2e2e; }"
               "QFrame[thumbnail_entry=\"true\"][current=\"true\"] { background-color: #4e4e4e; }"
               "QLabel[thumbnail_canvas=\"true\"] { background-color: #2e2e2e; }"
               "QLabel[thumbnail_label=\"true\"] { background-color: #2e2e2e; color: #ffffff; }")
        .arg(QLatin1String(s.background), QLatin1String(s.toolbar), QLatin1String(s.text));
}

}  // namespace

// The constructor opens path only when that file exists; a missing file leaves an empty viewer
// without an error box.
PDFViewer::PDFViewer(QWidget* master, std::optional<QString> path, std::function<void(int)> page_callback)
    : QFrame(master), on_page_select(std::move(page_callback))
{
    setObjectName(QStringLiteral("pdf_viewer"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    build_toolbar();
    layout->addWidget(toolbar);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    layout->addLayout(body, 1);

    thumbnail_frame = new QFrame(this);
    thumbnail_frame->setObjectName(QStringLiteral("thumbnail_frame"));
    auto* strip_layout = new QVBoxLayout(thumbnail_frame);
    strip_layout->setContentsMargins(0, 0, 0, 0);
    thumbnail_canvas = new QScrollArea(thumbnail_frame);
    thumbnail_canvas->setObjectName(QStringLiteral("thumbnail_canvas"));
    thumbnail_canvas->setFrameShape(QFrame::NoFrame);
    thumbnail_canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    thumbnail_canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The column follows its entries' size, so the scroll range tracks the column.
    thumbnail_canvas->setWidgetResizable(true);
    new_thumbnail_column();
    // The strip's width is fixed: 100 pixels plus the always-shown scroll bar.
    thumbnail_canvas->setFixedWidth(100 + thumbnail_canvas->verticalScrollBar()->sizeHint().width());
    // Pictures are drawn for the entries that come into view.
    connect(thumbnail_canvas->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { draw_visible_thumbnails(); });
    // A viewport resize reschedules the visible thumbnails; see eventFilter.
    thumbnail_canvas->viewport()->installEventFilter(this);
    strip_layout->addWidget(thumbnail_canvas);
    body->addWidget(thumbnail_frame);

    canvas = new QScrollArea(this);
    canvas->setObjectName(QStringLiteral("page_canvas"));
    canvas->setFrameShape(QFrame::NoFrame);
    canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    canvas->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Not resizable, so page_image keeps the size display_image gives it and the scroll bars cover
    // what does not fit.
    canvas->setWidgetResizable(false);
    page_image = new QLabel;
    page_image->setObjectName(QStringLiteral("page_image"));
    page_image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Zero-sized until a page is shown, so an empty viewer shows no scroll range.
    page_image->resize(0, 0);
    canvas->setWidget(page_image);
    page_image->installEventFilter(this);
    body->addWidget(canvas, 1);

    apply_theme_colours();

    if (path && QFileInfo::exists(*path))
        load_pdf(*path);
}

PDFViewer::~PDFViewer() = default;

void PDFViewer::build_toolbar()
{
    toolbar = new QFrame(this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    auto* bar = new QHBoxLayout(toolbar);
    bar->setContentsMargins(0, 2, 0, 2);
    bar->setSpacing(0);
    // Member pointers for the buttons without arguments; "rotate" is connected separately because
    // it passes an angle.
    const std::map<QString, void (PDFViewer::*)()> actions = {
        {QStringLiteral("prev"), &PDFViewer::prev_page},      {QStringLiteral("next"), &PDFViewer::next_page},
        {QStringLiteral("zoom_in"), &PDFViewer::zoom_in},     {QStringLiteral("zoom_out"), &PDFViewer::zoom_out},
        {QStringLiteral("print"), &PDFViewer::print_pdf},     {QStringLiteral("theme"), &PDFViewer::toggle_theme},
    };
    for (const ToolButton& tool : kToolButtons) {
        const QString key = QString::fromLatin1(tool.key);
        icons[key] = load_icon(QString::fromLatin1(tool.icon_file));
        auto* button = new QPushButton(toolbar);
        button->setObjectName(QStringLiteral("button_") + key);
        button->setProperty("toolbar_button", true);
        button->setFont(ui_font(10));
        button->setFocusPolicy(Qt::NoFocus);
        if (icons[key]) {
            button->setIcon(QIcon(*icons[key]));
            button->setIconSize(QSize(24, 24));
        } else {
            button->setText(QString::fromUtf8(tool.text));
        }
        if (key == QLatin1String("rotate"))
            connect(button, &QPushButton::clicked, this, [this] { rotate_image(90); });
        else
            connect(button, &QPushButton::clicked, this, actions.at(key));
        bar->addSpacing(5);
        bar->addWidget(button);
        bar->addSpacing(5);
        buttons[key] = button;
    }
    bar->addStretch(1);
    page_label = new QLabel(QStringLiteral("Page 0 of 0"), toolbar);
    page_label->setObjectName(QStringLiteral("page_label"));
    page_label->setFont(ui_font(10));
    bar->addWidget(page_label);
    bar->addSpacing(10);
}

void PDFViewer::apply_theme_colours()
{
    // Any theme text other than "light" gets the dark scheme.
    setStyleSheet(style_sheet(theme == QLatin1String("light") ? kLight : kDark));
}

bool PDFViewer::load_pdf(const QString& path)
{
    // Every trace of the previous file goes before opening, so a failed open leaves an empty
    // viewer, not a mix of two files.
    pdf_path = path;
    m_drawn.clear();
    m_rotation.clear();
    m_thumbs.clear();
    current_page = 0;
    doc.reset();
    page_count = 0;
    try {
        doc = MupdfDocument::open(path);
        const int pages = doc->page_count();
        // Both per-page vectors have exactly page_count entries; m_rotation.at and m_thumbs.at
        // rely on that.
        m_rotation.assign(size_t(pages), 0.0);
        m_thumbs.assign(size_t(pages), QImage());
        page_count = pages;
        // The first page is drawn now, so a file whose pages cannot be drawn fails here; the others
        // are drawn when they are shown.
        if (page_count > 0)
            drawn_page(0);
    } catch (const std::exception& e) {
        m_drawn.clear();
        page_count = 0;
        ui().error(this, QStringLiteral("PDF Loading Error"),
                   QStringLiteral("Error loading PDF: ") + QString::fromUtf8(e.what()));
        // Nothing of a previous file stays on show.
        show_loaded_pages();
        return false;
    }
    show_loaded_pages();
    return true;
}

void PDFViewer::show_loaded_pages()
{
    // Every load or clear starts back at the first page.
    current_page = 0;
    if (page_count == 0) {
        clear_display();
        return;
    }
    display_image();
    display_thumbnails();
}

void PDFViewer::clear_display()
{
    page_image->clear();
    page_image->resize(0, 0);
    m_shown_key = 0;
    page_label->setText(QStringLiteral("Page 0 of 0"));
    // With page_count at zero the rebuilt strip has no entries, so the old file's thumbnails go
    // too.
    display_thumbnails();
}

QImage PDFViewer::drawn_page(int index)
{
    // The message uses the 1-based page number, as the page label does.
    if (!doc || index < 0 || index >= page_count)
        throw std::out_of_range("there is no page " + std::to_string(index + 1));
    for (auto it = m_drawn.begin(); it != m_drawn.end(); ++it) {
        if (it->index == index) {
            // A cache hit moves to the front; splice keeps the iterator valid, so its image can
            // still be returned.
            m_drawn.splice(m_drawn.begin(), m_drawn, it);
            return it->image;
        }
    }
    const double angle = m_rotation.at(size_t(index));
    // The page is rendered unturned under kMaxPagePixels, and its rotation is applied afterwards.
    QImage image = doc->render_page(index, kRenderScale, kMaxPagePixels);
    if (angle != 0) {
        image = imaging::rotate_counter_clockwise(image, angle);
        const std::int64_t pixels = std::int64_t(image.width()) * image.height();
        // Odd angles enlarge the bounds; keep a page within the render cap all the same.
        if (pixels > kMaxPagePixels) {
            // The square root shrinks both sides by one factor: a turned image of four times the
            // cap is halved in width and in height.
            const double shrink = std::sqrt(double(kMaxPagePixels) / double(pixels));
            image = imaging::resize_lanczos(image, std::max(1, int(image.width() * shrink)),
                                            std::max(1, int(image.height() * shrink)));
        }
    }
    m_drawn.push_front({index, image});
    // The least recently shown pages go first; the one just drawn always stays.
    std::int64_t bytes = 0;
    for (const DrawnPage& page : m_drawn)
        bytes += page.image.sizeInBytes();
    // Eviction stops at one entry, so a single page larger than kPageCacheBytes is still kept.
    while (m_drawn.size() > 1 && bytes > kPageCacheBytes) {
        bytes -= m_drawn.back().image.sizeInBytes();
        m_drawn.pop_back();
    }
    return image;
}

QSize PDFViewer::scaled_size(const QImage& image) const
{
    // Sides are floored and kept at least 1: a 1000 by 1400 page at zoom 1.2 becomes 1200 by 1680.
    std::int64_t w = std::max<std::int64_t>(1, std::int64_t(std::floor(image.width() * zoom_level)));
    std::int64_t h = std::max<std::int64_t>(1, std::int64_t(std::floor(image.height() * zoom_level)));
    if (w * h > kMaxDisplayPixels) {
        // Over the display cap, both sides shrink by the square root of the ratio, keeping the
        // aspect ratio.
        const double shrink = std::sqrt(double(kMaxDisplayPixels) / double(w * h));
        w = std::max<std::int64_t>(1, std::int64_t(std::floor(double(w) * shrink)));
        h = std::max<std::int64_t>(1, std::int64_t(std::floor(double(h) * shrink)));
    }
    return {int(w), int(h)};
}

void PDFViewer::display_image()
{
    if (page_count == 0)
        return;
    // The label is built first, so a page that fails to draw still shows which page it is.
    const QString label = QStringLiteral("Page %1 of %2").arg(current_page + 1).arg(page_count);
    try {
        const QImage image = drawn_page(current_page);
        const QSize size = scaled_size(image);
        // Zoom presses at a bound redraw the same size; resampling a large page again is the slow part.
        if (image.cacheKey() != m_shown_key || size != m_shown_size || page_image->pixmap().isNull()) {
            // Unscaled, the pixmap shares the drawn page's pixels (same format, nothing converted).
            QImage shown = size == image.size() ? image : imaging::resize_lanczos(image, size.width(), size.height());
            page_image->setPixmap(QPixmap::fromImage(std::move(shown)));
            page_image->resize(size);
            m_shown_key = image.cacheKey();
            m_shown_size = size;
        }
    } catch (const std::exception& e) {
        // A damaged page shows nothing; the others stay reachable.
        page_image->clear();
        page_image->resize(0, 0);
        // A zero key makes the next successful draw replace the cleared picture.
        m_shown_key = 0;
        page_label->setText(label);
        ui().error(this, QStringLiteral("PDF Viewer Error"), QString::fromUtf8(e.what()));
        return;
    }
    page_label->setText(label);
}

QImage PDFViewer::thumbnail(int index)
{
    // at() throws for a bad index, which set_thumbnail_picture catches with every other
    // std::exception.
    QImage& cached = m_thumbs.at(size_t(index));
    if (cached.isNull()) {
        // MuPDF draws it at its own size; a turned page's is squeezed from its turned image instead.
        if (m_rotation.at(size_t(index)) == 0)
            cached = doc->render_squeezed(index, QSize(kThumbWidth, kThumbHeight));
        else
            cached = imaging::resize_lanczos(drawn_page(index), kThumbWidth, kThumbHeight);
    }
    return cached;
}

void PDFViewer::new_thumbnail_column()
{
    // Bumping the generation makes every continue_strip timer queued for the old strip do nothing.
    ++m_strip_generation;
    thumbnail_entries.clear();
    m_next_entry = 0;
    m_strip_waits_for_paint = false;
    // The old column goes later, not now: this may run from an event of one of its entries.
    if (QWidget* old = thumbnail_canvas->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    thumbnail_column = new QWidget;
    thumbnail_column->setObjectName(QStringLiteral("thumbnail_column"));
    m_column_layout = new QVBoxLayout(thumbnail_column);
    // Each entry keeps 5 pixels to every side.
    m_column_layout->setContentsMargins(5, 5, 5, 5);
    m_column_layout->setSpacing(10);
    // The trailing stretch keeps entries packed at the top; add_thumbnail_entries inserts each
    // entry before it.
    m_column_layout->addStretch(1);
    thumbnail_canvas->setWidget(thumbnail_column);
}

void PDFViewer::display_thumbnails()
{
    new_thumbnail_column();
    // The entries the strip shows first are made now; the pictures and a long file's other entries
    // follow from the event loop once the page on show has been painted, so the page never waits for
    // thousands of entries.
    constexpr int kFirstEntries = 8;
    add_thumbnail_entries(0, kFirstEntries);
    // Until the page image paints, schedule_visible_thumbnails does nothing and continue_strip
    // draws the first pictures.
    m_strip_waits_for_paint = true;
}

void PDFViewer::continue_strip()
{
    draw_visible_thumbnails();
    // A 120-page file gets entries 0–7 at first, then 8–57, 58–107 and 108–119 on three later
    // turns; the turn after that only draws pictures and stops.
    if (m_next_entry >= page_count)
        return;
    constexpr int kBatch = 50;
    add_thumbnail_entries(m_next_entry, kBatch);
    QTimer::singleShot(0, this, [this, generation = m_strip_generation] {
        if (generation == m_strip_generation)
            continue_strip();
    });
}

void PDFViewer::add_thumbnail_entries(int first, int count)
{
    // end is clamped to page_count, and m_next_entry never moves backwards.
    const int end = std::min(page_count, first + count);
    for (int i = first; i < end; ++i) {
        auto* entry = new QFrame(thumbnail_column);
        entry->setObjectName(QStringLiteral("thumbnail_entry_%1").arg(i + 1));
        entry->setProperty("thumbnail_entry", true);
        entry->setProperty("page_index", i);
        entry->setFrameShape(QFrame::Panel);
        style_entry(entry, i == current_page);
        auto* inner = new QVBoxLayout(entry);
        inner->setContentsMargins(0, 2, 0, 0);
        inner->setSpacing(2);

        auto* picture = new QLabel(entry);
        picture->setProperty("thumbnail_canvas", true);
        picture->setFixedSize(kThumbWidth, kThumbHeight);
        picture->setAlignment(Qt::AlignCenter);
        inner->addWidget(picture, 0, Qt::AlignHCenter);

        auto* caption = new QLabel(QStringLiteral("Page %1").arg(i + 1), entry);
        caption->setProperty("thumbnail_label", true);
        caption->setFont(ui_font(8));
        caption->setAlignment(Qt::AlignCenter);
        inner->addWidget(caption);

        for (QObject* target : {static_cast<QObject*>(entry), static_cast<QObject*>(picture),
                                static_cast<QObject*>(caption)})
            target->installEventFilter(this);
        // Inserting at position i puts the entry after the i entries already made and before the
        // stretch.
        m_column_layout->insertWidget(i, entry);
        thumbnail_entries.push_back(entry);
    }
    m_next_entry = std::max(m_next_entry, end);
}

void PDFViewer::style_entry(QFrame* entry, bool current)
{
    entry->setProperty("current", current);
    entry->setFrameShadow(current ? QFrame::Raised : QFrame::Plain);
    entry->setLineWidth(current ? 2 : 0);
    // A plain entry's 2-pixel margin stands in for the current entry's 2-pixel frame line, so the
    // picture sits at the same place either way.
    const int margin = current ? 0 : 2;
    entry->setContentsMargins(margin, margin, margin, margin);
    // The background follows the "current" property through the style sheet; an entry not polished
    // yet reads it when it is.
    if (entry->testAttribute(Qt::WA_WState_Polished)) {
        entry->style()->unpolish(entry);
        entry->style()->polish(entry);
        entry->update();
    }
}

void PDFViewer::schedule_visible_thumbnails()
{
    // Before the first paint, continue_strip draws them.
    if (m_thumbnails_scheduled || m_strip_waits_for_paint)
        return;
    // One pending timer at a time: several resizes before it runs cause one draw.
    m_thumbnails_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_thumbnails_scheduled = false;
        draw_visible_thumbnails();
    });
}

void PDFViewer::draw_visible_thumbnails()
{
    if (thumbnail_entries.empty())
        return;
    // Entries are of one height; before the strip is laid out, the first few count as in view.
    const int pitch = std::max(1, thumbnail_entries.front()->sizeHint().height() + m_column_layout->spacing());
    constexpr int kAtLeast = 8;
    const int top = thumbnail_canvas->verticalScrollBar()->value();
    const int height = std::max(thumbnail_canvas->viewport()->height(), kAtLeast * pitch);
    const int first = std::max(0, top / pitch - 1);
    const int last = std::min(int(thumbnail_entries.size()) - 1, (top + height) / pitch + 1);
    for (int i = first; i <= last; ++i)
        set_thumbnail_picture(i);
}

void PDFViewer::set_thumbnail_picture(int index)
{
    if (index < 0 || index >= int(thumbnail_entries.size()))
        return;
    QLabel* picture = picture_of(thumbnail_entries[size_t(index)]);
    // An entry that already has a picture is skipped, so each picture is drawn once until
    // rotate_image clears it.
    if (!picture || !picture->pixmap().isNull())
        return;
    try {
        picture->setPixmap(QPixmap::fromImage(thumbnail(index)));
    } catch (const std::exception& e) {
        // A failed picture is only logged; its entry stays blank and is tried again the next time
        // it comes into view.
        qWarning("thumbnail of page %d: %s", index + 1, e.what());
    }
}

bool PDFViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == thumbnail_canvas->viewport() && event->type() == QEvent::Resize) {
        schedule_visible_thumbnails();
        // Returning the base result lets the resize go on to the viewport.
        return QFrame::eventFilter(watched, event);
    }
    // Fires on the first paint after display_thumbnails only, since the flag is cleared here.
    if (watched == page_image && event->type() == QEvent::Paint && m_strip_waits_for_paint) {
        m_strip_waits_for_paint = false;
        QTimer::singleShot(0, this, [this, generation = m_strip_generation] {
            if (generation == m_strip_generation)
                continue_strip();
        });
        return QFrame::eventFilter(watched, event);
    }
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // Clicks on the picture or caption are traced up to their entry; returning true keeps the
        // click from going further.
        for (QObject* o = watched; o; o = o->parent()) {
            if (o->property("thumbnail_entry").toBool()) {
                select_page(o->property("page_index").toInt());
                return true;
            }
        }
    }
    return QFrame::eventFilter(watched, event);
}

void PDFViewer::select_page(int index)
{
    if (index < 0 || index >= page_count)
        return;
    const int before = current_page;
    current_page = index;
    // The callback hears of the new page before it is drawn.
    if (on_page_select)
        on_page_select(index);
    display_image();
    // Only the two entries whose look changes are touched.
    if (before < int(thumbnail_entries.size()))
        style_entry(thumbnail_entries[size_t(before)], false);
    if (index < int(thumbnail_entries.size()))
        style_entry(thumbnail_entries[size_t(index)], true);
}

void PDFViewer::next_page()
{
    if (current_page + 1 < page_count)
        select_page(current_page + 1);
}

void PDFViewer::prev_page()
{
    if (current_page > 0)
        select_page(current_page - 1);
}

void PDFViewer::zoom_in()
{
    const double next = zoom_level * kZoomStep;
    bool fits = next <= kMaxZoom;
    if (fits && page_count > 0) {
        try {
            const QImage image = drawn_page(current_page);
            // The step is refused when the floored zoomed page would pass kMaxDisplayPixels, so
            // zoom_level never runs ahead of what can be shown.
            fits = std::floor(image.width() * next) * std::floor(image.height() * next) <= double(kMaxDisplayPixels);
        } catch (const std::exception&) {
            // An undrawable page limits nothing; display_image reports it.
        }
    }
    if (fits)
        zoom_level = next;
    // Called even when the zoom did not change; display_image then sees the same key and size and
    // draws nothing.
    display_image();
}

void PDFViewer::zoom_out()
{
    const double next = zoom_level / kZoomStep;
    bool fits = next >= kMinZoom;
    if (fits && page_count > 0) {
        try {
            const QImage image = drawn_page(current_page);
            // The step is refused when either floored side would drop below one pixel.
            fits = std::floor(image.width() * next) >= 1 && std::floor(image.height() * next) >= 1;
        } catch (const std::exception&) {
            // As above.
        }
    }
    if (fits)
        zoom_level = next;
    display_image();
}

void PDFViewer::rotate_image(double angle)
{
    if (page_count == 0)
        return;
    const size_t index = size_t(current_page);
    const double before = m_rotation.at(index);
    // Turns add up; a whole turn is none, and the page is drawn afresh from the file.
    m_rotation[index] = std::fmod(before + angle, 360.0);
    m_thumbs.at(index) = QImage();
    // The page's cached picture and thumbnail go, so drawn_page renders it afresh with the new
    // angle.
    m_drawn.remove_if([&](const DrawnPage& page) { return page.index == current_page; });
    try {
        drawn_page(current_page);
    } catch (const std::exception& e) {
        // Only the angle is restored on failure; the page is drawn again when next shown.
        m_rotation[index] = before;
        ui().error(this, QStringLiteral("PDF Viewer Error"), QString::fromUtf8(e.what()));
        return;
    }
    display_image();
    if (index < thumbnail_entries.size()) {
        // The old picture is cleared because set_thumbnail_picture skips entries that already have
        // one.
        if (QLabel* picture = picture_of(thumbnail_entries[index]))
            picture->clear();
        set_thumbnail_picture(current_page);
    }
}

void PDFViewer::toggle_theme()
{
    // Any theme text other than "dark" becomes "dark".
    theme = theme == QLatin1String("dark") ? QStringLiteral("light") : QStringLiteral("dark");
    apply_theme_colours();
}

void PDFViewer::print_pdf()
{
    if (!pdf_path || !QFileInfo::exists(*pdf_path)) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("No PDF document loaded"));
        return;
    }
    try {
        const std::optional<bool> all_pages = ui().ask_yes_no_cancel(
            this, QStringLiteral("Print Options"),
            QStringLiteral("Do you want to print all pages or just the current page?"),
            QStringLiteral("Click 'Yes' to print all pages, 'No' for current page only, or 'Cancel' to cancel "
                           "printing."));
        // nullopt is Cancel; true hands the whole file to the system, false prints only the
        // current page.
        if (!all_pages)
            return;
        if (*all_pages) {
            open_for_printing(*pdf_path);
            return;
        }
        if (!doc)
            return;
        // The copy comes from the document as opened, so rotation in the viewer never reaches it.
        const QByteArray bytes = doc->single_page_pdf(current_page);
        const QString target = QString::fromStdString(
            (private_temp_folder() /
             ("print_page_" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + ".pdf"))
                .string());
        QFile file(target);
        // NewOnly makes the open fail rather than overwrite a file already there; the UUID name
        // makes that unlikely.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw std::runtime_error("cannot create " + target.toStdString() + ": " + file.errorString().toStdString());
        // A short write or failed flush is reported instead of printing a truncated copy.
        if (file.write(bytes) != bytes.size() || !file.flush())
            throw std::runtime_error("cannot write " + target.toStdString() + ": " + file.errorString().toStdString());
        file.close();
        open_for_printing(target);
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Print Error"), QStringLiteral("Error printing PDF: ") + QString::fromUtf8(e.what()));
    }
}

void PDFViewer::open_for_printing(const QString& file)
{
    // The user prints from the application that opens it; its exit status says nothing about printing.
    if (const SystemOpen opened = ui().open_with_system(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath())); !opened)
        throw std::runtime_error("could not open " + file.toStdString() + ": " + opened.error.toStdString());
}
