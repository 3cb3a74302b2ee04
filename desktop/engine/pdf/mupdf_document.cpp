#include "desktop/engine/pdf/mupdf_document.h"

#include <QFile>
#include <cmath>
#include <string>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

// MuPDF reports errors with setjmp/longjmp: inside fz_try no C++ object may be built or destroyed and
// nothing may return; the C++ exception is thrown only after fz_catch has left MuPDF's try stack.

namespace {
// Bounds what one document may keep in MuPDF's resource cache; several viewer windows each hold one.
constexpr size_t kStoreBytes = 64u << 20;

void discard_message(void*, const char*) {}

[[noreturn]] void throw_caught(fz_context* ctx, const char* what)
{
    const char* message = fz_caught_message(ctx);
    throw MupdfError(std::string(what) + ": " + (message && *message ? message : "unknown MuPDF error"));
}
}  // namespace

struct MupdfDocument::Impl {
    fz_context* ctx = nullptr;
    fz_document* doc = nullptr;
    int pages = 0;

    ~Impl()
    {
        if (ctx) {
            fz_drop_document(ctx, doc);
            fz_drop_context(ctx);
        }
    }

    void check_index(int index) const
    {
        if (index < 0 || index >= pages)
            throw MupdfError("page " + std::to_string(index + 1) + " does not exist");
    }

    fz_rect bounds(int index) const
    {
        check_index(index);
        fz_page* page = nullptr;
        fz_rect rect = fz_empty_rect;
        fz_var(page);
        fz_var(rect);
        fz_try(ctx)
        {
            page = fz_load_page(ctx, doc, index);
            rect = fz_bound_page(ctx, page);
        }
        fz_always(ctx) { fz_drop_page(ctx, page); }
        fz_catch(ctx) { throw_caught(ctx, "cannot load page"); }
        return rect;
    }
};

MupdfDocument::MupdfDocument(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
MupdfDocument::~MupdfDocument() = default;

std::unique_ptr<MupdfDocument> MupdfDocument::open(const QString& path)
{
    auto impl = std::make_unique<Impl>();
    impl->ctx = fz_new_context(nullptr, nullptr, kStoreBytes);
    if (!impl->ctx)
        throw MupdfError("cannot create MuPDF context");
    fz_context* ctx = impl->ctx;
    fz_set_warning_callback(ctx, discard_message, nullptr);
    fz_set_error_callback(ctx, discard_message, nullptr);

    const QByteArray name = QFile::encodeName(path);
    fz_document* doc = nullptr;
    int pages = 0;
    int locked = 0;
    int repaired = 0;
    fz_var(doc);
    fz_var(pages);
    fz_var(locked);
    fz_var(repaired);
    fz_try(ctx)
    {
        fz_register_document_handlers(ctx);
        doc = fz_open_document(ctx, name.constData());
        // An encrypted file opens, but its pages read as none (or as garbage) until it is unlocked.
        locked = fz_needs_password(ctx, doc);
        if (!locked) {
            pages = fz_count_pages(ctx, doc);
            if (pdf_document* pdf = pdf_specifics(ctx, doc))
                repaired = pdf_was_repaired(ctx, pdf);
        }
    }
    fz_catch(ctx)
    {
        fz_drop_document(ctx, doc);
        throw_caught(ctx, "cannot open document");
    }
    if (locked) {
        fz_drop_document(ctx, doc);
        throw MupdfPasswordRequired();
    }
    // A truncated or damaged file that MuPDF had to rebuild and still found no page in is no document;
    // a sound file without pages is.
    if (repaired && pages == 0) {
        fz_drop_document(ctx, doc);
        throw MupdfError("cannot open document: the file is damaged and no page could be read");
    }
    impl->doc = doc;
    impl->pages = pages;
    return std::unique_ptr<MupdfDocument>(new MupdfDocument(std::move(impl)));
}

int MupdfDocument::page_count() const { return m_impl->pages; }

QSizeF MupdfDocument::page_size(int index) const
{
    const fz_rect rect = m_impl->bounds(index);
    return {rect.x1 - rect.x0, rect.y1 - rect.y0};
}

namespace {

// The pixel box of the page at `scale`, shrunk to the largest scale that keeps it within max_pixels.
struct PageBox {
    fz_irect box;
    double scale;
};

PageBox page_box(const fz_rect& page_rect, int index, double scale, std::int64_t max_pixels)
{
    const double width_pt = page_rect.x1 - page_rect.x0;
    const double height_pt = page_rect.y1 - page_rect.y0;
    if (!std::isfinite(width_pt) || !std::isfinite(height_pt) || width_pt <= 0 || height_pt <= 0)
        throw MupdfError("page " + std::to_string(index + 1) + " has no area");
    if (max_pixels < 1)
        max_pixels = 1;

    double s = scale;
    if (width_pt * s * height_pt * s > double(max_pixels))
        s = std::sqrt(double(max_pixels) / (width_pt * height_pt));
    fz_irect box{};
    for (int attempt = 0;; ++attempt) {
        box = fz_round_rect(fz_transform_rect(page_rect, fz_scale(float(s), float(s))));
        const std::int64_t w = std::max(1, box.x1 - box.x0);
        const std::int64_t h = std::max(1, box.y1 - box.y0);
        // Rounding outwards can add a row and a column; shrink until the cap holds.
        if (w * h <= max_pixels || attempt > 20)
            break;
        s *= 0.995;
    }
    return {box, s};
}

QImage blank_image(int w, int h, int index)
{
    QImage image(w, h, QImage::Format_RGB32);
    if (image.isNull())
        throw MupdfError("not enough memory for page " + std::to_string(index + 1));
    return image;
}

}  // namespace

// A target image's rows and the matrix that draws the page into them; taken before fz_try, where no
// Qt call may run.
struct MupdfDocument::Drawing {
    unsigned char* samples = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    fz_matrix ctm = fz_identity;
};

namespace {

MupdfDocument::Drawing drawing_into(QImage& image, fz_matrix ctm)
{
    return {image.bits(), image.width(), image.height(), int(image.bytesPerLine()), ctm};
}

// The matrix that maps the page's bounds exactly onto `size` pixels, each direction by its own factor.
fz_matrix squeeze_onto(const fz_rect& page_rect, QSize size)
{
    const float sx = float(size.width() / double(page_rect.x1 - page_rect.x0));
    const float sy = float(size.height() / double(page_rect.y1 - page_rect.y0));
    return fz_concat(fz_translate(-page_rect.x0, -page_rect.y0), fz_scale(sx, sy));
}

}  // namespace

void MupdfDocument::draw(int index, const Drawing& d) const
{
    fz_context* ctx = m_impl->ctx;
    fz_page* page = nullptr;
    fz_pixmap* pix = nullptr;
    fz_device* dev = nullptr;
    fz_var(page);
    fz_var(pix);
    fz_var(dev);
    fz_try(ctx)
    {
        page = fz_load_page(ctx, m_impl->doc, index);
        // The draw device writes straight into the image's rows: blue, green, red and an alpha byte that
        // stays opaque over the white ground, which is Qt's RGB32 in memory.
        pix = fz_new_pixmap_with_data(ctx, fz_device_bgr(ctx), d.width, d.height, nullptr, 1, d.stride, d.samples);
        fz_clear_pixmap_with_value(ctx, pix, 0xff);
        dev = fz_new_draw_device(ctx, fz_identity, pix);
        fz_run_page(ctx, page, dev, d.ctm, nullptr);
        fz_close_device(ctx, dev);
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, dev);
        fz_drop_pixmap(ctx, pix);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) { throw_caught(ctx, "cannot render page"); }
}

QImage MupdfDocument::render_page(int index, double scale, std::int64_t max_pixels) const
{
    const fz_rect page_rect = m_impl->bounds(index);
    const PageBox fit = page_box(page_rect, index, scale, max_pixels);
    const float s = float(fit.scale);
    QImage image = blank_image(std::max(1, fit.box.x1 - fit.box.x0), std::max(1, fit.box.y1 - fit.box.y0), index);
    // The page starts at the image's origin.
    draw(index, drawing_into(image, fz_concat(fz_scale(s, s), fz_translate(float(-fit.box.x0), float(-fit.box.y0)))));
    return image;
}

QImage MupdfDocument::render_squeezed(int index, QSize size) const
{
    if (size.width() < 1 || size.height() < 1)
        throw MupdfError("a picture of a page needs at least 1x1 pixels");
    const fz_rect page_rect = m_impl->bounds(index);
    const double width_pt = page_rect.x1 - page_rect.x0;
    const double height_pt = page_rect.y1 - page_rect.y0;
    if (!std::isfinite(width_pt) || !std::isfinite(height_pt) || width_pt <= 0 || height_pt <= 0)
        throw MupdfError("page " + std::to_string(index + 1) + " has no area");
    QImage image = blank_image(size.width(), size.height(), index);
    draw(index, drawing_into(image, squeeze_onto(page_rect, size)));
    return image;
}

QByteArray MupdfDocument::single_page_pdf(int index) const
{
    m_impl->check_index(index);
    fz_context* ctx = m_impl->ctx;
    pdf_document* source = nullptr;
    fz_var(source);
    fz_try(ctx) { source = pdf_specifics(ctx, m_impl->doc); }
    fz_catch(ctx) { throw_caught(ctx, "cannot read document"); }
    if (!source)
        throw MupdfError("the document is not a PDF file");

    pdf_document* target = nullptr;
    fz_buffer* buffer = nullptr;
    fz_output* out = nullptr;
    fz_var(target);
    fz_var(buffer);
    fz_var(out);
    fz_try(ctx)
    {
        target = pdf_create_document(ctx);
        pdf_graft_page(ctx, target, -1, source, index);
        buffer = fz_new_buffer(ctx, 64 * 1024);
        out = fz_new_output_with_buffer(ctx, buffer);
        pdf_write_document(ctx, target, out, &pdf_default_write_options);
        fz_close_output(ctx, out);
    }
    fz_always(ctx)
    {
        fz_drop_output(ctx, out);
        pdf_drop_document(ctx, target);
    }
    fz_catch(ctx)
    {
        fz_drop_buffer(ctx, buffer);
        throw_caught(ctx, "cannot copy page");
    }
    unsigned char* data = nullptr;
    const size_t size = fz_buffer_storage(ctx, buffer, &data);
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    fz_drop_buffer(ctx, buffer);
    return bytes;
}
