#pragma once
// One open document behind MuPDF. Every MuPDF call runs inside MuPDF's own error handling and comes
// back as a MupdfError, so a damaged or hostile file never unwinds through our frames with longjmp.
// An object and its context belong to one thread (the GUI thread here).
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <cstdint>
#include <memory>
#include <stdexcept>

class MupdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The document is encrypted with a password; nothing of it can be read without one.
class MupdfPasswordRequired final : public MupdfError {
public:
    MupdfPasswordRequired() : MupdfError("the document is password-protected") {}
};

class MupdfDocument final {
public:
    // Throws MupdfPasswordRequired for a password-protected file, MupdfError when it cannot be opened.
    static std::unique_ptr<MupdfDocument> open(const QString& path);
    ~MupdfDocument();
    MupdfDocument(const MupdfDocument&) = delete;
    MupdfDocument& operator=(const MupdfDocument&) = delete;

    int page_count() const;
    // The page's bounds in points.
    QSizeF page_size(int index) const;
    // The page rendered into an RGB image (Format_RGB32: no alpha, the form the screen takes without a
    // conversion) at `scale` times its size in points; when that would exceed `max_pixels`, at the
    // largest scale that stays within it. Never smaller than 1x1.
    QImage render_page(int index, double scale, std::int64_t max_pixels) const;
    // The whole page drawn squeezed into exactly `size` pixels (proportions not kept), at that size: a
    // thumbnail without the large image. Format_RGB32.
    QImage render_squeezed(int index, QSize size) const;
    // A new PDF document that holds only that page, as file bytes. Throws for documents that are not PDF.
    QByteArray single_page_pdf(int index) const;

    struct Drawing;

private:
    struct Impl;
    void draw(int index, const Drawing& drawing) const;
    explicit MupdfDocument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};
