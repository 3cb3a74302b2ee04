#pragma once
// The program's own PDF display: a toolbar, a strip of page thumbnails and the current page, with
// zoom, counter-clockwise rotation, a dark and a light scheme and printing from the system's PDF
// application. Every page is rendered once, at twice its size in points, when the file is loaded; zoom and rotation work on those
// images only and never touch the file. GUI thread only.
#include <QFrame>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <functional>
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

    std::optional<QString> pdf_path;
    std::function<void(int)> on_page_select;
    double zoom_level = 1.0;
    int current_page = 0;
    QString theme = QStringLiteral("dark");
    std::vector<QImage> images;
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
    void build_toolbar();
    void apply_theme_colours();
    void clear_display();
    void show_loaded_pages();
    QImage thumbnail(int index);
    // Opens `file` in the system's PDF application, from which the user prints; throws when none starts.
    void open_for_printing(const QString& file);

    QVBoxLayout* m_column_layout = nullptr;
    qint64 m_shown_key = 0;  // cacheKey of the page image drawn last, with m_shown_size
    QSize m_shown_size;
    std::vector<QImage> m_thumb_cache;  // one per page image, drawn at load; reset by rotation
};
