#pragma once
// The program's own PDF display: a toolbar, a strip of page thumbnails and the current page, with
// zoom, counter-clockwise rotation, a dark and a light scheme and printing from the system's PDF
// application. Pages are drawn when they are shown, at twice their size in points, and the last few
// stay in a cache bounded in bytes; thumbnails are drawn at their own size as they scroll into view.
// Zoom and rotation work on the drawn images only and never touch the file. GUI thread only.
#include <QFrame>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class MupdfDocument;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

class PDFViewer final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PDFViewer)

public:
    // A page is rendered with at most this many pixels; larger pages get the largest scale within it.
    static constexpr std::int64_t kMaxPagePixels = 24'000'000;
    // Zoom stops before the shown page would pass this many pixels, or fall below one pixel a side.
    static constexpr std::int64_t kMaxDisplayPixels = 16'000'000;
    static constexpr double kRenderScale = 2.0;
    static constexpr int kThumbWidth = 80;
    static constexpr int kThumbHeight = 100;
    // Drawn pages kept beyond the one on show; a letter page at twice its size takes some 5.8 MB.
    static constexpr std::int64_t kPageCacheBytes = 96ll << 20;

    explicit PDFViewer(QWidget* master, std::optional<QString> pdf_path = std::nullopt,
                       std::function<void(int)> on_page_select = {});
    ~PDFViewer() override;

    bool load_pdf(const QString& pdf_path);
    void display_image();
    void display_thumbnails();
    void select_page(int index);
    void next_page();
    void prev_page();
    void zoom_in();
    void zoom_out();
    void rotate_image(double angle);
    void toggle_theme();
    void print_pdf();

    // The size the current page is drawn at for the current zoom (clamped as above).
    QSize scaled_size(const QImage& image) const;
    // The page as the viewer shows it before zoom: drawn at twice its size in points (within
    // kMaxPagePixels) and turned by its rotation; drawn on first use, then taken from the cache.
    // Throws when the page cannot be drawn or there is no such page.
    QImage drawn_page(int index);
    // How many drawn pages the cache holds now.
    std::size_t cached_pages() const { return m_drawn.size(); }

    std::optional<QString> pdf_path;
    std::function<void(int)> on_page_select;
    double zoom_level = 1.0;
    int current_page = 0;
    QString theme = QStringLiteral("dark");
    std::unique_ptr<MupdfDocument> doc;
    int page_count = 0;
    std::map<QString, std::optional<QPixmap>> icons;

    // Widgets, by the roles they play.
    QFrame* toolbar = nullptr;
    std::map<QString, QPushButton*> buttons;
    QLabel* page_label = nullptr;
    QFrame* thumbnail_frame = nullptr;
    QScrollArea* thumbnail_canvas = nullptr;
    QWidget* thumbnail_column = nullptr;
    std::vector<QFrame*> thumbnail_entries;
    QScrollArea* canvas = nullptr;
    QLabel* page_image = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct DrawnPage {
        int index;
        QImage image;
    };

    void build_toolbar();
    void apply_theme_colours();
    void clear_display();
    void show_loaded_pages();
    QImage thumbnail(int index);
    void new_thumbnail_column();
    // Adds the entries of the pages from `first` on, at most `count`.
    void add_thumbnail_entries(int first, int count);
    // The strip's work after the first paint: the pictures in view, then the next batch of entries.
    void continue_strip();
    void style_entry(QFrame* entry, bool current);
    // Gives the entries in or near the strip's view their pictures; the first, once the event loop runs.
    void schedule_visible_thumbnails();
    void draw_visible_thumbnails();
    void set_thumbnail_picture(int index);
    // Opens `file` in the system's PDF application, from which the user prints; throws when none starts.
    void open_for_printing(const QString& file);

    QVBoxLayout* m_column_layout = nullptr;
    qint64 m_shown_key = 0;  // cacheKey of the page image drawn last, with m_shown_size
    QSize m_shown_size;
    std::list<DrawnPage> m_drawn;     // most recently used first
    std::vector<double> m_rotation;   // degrees counter-clockwise, per page
    std::vector<QImage> m_thumbs;     // per page, null until drawn
    std::uint64_t m_strip_generation = 0;  // entries still to add belong to this strip
    bool m_thumbnails_scheduled = false;
    bool m_strip_waits_for_paint = false;  // until the page on show has been painted once
    int m_next_entry = 0;                  // the first page without an entry yet
};
