#pragma once
// QR codes of the phone upload addresses, drawn black on white into a QImage. The one wrapper of the QR
// encoding library: its header stays inside qr_code.cpp.
#include <QByteArray>
#include <QImage>

#include <string>

namespace http {

enum class QrErrorCorrection { L, M, Q, H };

// `text` in the smallest QR version that holds it at `level`: `module_pixels` pixels per module and a
// quiet zone of `border_modules` modules on every side. Throws std::invalid_argument for a text that no
// version holds (or that holds a NUL byte) and std::runtime_error when the encoder fails otherwise.
QImage qr_code_image(const std::string& text, QrErrorCorrection level, int module_pixels = 10,
                     int border_modules = 4);

// The image as PNG bytes; throws std::runtime_error when it cannot be written.
QByteArray png_bytes(const QImage& image);
// "data:image/png;base64," and the standard Base64 form of the image's PNG bytes.
std::string png_data_url(const QImage& image);

}  // namespace http
