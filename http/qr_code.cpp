#include "http/qr_code.h"

#include <qrencode.h>

#include <QBuffer>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace http {
namespace {

QRecLevel level_of(QrErrorCorrection level)
{
    switch (level) {
    case QrErrorCorrection::L: return QR_ECLEVEL_L;
    case QrErrorCorrection::M: return QR_ECLEVEL_M;
    case QrErrorCorrection::Q: return QR_ECLEVEL_Q;
    case QrErrorCorrection::H: return QR_ECLEVEL_H;
    }
    return QR_ECLEVEL_M;
}

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QImage qr_code_image(const std::string& text, QrErrorCorrection level, int module_pixels, int border_modules)
{
    if (text.find('\0') != std::string::npos)
        throw std::invalid_argument("a QR code text cannot hold a NUL byte");
    if (module_pixels < 1 || border_modules < 0)
        throw std::invalid_argument("bad QR code geometry");
    // Version 0 asks for the smallest version that fits; the 8-bit hint with case sensitivity lets the
    // encoder still use its compact modes for runs of digits and capitals.
    errno = 0;
    const std::unique_ptr<QRcode, QrFree> code(
        QRcode_encodeString(text.c_str(), 0, level_of(level), QR_MODE_8, 1));
    if (!code) {
        if (errno == ERANGE)
            throw std::invalid_argument("the text is too long for a QR code");
        throw std::runtime_error(std::string("QR encoding failed: ") + std::strerror(errno ? errno : EINVAL));
    }
    const int modules = code->width;
    const int side = (modules + 2 * border_modules) * module_pixels;
    QImage image(side, side, QImage::Format_Grayscale8);
    if (image.isNull())
        throw std::runtime_error("no memory for the QR code image");
    image.fill(255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Bit 0 of each module byte is its colour; the other bits tell what part of the symbol it is.
            if (!(code->data[y * modules + x] & 1))
                continue;
            const int left = (x + border_modules) * module_pixels;
            const int top = (y + border_modules) * module_pixels;
            for (int row = top; row < top + module_pixels; ++row)
                std::memset(image.scanLine(row) + left, 0, static_cast<std::size_t>(module_pixels));
        }
    }
    return image;
}

QByteArray png_bytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        throw std::runtime_error("the QR code could not be written as PNG");
    return bytes;
}

std::string png_data_url(const QImage& image)
{
    return "data:image/png;base64," + png_bytes(image).toBase64().toStdString();
}

}  // namespace http
