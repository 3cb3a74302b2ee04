#pragma once
// Raster work of the capture tab, done by libvips behind this boundary: QImage in, QImage out, and
// libvips's headers never leave imaging.cpp. Every function may be called from any thread; libvips
// is started once on first use. Failures throw std::runtime_error with the library's reason.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

namespace imaging {

// Starts libvips (once per process) and raises Qt's image allocation limit so phone photos load.
void initialise();

// Pixel size of a file without decoding its pixels.
QSize image_size(const QString& file_path);

// The preview size: unchanged when neither side exceeds `longest`; otherwise both sides scaled by
// min(longest / width, longest / height), each product truncated (not rounded, unlike Qt's
// KeepAspectRatio), so 800x1200 gives 266x400 and 401x300 gives 400x299.
QSize preview_size(QSize original, int longest = 400);

// The file scaled to preview_size with Lanczos3 resampling (shrink-on-load where the format
// allows it); pixels are taken as stored, without turning them by an orientation tag. libvips reads
// the file only through its trusted raster loaders, Qt's readers otherwise (so a PDF fails like any
// non-image); a header claiming more pixels than Qt's allocation limit would hold is refused before
// any pixel is decoded.
QImage load_preview(const QString& file_path, int longest = 400);

// A page as the capture tab loads it: the whole image (what Save files) and its preview_size copy,
// resampled with Lanczos3 from the same decoded pixels. A file that does not decode completely
// (truncated, damaged) fails.
struct LoadedPage {
    QImage image;
    QImage preview;
};
LoadedPage load_page(const QString& file_path, int longest = 400);

// `image` encoded as PNG.
QByteArray png_bytes(const QImage& image);

// The page prepared for OCR: 8-bit grey, contrast stretched (darkest -> 0, lightest -> 255,
// truncated), the 3x3 sharpen kernel (centre 32, neighbours -2, scale 16), then > 180 -> 255,
// else 0. A one-band 8-bit image.
QImage preprocess_for_ocr(const QString& file_path);
QImage preprocess_for_ocr(const QImage& image);

// The prepared page as a 1-bit PBM, ready for a program reading an image from its input.
QByteArray preprocessed_pnm(const QString& file_path);
QByteArray preprocessed_pnm(const QImage& image);

// Any image as PNM bytes (grey or colour), without preparing it.
QByteArray to_pnm(const QImage& image);

// Reads a file the way the preview and the OCR do (libvips, with Qt's readers for the formats
// libvips lacks, such as BMP). A truncated file fails.
QImage load_image(const QString& file_path);

// Page images of the PDF viewer. Inputs of any format are treated as RGB; results are Format_RGB888.
// `source` resampled with a Lanczos3 kernel to exactly width x height pixels (proportions not kept).
QImage resize_lanczos(const QImage& source, int width, int height);

// `source` turned `degrees` counter-clockwise, its bounds enlarged to hold the whole turned image
// (width and height swap for quarter turns, which are exact). Corners left open are black.
QImage rotate_counter_clockwise(const QImage& source, double degrees);

}  // namespace imaging
