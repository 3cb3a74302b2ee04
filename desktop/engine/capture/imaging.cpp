#include "desktop/engine/capture/imaging.h"

#include <QFile>
#include <QImageReader>
#include <QLoggingCategory>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <glib.h>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <vips/vips8>

using vips::VImage;

namespace imaging {
namespace {

std::once_flag g_vips_once;

// Decoded photos beyond Qt's default 256 MB would otherwise be refused outright.
constexpr int kAllocationLimitMb = 2048;
// The same bound for libvips, which has no allocation limit of its own: a preview whose header
// claims more pixels than four bytes each would fill under Qt's limit is refused before decoding,
// so a small compressed file cannot make the GUI thread decode gigabytes.
constexpr qint64 kMaxPreviewPixels = qint64(kAllocationLimitMb) * 1024 * 1024 / 4;

void check_preview_pixels(QSize size)
{
    if (qint64(size.width()) * size.height() > kMaxPreviewPixels)
        throw std::runtime_error("image of " + std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                                 " pixels exceeds the preview limit of " + std::to_string(kMaxPreviewPixels) +
                                 " pixels");
}

// Whether libvips opens `name` with one of its own raster loaders. Loaders libvips flags untrusted
// (PDF through poppler, SVG, ImageMagick and the like) never see a preview's file: a stored PDF is
// no image, and those parsers are not meant for files sent over the network.
bool trusted_vips_loader(const char* name)
{
    const char* loader = vips_foreign_find_load(name);
    if (!loader) {
        vips_error_clear();  // the "not a known file format" text would prefix the next real error
        return false;
    }
    const GType type = vips_type_find("VipsOperation", loader);
    if (!type)
        return false;
    auto* operation_class = static_cast<VipsOperationClass*>(g_type_class_ref(type));
    const bool trusted = !(operation_class->flags & VIPS_OPERATION_UNTRUSTED);
    g_type_class_unref(operation_class);
    return trusted;
}

// A memory image copied out of `data`, so it outlives the caller's buffer (copy_memory() on a
// memory image only takes another reference to the same buffer).
VImage copied_image(const void* data, size_t size, int width, int height, int bands, VipsBandFormat format)
{
    VipsImage* image = vips_image_new_from_memory_copy(data, size, width, height, bands, format);
    if (!image)
        throw vips::VError();
    return VImage(image);
}

std::runtime_error vips_failure(const vips::VError& e)
{
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return std::runtime_error(text);
}

// Qt's BMP reader fills a cut-short file's missing rows and reports nothing; the file header states
// the file's whole size (bytes 2 to 5, little-endian), which a complete file reaches.
bool bmp_is_cut_short(const QString& file_path)
{
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(6);
    if (head.size() < 6 || !head.startsWith("BM"))
        return false;
    const auto byte = [&](int i) { return static_cast<quint32>(static_cast<unsigned char>(head[i])); };
    const quint32 declared = byte(2) | byte(3) << 8 | byte(4) << 16 | byte(5) << 24;
    return static_cast<quint64>(file.size()) < declared;
}

QImage read_with_qt(const QString& file_path, bool preview = false)
{
    QImageReader reader(file_path);
    reader.setAutoTransform(false);
    if (preview)
        check_preview_pixels(reader.size());  // an invalid size (not known before decoding) passes
    if (reader.format() == "bmp" && bmp_is_cut_short(file_path))
        throw std::runtime_error("cannot read image file '" + file_path.toStdString() + "': the file is cut short");
    QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error("cannot identify image file '" + file_path.toStdString() + "': " +
                                 reader.errorString().toStdString());
    return image;
}

// QImage rows are padded; libvips wants them packed, and copy_memory keeps the image independent
// of the QImage's buffer.
VImage from_qimage(const QImage& source)
{
    if (source.isNull())
        throw std::runtime_error("empty image");
    QImage image;
    int bands = 3;
    if (source.format() == QImage::Format_Grayscale8 ||
        (source.format() == QImage::Format_Indexed8 && source.isGrayscale())) {
        image = source.convertToFormat(QImage::Format_Grayscale8);
        bands = 1;
    } else if (source.hasAlphaChannel()) {
        image = source.convertToFormat(QImage::Format_RGBA8888);
        bands = 4;
    } else {
        image = source.convertToFormat(QImage::Format_RGB888);
    }
    const int width = image.width();
    const int height = image.height();
    const size_t row_bytes = static_cast<size_t>(width) * bands;
    QByteArray packed(static_cast<qsizetype>(row_bytes * height), Qt::Uninitialized);
    for (int y = 0; y < height; ++y)
        std::memcpy(packed.data() + row_bytes * y, image.constScanLine(y), row_bytes);
    VImage copy = copied_image(packed.constData(), static_cast<size_t>(packed.size()), width, height, bands,
                               VIPS_FORMAT_UCHAR);
    return copy.copy(VImage::option()->set("interpretation",
                                           bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

// Down to 8 bits per band and 1 to 4 bands that map onto a QImage format.
VImage to_displayable(VImage image)
{
    const VipsInterpretation kind = image.interpretation();
    if (kind == VIPS_INTERPRETATION_CMYK || kind == VIPS_INTERPRETATION_LAB || kind == VIPS_INTERPRETATION_XYZ ||
        kind == VIPS_INTERPRETATION_RGB16 || kind == VIPS_INTERPRETATION_scRGB || kind == VIPS_INTERPRETATION_LABS ||
        kind == VIPS_INTERPRETATION_LCH || kind == VIPS_INTERPRETATION_HSV)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    else if (kind == VIPS_INTERPRETATION_GREY16)
        image = image.colourspace(VIPS_INTERPRETATION_B_W);
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() == 2)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() > 4)
        image = image.extract_band(0, VImage::option()->set("n", 4));
    return image;
}

QImage to_qimage(const VImage& source)
{
    const VImage image = to_displayable(source);
    const int width = image.width();
    const int height = image.height();
    const int bands = image.bands();
    QImage::Format format = QImage::Format_Grayscale8;
    if (bands == 3)
        format = QImage::Format_RGB888;
    else if (bands == 4)
        format = QImage::Format_RGBA8888;
    size_t size = 0;
    void* pixels = image.write_to_memory(&size);
    QImage result(width, height, format);
    const size_t row_bytes = static_cast<size_t>(width) * bands;
    if (result.isNull() || size < row_bytes * height) {
        g_free(pixels);
        throw std::runtime_error("image too large");
    }
    for (int y = 0; y < height; ++y)
        std::memcpy(result.scanLine(y), static_cast<const char*>(pixels) + row_bytes * y, row_bytes);
    g_free(pixels);
    return result;
}

bool vips_has_loader(const QByteArray& name)
{
    if (vips_foreign_find_load(name.constData()))
        return true;
    vips_error_clear();  // the "not a known file format" text would prefix the next real error
    return false;
}

// A truncated file is an error, not a half-grey page: libvips would otherwise fill in what is
// missing and only warn. The failure surfaces when the pixels are read.
VImage open_file(const QString& file_path, bool sequential = false)
{
    const QByteArray name = QFile::encodeName(file_path);
    // BMP (the scanner's files) and a few other formats have no libvips loader here. Qt reads only
    // those: a file libvips knows but cannot read stays unreadable.
    if (!vips_has_loader(name))
        return from_qimage(read_with_qt(file_path));
    vips::VOption* options = VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    if (sequential)
        options->set("access", VIPS_ACCESS_SEQUENTIAL);
    return VImage::new_from_file(name.constData(), options);
}

// libvips reports decoder trouble through GLib warnings, hundreds per damaged file; the failure
// itself comes back as an error, so the warnings only go to a debug category.
Q_LOGGING_CATEGORY(vips_log, "imaging.vips", QtCriticalMsg)

void forward_vips_message(const gchar*, GLogLevelFlags, const gchar* message, gpointer)
{
    qCDebug(vips_log, "%s", message);
}

VImage grey(VImage image)
{
    if (image.interpretation() == VIPS_INTERPRETATION_CMYK)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = to_displayable(image);
    if (image.bands() <= 2)
        return image.extract_band(0);
    // ITU-R 601-2 luma from the colour bands; an alpha band is ignored.
    VImage colour = image.extract_band(0, VImage::option()->set("n", 3));
    VImage weights = VImage::new_matrixv(3, 1, 0.299, 0.587, 0.114);
    return (colour.recomb(weights) + 0.5).cast(VIPS_FORMAT_UCHAR);
}

VImage autocontrast(const VImage& image)
{
    // Darkest and lightest value from one histogram pass (cheaper than min() and max()).
    size_t size = 0;
    void* counts = image.hist_find().cast(VIPS_FORMAT_UINT).write_to_memory(&size);
    const auto* bins = static_cast<const unsigned int*>(counts);
    const int entries = static_cast<int>(size / sizeof(unsigned int));
    int lo = 0;
    while (lo < entries && bins[lo] == 0)
        ++lo;
    int hi = entries - 1;
    while (hi > lo && bins[hi] == 0)
        --hi;
    g_free(counts);
    if (hi <= lo)
        return image;
    const double scale = 255.0 / (hi - lo);
    const double offset = -lo * scale;
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i) {
        const int value = static_cast<int>(i * scale + offset);  // truncated toward zero
        table[static_cast<size_t>(i)] = static_cast<unsigned char>(std::clamp(value, 0, 255));
    }
    const VImage lut = copied_image(table.data(), table.size(), 256, 1, 1, VIPS_FORMAT_UCHAR);
    return image.maplut(lut);
}

VImage sharpen(const VImage& image)
{
    VImage mask = VImage::new_matrixv(3, 3, -2.0, -2.0, -2.0, -2.0, 32.0, -2.0, -2.0, -2.0, -2.0);
    mask.set("scale", 16.0);
    mask.set("offset", 0.0);
    // Float, not integer precision: the integer path approximates the kernel in fixed point and is
    // off by one on flat areas. Rounded and clipped to 0..255 like the classic 8-bit filter.
    const VImage sum = image.conv(mask, VImage::option()->set("precision", VIPS_PRECISION_FLOAT));
    return (sum + 0.5).cast(VIPS_FORMAT_UCHAR);
}

VImage prepare(VImage image)
{
    // The grey image is read twice (histogram, pixels): keep it in memory once. The colour image is
    // only streamed through, so a sequential load suffices.
    VImage g = grey(std::move(image)).copy_memory();
    return (sharpen(autocontrast(g)) > 180.0).copy_memory();
}

QByteArray encoded_bytes(const VImage& image, const char* suffix)
{
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    QByteArray bytes(static_cast<const char*>(buffer), static_cast<qsizetype>(size));
    g_free(buffer);
    return bytes;
}

// Page images (RGB888) for the PDF viewer.

// A view of an RGB888 image's pixels as a vips image; `packed` keeps the rows contiguous when the
// QImage pads them (vips wants no row padding) and must outlive the result.
vips::VImage rgb_view(const QImage& rgb, std::vector<unsigned char>& packed)
{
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

QImage rgb888_of(vips::VImage image)
{
    if (image.bands() != 3 || image.format() != VIPS_FORMAT_UCHAR)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    size_t size = 0;
    void* raw = image.write_to_memory(&size);
    const std::unique_ptr<void, void (*)(void*)> owned(raw, g_free);
    QImage out(image.width(), image.height(), QImage::Format_RGB888);
    if (out.isNull())
        throw std::runtime_error("not enough memory for the image");
    const size_t row = size_t(image.width()) * 3;
    if (size < row * size_t(image.height()))
        throw std::runtime_error("libvips returned a short image");
    for (int y = 0; y < out.height(); ++y)
        std::memcpy(out.scanLine(y), static_cast<const unsigned char*>(raw) + size_t(y) * row, row);
    return out;
}

QImage as_rgb888(const QImage& source)
{
    return source.format() == QImage::Format_RGB888 ? source : source.convertToFormat(QImage::Format_RGB888);
}

}  // namespace

void initialise()
{
    std::call_once(g_vips_once, [] {
        if (VIPS_INIT("quillbox") != 0)
            throw std::runtime_error("libvips could not be started");
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                          forward_vips_message, nullptr);
        // Loads are cached by file name; a file rewritten under the same name would come back stale.
        vips_cache_set_max(0);
        QImageReader::setAllocationLimit(kAllocationLimitMb);
    });
}

QSize image_size(const QString& file_path)
{
    initialise();
    try {
        const VImage image = open_file(file_path);
        return {image.width(), image.height()};
    } catch (const vips::VError& e) {
        throw vips_failure(e);
    }
}

QSize preview_size(QSize original, int longest)
{
    const int width = original.width();
    const int height = original.height();
    if (width <= longest && height <= longest)
        return original;
    const double ratio = std::min(static_cast<double>(longest) / width, static_cast<double>(longest) / height);
    return {std::max(1, static_cast<int>(width * ratio)), std::max(1, static_cast<int>(height * ratio))};
}

QImage load_preview(const QString& file_path, int longest)
{
    initialise();
    try {
        const QByteArray name = QFile::encodeName(file_path);
        if (!trusted_vips_loader(name.constData())) {
            const QImage image = read_with_qt(file_path, true);
            const QSize target = preview_size(image.size(), longest);
            if (target == image.size())
                return image;
            VImage small = from_qimage(image).thumbnail_image(
                target.width(), VImage::option()
                                    ->set("height", target.height())
                                    ->set("size", VIPS_SIZE_FORCE)
                                    ->set("no_rotate", true));
            return to_qimage(small);
        }
        // Opening reads the header only; the pixels are decoded by the thumbnail or to_qimage below.
        const VImage header =
            VImage::new_from_file(name.constData(), VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        const QSize original(header.width(), header.height());
        check_preview_pixels(original);
        const QSize target = preview_size(original, longest);
        if (target == original)
            return to_qimage(header);
        // FORCE gives exactly the truncated size; thumbnail shrinks on load where it can, then
        // finishes with Lanczos3.
        VImage small = VImage::thumbnail(name.constData(), target.width(),
                                         VImage::option()
                                             ->set("height", target.height())
                                             ->set("size", VIPS_SIZE_FORCE)
                                             ->set("no_rotate", true)
                                             ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        return to_qimage(small);
    } catch (const vips::VError& e) {
        throw vips_failure(e);
    }
}

LoadedPage load_page(const QString& file_path, int longest)
{
    initialise();
    try {
        // Decoded once into memory; the preview is resampled from those pixels.
        const VImage whole = open_file(file_path).copy_memory();
        LoadedPage page;
        page.image = to_qimage(whole);
        const QSize target = preview_size(page.image.size(), longest);
        if (target == page.image.size()) {
            page.preview = page.image;
            return page;
        }
        page.preview = to_qimage(whole.thumbnail_image(target.width(), VImage::option()
                                                                           ->set("height", target.height())
                                                                           ->set("size", VIPS_SIZE_FORCE)
                                                                           ->set("no_rotate", true)));
        return page;
    } catch (const vips::VError& e) {
        throw vips_failure(e);
    }
}

QByteArray png_bytes(const QImage& image)
{
    initialise();
    try {
        return encoded_bytes(from_qimage(image), ".png");
    } catch (const vips::VError& e) {
        throw vips_failure(e);
    }
}

QImage preprocess_for_ocr(const QString& file_path)
{
    initialise();
    try {
        return to_qimage(prepare(open_file(file_path, true)));
    } catch (const vips::VError& e) {
        throw vips_failure(e);
    }
}

QImage preprocess_for_ocr(const QImage& image)
{
    initialise();
    try {
        return to_qimage(prepare(from_qimage(image)));
    } catch (const vips::VError& e) {
        throw vips_failure(e);
    }
}

QByteArray preprocessed_pnm(const QString& file_path)
{
    initialise();
    try {
        return encoded_bytes(prepare(open_file(file_path, true)), ".pbm");
    } catch (const vips::VError& e) {
        throw vips_failure(e);
    }
}

QByteArray preprocessed_pnm(const QImage& image)
{
    initialise();
    try {
        return encoded_bytes(prepare(from_qimage(image)), ".pbm");
    } catch (const vips::VError& e) {
        throw vips_failure(e);
    }
}

QByteArray to_pnm(const QImage& image)
{
    initialise();
    try {
        VImage v = from_qimage(image);
        if (v.bands() == 4)
            v = v.extract_band(0, VImage::option()->set("n", 3));
        return encoded_bytes(v, v.bands() == 1 ? ".pgm" : ".ppm");
    } catch (const vips::VError& e) {
        throw vips_failure(e);
    }
}

QImage load_image(const QString& file_path)
{
    initialise();
    try {
        return to_qimage(open_file(file_path));
    } catch (const vips::VError& e) {
        throw vips_failure(e);
    }
}

QImage resize_lanczos(const QImage& source, int width, int height)
{
    if (source.isNull() || width < 1 || height < 1)
        throw std::invalid_argument("resize needs a non-empty image and a target of at least 1x1");
    const QImage rgb = as_rgb888(source);
    if (rgb.width() == width && rgb.height() == height)
        return rgb;
    imaging::initialise();
    try {
        std::vector<unsigned char> packed;
        vips::VImage in = rgb_view(rgb, packed);
        vips::VImage out = in.resize(double(width) / rgb.width(),
                                     vips::VImage::option()
                                         ->set("vscale", double(height) / rgb.height())
                                         ->set("kernel", VIPS_KERNEL_LANCZOS3));
        // The scale can round to one pixel off the target; trim or extend the edge to hit it exactly.
        if (out.width() != width || out.height() != height) {
            if (out.width() > width || out.height() > height)
                out = out.crop(0, 0, std::min(out.width(), width), std::min(out.height(), height));
            if (out.width() < width || out.height() < height)
                out = out.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        return rgb888_of(out);
    } catch (const vips::VError& e) {
        throw std::runtime_error(std::string("cannot resize image: ") + e.what());
    }
}

QImage rotate_counter_clockwise(const QImage& source, double degrees)
{
    if (source.isNull())
        throw std::invalid_argument("rotate needs a non-empty image");
    const QImage rgb = as_rgb888(source);
    double turn = std::fmod(degrees, 360.0);
    if (turn < 0)
        turn += 360.0;
    if (turn == 0.0)
        return rgb;
    imaging::initialise();
    try {
        std::vector<unsigned char> packed;
        vips::VImage in = rgb_view(rgb, packed);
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
        return rgb888_of(out);
    } catch (const vips::VError& e) {
        throw std::runtime_error(std::string("cannot rotate image: ") + e.what());
    }
}

}  // namespace imaging
