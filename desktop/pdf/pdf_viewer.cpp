#include "desktop/pdf/pdf_viewer.h"

#include "desktop/engine/mupdf_document.h"
#include "desktop/engine/imaging.h"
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
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>
#include <cmath>
#include <stdexcept>

namespace {

constexpr double kZoomStep = 1.2;
constexpr double kMinZoom = 1.0 / 1024.0;
constexpr double kMaxZoom = 64.0;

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
    const QString path = QDir::current().filePath(QStringLiteral("assets/") + file_name);
    QImage image;
    if (!QFileInfo::exists(path) || !image.load(path) || image.isNull())
        return std::nullopt;
    return QPixmap::fromImage(image.scaled(24, 24, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

QString style_sheet(const Scheme& s)
{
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
    thumbnail_column = new QWidget;
    thumbnail_column->setObjectName(QStringLiteral("thumbnail_column"));
    m_column_layout = new QVBoxLayout(thumbnail_column);
    // Each entry keeps 5 pixels to every side.
    m_column_layout->setContentsMargins(5, 5, 5, 5);
    m_column_layout->setSpacing(10);
    m_column_layout->addStretch(1);
    thumbnail_canvas->setWidget(thumbnail_column);
    thumbnail_canvas->setFixedWidth(100 + thumbnail_canvas->verticalScrollBar()->sizeHint().width());
    strip_layout->addWidget(thumbnail_canvas);
    body->addWidget(thumbnail_frame);

    canvas = new QScrollArea(this);
    canvas->setObjectName(QStringLiteral("page_canvas"));
    canvas->setFrameShape(QFrame::NoFrame);
    canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    canvas->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    canvas->setWidgetResizable(false);
    page_image = new QLabel;
    page_image->setObjectName(QStringLiteral("page_image"));
    page_image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    page_image->resize(0, 0);
    canvas->setWidget(page_image);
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
    setStyleSheet(style_sheet(theme == QLatin1String("light") ? kLight : kDark));
}

bool PDFViewer::load_pdf(const QString& path)
{
    pdf_path = path;
    images.clear();
    m_thumb_cache.clear();
    current_page = 0;
    doc.reset();
    page_count = 0;
    try {
        doc = MupdfDocument::open(path);
        page_count = doc->page_count();
        for (int i = 0; i < page_count; ++i) {
            auto rendered = doc->render_page_with_thumbnail(i, kRenderScale, kMaxPagePixels,
                                                            QSize(kThumbWidth, kThumbHeight));
            images.push_back(std::move(rendered.page));
            m_thumb_cache.push_back(std::move(rendered.thumbnail));
        }
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("PDF Loading Error"),
                   QStringLiteral("Error loading PDF: ") + QString::fromUtf8(e.what()));
        // The pages rendered before the failure are shown; nothing of a previous file stays on show.
        show_loaded_pages();
        return false;
    }
    show_loaded_pages();
    return true;
}

void PDFViewer::show_loaded_pages()
{
    current_page = 0;
    if (images.empty()) {
        clear_display();
        return;
    }
    display_thumbnails();
    display_image();
}

void PDFViewer::clear_display()
{
    page_image->clear();
    page_image->resize(0, 0);
    m_shown_key = 0;
    page_label->setText(QStringLiteral("Page 0 of 0"));
    display_thumbnails();
}

QSize PDFViewer::scaled_size(const QImage& image) const
{
    std::int64_t w = std::max<std::int64_t>(1, std::int64_t(std::floor(image.width() * zoom_level)));
    std::int64_t h = std::max<std::int64_t>(1, std::int64_t(std::floor(image.height() * zoom_level)));
    if (w * h > kMaxDisplayPixels) {
        const double shrink = std::sqrt(double(kMaxDisplayPixels) / double(w * h));
        w = std::max<std::int64_t>(1, std::int64_t(std::floor(double(w) * shrink)));
        h = std::max<std::int64_t>(1, std::int64_t(std::floor(double(h) * shrink)));
    }
    return {int(w), int(h)};
}

void PDFViewer::display_image()
{
    if (images.empty())
        return;
    const QImage& image = images.at(size_t(current_page));
    const QSize size = scaled_size(image);
    // Zoom presses at a bound redraw the same size; resampling a large page again is the slow part.
    if (image.cacheKey() == m_shown_key && size == m_shown_size && !page_image->pixmap().isNull()) {
        page_label->setText(QStringLiteral("Page %1 of %2").arg(current_page + 1).arg(images.size()));
        return;
    }
    try {
        const QImage shown = imaging::resize_lanczos(image, size.width(), size.height());
        page_image->setPixmap(QPixmap::fromImage(shown));
        page_image->resize(size);
        m_shown_key = image.cacheKey();
        m_shown_size = size;
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("PDF Viewer Error"), QString::fromUtf8(e.what()));
        return;
    }
    page_label->setText(QStringLiteral("Page %1 of %2").arg(current_page + 1).arg(images.size()));
}

QImage PDFViewer::thumbnail(int index)
{
    QImage& cached = m_thumb_cache.at(size_t(index));
    // Made with the page at load; a rotated page's is squeezed from its turned image instead.
    if (cached.isNull())
        cached = imaging::resize_lanczos(images.at(size_t(index)), kThumbWidth, kThumbHeight);
    return cached;
}

void PDFViewer::display_thumbnails()
{
    // Entries go later, not now: this runs from a click on one of them.
    for (QFrame* entry : thumbnail_entries) {
        m_column_layout->removeWidget(entry);
        entry->hide();
        entry->deleteLater();
    }
    thumbnail_entries.clear();
    m_thumb_cache.resize(images.size());

    for (int i = 0; i < int(images.size()); ++i) {
        auto* entry = new QFrame(thumbnail_column);
        entry->setObjectName(QStringLiteral("thumbnail_entry_%1").arg(i + 1));
        entry->setProperty("thumbnail_entry", true);
        entry->setProperty("page_index", i);
        const bool current = i == current_page;
        entry->setProperty("current", current);
        entry->setFrameShape(QFrame::Panel);
        entry->setFrameShadow(current ? QFrame::Raised : QFrame::Plain);
        entry->setLineWidth(current ? 2 : 0);
        entry->setContentsMargins(current ? 0 : 2, current ? 0 : 2, current ? 0 : 2, current ? 0 : 2);
        auto* inner = new QVBoxLayout(entry);
        inner->setContentsMargins(0, 2, 0, 0);
        inner->setSpacing(2);

        auto* picture = new QLabel(entry);
        picture->setProperty("thumbnail_canvas", true);
        picture->setFixedSize(kThumbWidth, kThumbHeight);
        picture->setAlignment(Qt::AlignCenter);
        try {
            picture->setPixmap(QPixmap::fromImage(thumbnail(i)));
        } catch (const std::exception& e) {
            qWarning("thumbnail of page %d: %s", i + 1, e.what());
        }
        inner->addWidget(picture, 0, Qt::AlignHCenter);

        auto* caption = new QLabel(QStringLiteral("Page %1").arg(i + 1), entry);
        caption->setProperty("thumbnail_label", true);
        caption->setFont(ui_font(8));
        caption->setAlignment(Qt::AlignCenter);
        inner->addWidget(caption);

        for (QObject* target : {static_cast<QObject*>(entry), static_cast<QObject*>(picture),
                                static_cast<QObject*>(caption)})
            target->installEventFilter(this);
        m_column_layout->insertWidget(i, entry);
        thumbnail_entries.push_back(entry);
    }
}

bool PDFViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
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
    if (index < 0 || index >= int(images.size()))
        return;
    current_page = index;
    if (on_page_select)
        on_page_select(index);
    display_image();
    display_thumbnails();
}

void PDFViewer::next_page()
{
    if (current_page + 1 < int(images.size()))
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
    if (fits && !images.empty()) {
        const QImage& image = images.at(size_t(current_page));
        fits = std::floor(image.width() * next) * std::floor(image.height() * next) <= double(kMaxDisplayPixels);
    }
    if (fits)
        zoom_level = next;
    display_image();
}

void PDFViewer::zoom_out()
{
    const double next = zoom_level / kZoomStep;
    bool fits = next >= kMinZoom;
    if (fits && !images.empty()) {
        const QImage& image = images.at(size_t(current_page));
        fits = std::floor(image.width() * next) >= 1 && std::floor(image.height() * next) >= 1;
    }
    if (fits)
        zoom_level = next;
    display_image();
}

void PDFViewer::rotate_image(double angle)
{
    if (images.empty())
        return;
    QImage& page = images.at(size_t(current_page));
    try {
        QImage turned = imaging::rotate_counter_clockwise(page, angle);
        const std::int64_t pixels = std::int64_t(turned.width()) * turned.height();
        // Odd angles enlarge the bounds each time; keep a page within the render cap all the same.
        if (pixels > kMaxPagePixels) {
            const double shrink = std::sqrt(double(kMaxPagePixels) / double(pixels));
            turned = imaging::resize_lanczos(turned, std::max(1, int(turned.width() * shrink)),
                                                 std::max(1, int(turned.height() * shrink)));
        }
        page = std::move(turned);
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("PDF Viewer Error"), QString::fromUtf8(e.what()));
        return;
    }
    m_thumb_cache.at(size_t(current_page)) = QImage();
    display_image();
    display_thumbnails();
}

void PDFViewer::toggle_theme()
{
    theme = theme == QLatin1String("dark") ? QStringLiteral("light") : QStringLiteral("dark");
    apply_theme_colours();
    display_thumbnails();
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
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw std::runtime_error("cannot create " + target.toStdString() + ": " + file.errorString().toStdString());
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
    if (!ui().open_with_system(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath())))
        throw std::runtime_error("xdg-open could not be started for " + file.toStdString());
}
