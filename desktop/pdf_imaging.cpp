/*
 * Resizes and rotates QImages through libvips. Each public function first converts its input to
 * RGB888. It then wraps the pixels as a vips image, runs the vips operation and copies the result
 * into a new RGB888 QImage. Empty input throws std::invalid_argument. A failure to start vips, or
 * any vips error, throws std::runtime_error. A target equal to the source size, or a turn of a
 * whole number of rounds, returns the converted image without starting vips.
 */
#include "desktop/pdf_imaging.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <vips/vips8>

namespace {

// std::call_once runs VIPS_INIT a single time, even across threads, and keeps its result, so every
// later call throws again if that first start failed.
void ensure_vips()
{
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = VIPS_INIT("quillbox") == 0; });
    if (!started)
        throw std::runtime_error("libvips could not be started");
}

// A view of an RGB888 image's pixels as a vips image; `packed` keeps the rows contiguous when the
// QImage pads them (vips wants no row padding) and must outlive the result.
vips::VImage to_vips(const QImage& rgb, std::vector<unsigned char>& packed)
{
    // QImage may pad each scan line, so bytesPerLine can exceed the packed row width; in that case
    // the rows are copied into `packed` back to back.
    const int row = rgb.width() * 3;
    const void* data = rgb.constBits();
    if (rgb.bytesPerLine() != row) {
        packed.resize(size_t(row) * size_t(rgb.height()));
        for (int y = 0; y < rgb.height(); ++y)
            std::memcpy(packed.data() + size_t(y) * size_t(row), rgb.constScanLine(y), size_t(row));
        data = packed.data();
    }
    return vips::VImage::new_from_memory(const_cast<void*>(data), size_t(row) * size_t(rgb.height()), rgb.width(),
                                         rgb.height(), 3, VIPS_FORMAT_UCHAR);
}

QImage to_qimage(vips::VImage image)
{
    // Brings any result to three 8-bit sRGB bands so its bytes match Format_RGB888 exactly.
    if (image.bands() != 3 || image.format() != VIPS_FORMAT_UCHAR)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    size_t size = 0;
    void* raw = image.write_to_memory(&size);
    // The buffer from write_to_memory is glib-allocated; the unique_ptr frees it with g_free on
    // every path, including the throws below.
    const std::unique_ptr<void, void (*)(void*)> owned(raw, g_free);
    QImage out(image.width(), image.height(), QImage::Format_RGB888);
    if (out.isNull())
        throw std::runtime_error("not enough memory for the image");
    const size_t row = size_t(image.width()) * 3;
    if (size < row * size_t(image.height()))
        throw std::runtime_error("libvips returned a short image");
    // Copied row by row because the QImage's scan lines may be padded while the vips buffer is
    // packed.
    for (int y = 0; y < out.height(); ++y)
        std::memcpy(out.scanLine(y), static_cast<const unsigned char*>(raw) + size_t(y) * row, row);
    return out;
}

QImage as_rgb888(const QImage& source)
{
    return source.format() == QImage::Format_RGB888 ? source : source.convertToFormat(QImage::Format_RGB888);
}

}  // namespace

namespace pdf_imaging {

QImage resize_lanczos(const QImage& source, int width, int height)
{
    if (source.isNull() || width < 1 || height < 1)
        throw std::invalid_argument("resize needs a non-empty image and a target of at least 1x1");
    const QImage rgb = as_rgb888(source);
    // Same size: the converted copy is returned and vips is never started.
    if (rgb.width() == width && rgb.height() == height)
        return rgb;
    ensure_vips();
    try {
        std::vector<unsigned char> packed;
        vips::VImage in = to_vips(rgb, packed);
        // Horizontal and vertical scales are given separately, so the aspect ratio may change; for
        // example, 200x100 to 100x100 uses 0.5 across and 1.0 down.
        vips::VImage out = in.resize(double(width) / rgb.width(),
                                     vips::VImage::option()
                                         ->set("vscale", double(height) / rgb.height())
                                         ->set("kernel", VIPS_KERNEL_LANCZOS3));
        // The scale can round to one pixel off the target; trim or extend the edge to hit it exactly.
        if (out.width() != width || out.height() != height) {
            if (out.width() > width || out.height() > height)
                out = out.crop(0, 0, std::min(out.width(), width), std::min(out.height(), height));
            // VIPS_EXTEND_COPY fills the added column or row by repeating the edge pixels rather
            // than with black.
            if (out.width() < width || out.height() < height)
                out = out.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        return to_qimage(out);
    } catch (const vips::VError& e) {
        // vips errors are rethrown as std::runtime_error, so callers catch a single type.
        throw std::runtime_error(std::string("cannot resize image: ") + e.what());
    }
}

QImage rotate_counter_clockwise(const QImage& source, double degrees)
{
    if (source.isNull())
        throw std::invalid_argument("rotate needs a non-empty image");
    const QImage rgb = as_rgb888(source);
    // Normalises the turn into [0, 360): -90 gives 270, 450 gives 90, and 360 gives 0.
    double turn = std::fmod(degrees, 360.0);
    if (turn < 0)
        turn += 360.0;
    if (turn == 0.0)
        return rgb;
    ensure_vips();
    try {
        std::vector<unsigned char> packed;
        vips::VImage in = to_vips(rgb, packed);
        // Quarter turns go through rot, which only moves pixels. Any other angle goes through
        // rotate with the matching clockwise angle, so 30 counter-clockwise becomes 330.
        vips::VImage out;
        // vips turns clockwise, so a counter-clockwise quarter turn is its 270.
        if (turn == 90.0)
            out = in.rot(VIPS_ANGLE_D270);
        else if (turn == 180.0)
            out = in.rot(VIPS_ANGLE_D180);
        else if (turn == 270.0)
            out = in.rot(VIPS_ANGLE_D90);
        else
            out = in.rotate(360.0 - turn);
        return to_qimage(out);
    } catch (const vips::VError& e) {
        throw std::runtime_error(std::string("cannot rotate image: ") + e.what());
    }
}

}  // namespace pdf_imaging
