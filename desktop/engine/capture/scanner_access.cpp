/*
 * Gives the program access to SANE scanners: a once-only library start, the device list, and the
 * scan of one page into a QImage. available() starts the library on its first call and keeps the
 * result and any error; device_names() and acquire_page() need it and then hold the same mutex
 * while they call the backend, so one scanner operation runs at a time. acquire_page() opens the
 * device through a guard that closes it on every exit, reads frames up to the one marked last, and
 * assemble() turns one gray frame, one RGB frame or separate colour frames into an 8-bit image.
 */
#include "desktop/engine/capture/scanner_access.h"

#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sane/sane.h>
#include <vector>

namespace scanner {
namespace {

// Guards the three flags below and every SANE call; it is not recursive, so nothing may take it
// twice on one thread.
std::mutex g_mutex;
// Set by the first attempt whether or not it succeeds, so a failed start is not retried and
// g_error keeps its status text.
bool g_tried = false;
bool g_ready = false;
QString g_error;

// At the end of the process: the backends free their device lists and unload. A scan still running
// on a detached worker keeps the lock; its backend is then left as it is.
void exit_at_end()
{
    if (!g_mutex.try_lock())
        return;
    if (g_ready)
        sane_exit();
    g_ready = false;
    g_mutex.unlock();
}

void init_locked()
{
    g_tried = true;
    SANE_Int version = 0;
    const SANE_Status status = sane_init(&version, nullptr);
    g_ready = status == SANE_STATUS_GOOD;
    g_error = g_ready ? QString() : QString::fromUtf8(sane_strstatus(status));
    // Registered only after a successful start, and only once because g_tried stops a second
    // start.
    if (g_ready)
        std::atexit(exit_at_end);
}

QString status_text(SANE_Status status)
{
    return QString::fromUtf8(sane_strstatus(status));
}

// Closes the device however the scan ends.
class OpenDevice {
public:
    explicit OpenDevice(const QString& name)
    {
        const QByteArray utf8 = name.toUtf8();
        const SANE_Status status = sane_open(utf8.constData(), &m_handle);
        if (status != SANE_STATUS_GOOD)
            throw ScanError("Cannot open scanner '" + name.toStdString() + "': " + status_text(status).toStdString());
    }
    ~OpenDevice()
    {
        sane_cancel(m_handle);
        sane_close(m_handle);
    }
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;
    SANE_Handle handle() const { return m_handle; }

private:
    SANE_Handle m_handle = nullptr;
};

// lines is the count of whole lines actually received, which can differ from parameters.lines.
struct Frame {
    SANE_Parameters parameters{};
    QByteArray data;
    int lines = 0;
};

// One sample of a frame as 8 bits. Lineart marks black with 1; 16-bit samples are in host order.
int sample(const Frame& frame, int row, int index)
{
    // Rows are found with bytes_per_line, so any padding at the end of a line is skipped.
    const auto* line = reinterpret_cast<const unsigned char*>(frame.data.constData()) +
                       static_cast<qsizetype>(row) * frame.parameters.bytes_per_line;
    switch (frame.parameters.depth) {
    case 1: {
        // Bits are read most significant first: index 10 reads byte 1 shifted right by 5.
        const bool bit = (line[index / 8] >> (7 - index % 8)) & 1;
        // In a gray frame a set bit is black (0); in a colour frame it is full intensity (255).
        if (frame.parameters.format == SANE_FRAME_GRAY)
            return bit ? 0 : 255;
        return bit ? 255 : 0;
    }
    case 16: {
        std::uint16_t value = 0;
        std::memcpy(&value, line + static_cast<qsizetype>(index) * 2, 2);
        // Keeps only the high byte: 0xABCD becomes 0xAB, 171.
        return value >> 8;
    }
    default:
        return line[index];
    }
}

QImage assemble(const std::vector<Frame>& frames)
{
    const Frame& first = frames.front();
    const int width = first.parameters.pixels_per_line;
    // The shortest frame sets the height, so no colour pass is read beyond the lines it delivered.
    int height = first.lines;
    for (const Frame& f : frames)
        height = std::min(height, f.lines);
    if (width <= 0 || height <= 0)
        throw ScanError("The scanner delivered an empty image");

    if (first.parameters.format == SANE_FRAME_GRAY && frames.size() == 1) {
        QImage image(width, height, QImage::Format_Grayscale8);
        for (int y = 0; y < height; ++y) {
            uchar* out = image.scanLine(y);
            for (int x = 0; x < width; ++x)
                out[x] = static_cast<uchar>(sample(first, y, x));
        }
        return image;
    }
    QImage image(width, height, QImage::Format_RGB888);
    if (first.parameters.format == SANE_FRAME_RGB) {
        for (int y = 0; y < height; ++y) {
            uchar* out = image.scanLine(y);
            // An RGB frame interleaves its samples, so a row holds width * 3 of them, copied in
            // order.
            for (int x = 0; x < width * 3; ++x)
                out[x] = static_cast<uchar>(sample(first, y, x));
        }
        return image;
    }
    // Three-pass scanners send one frame per colour.
    image.fill(Qt::black);
    for (const Frame& f : frames) {
        int channel = 0;
        if (f.parameters.format == SANE_FRAME_GREEN)
            channel = 1;
        else if (f.parameters.format == SANE_FRAME_BLUE)
            channel = 2;
        else if (f.parameters.format != SANE_FRAME_RED)
            throw ScanError("The scanner sent an unsupported frame format");
        for (int y = 0; y < height; ++y) {
            uchar* out = image.scanLine(y);
            for (int x = 0; x < width; ++x)
                out[x * 3 + channel] = static_cast<uchar>(sample(f, y, x));
        }
    }
    return image;
}

}  // namespace

bool available()
{
    std::lock_guard lock(g_mutex);
    if (!g_tried)
        init_locked();
    return g_ready;
}

QString init_error()
{
    std::lock_guard lock(g_mutex);
    return g_error;
}

bool initialised()
{
    std::lock_guard lock(g_mutex);
    return g_tried;
}

QString chosen_device()
{
    return qEnvironmentVariable("SANE_DEFAULT_DEVICE").trimmed();
}

QStringList device_names()
{
    // available() takes the lock itself, so it runs before the lock below; calling it under the
    // lock would deadlock.
    if (!available())
        throw ScanError("Scanner access is not available: " + init_error().toStdString());
    std::lock_guard lock(g_mutex);
    const SANE_Device** devices = nullptr;
    const SANE_Status status = sane_get_devices(&devices, SANE_FALSE);
    if (status != SANE_STATUS_GOOD)
        throw ScanError("Cannot list scanners: " + status_text(status).toStdString());
    QStringList names;
    // The backend's list ends with a null entry; a null list gives no names.
    for (int i = 0; devices && devices[i]; ++i)
        names.append(QString::fromUtf8(devices[i]->name));
    return names;
}

std::optional<QImage> acquire_page(const QString& device)
{
    if (!available())
        throw ScanError("Scanner access is not available: " + init_error().toStdString());
    std::lock_guard lock(g_mutex);
    OpenDevice open(device);
    std::vector<Frame> frames;
    // One 64 KiB buffer is reused for every read of every frame.
    std::vector<unsigned char> chunk(64 * 1024);
    for (;;) {
        SANE_Status status = sane_start(open.handle());
        // A cancel from the device, here or while reading, gives no page rather than an error.
        if (status == SANE_STATUS_CANCELLED)
            return std::nullopt;
        if (status != SANE_STATUS_GOOD)
            throw ScanError("Cannot start the scan: " + status_text(status).toStdString());
        Frame frame;
        status = sane_get_parameters(open.handle(), &frame.parameters);
        if (status != SANE_STATUS_GOOD)
            throw ScanError("Cannot read the scan parameters: " + status_text(status).toStdString());
        const SANE_Parameters& p = frame.parameters;
        // A positive bytes_per_line is also needed for the division that counts lines below.
        if (p.format > SANE_FRAME_BLUE || (p.depth != 1 && p.depth != 8 && p.depth != 16) || p.bytes_per_line <= 0)
            throw ScanError("The scanner sent an unsupported image format");
        for (;;) {
            SANE_Int length = 0;
            status = sane_read(open.handle(), chunk.data(), static_cast<SANE_Int>(chunk.size()), &length);
            if (status == SANE_STATUS_EOF)
                break;
            if (status == SANE_STATUS_CANCELLED)
                return std::nullopt;
            if (status != SANE_STATUS_GOOD)
                throw ScanError("Error while reading from the scanner: " + status_text(status).toStdString());
            frame.data.append(reinterpret_cast<const char*>(chunk.data()), length);
        }
        // A hand scanner reports lines = -1: the length is known only at the end.
        frame.lines = static_cast<int>(frame.data.size() / p.bytes_per_line);
        if (p.lines > 0)
            frame.lines = std::min(frame.lines, p.lines);
        const bool last = p.last_frame;
        frames.push_back(std::move(frame));
        if (last)
            break;
        // Checked after the push: a fourth frame may end the page if it is marked last, but a
        // fourth that is not last throws.
        if (frames.size() > 3)
            throw ScanError("The scanner sent more frames than one page holds");
    }
    // The lock and the open device are still held while the image is assembled; the device closes
    // as the function returns.
    return assemble(frames);
}

}  // namespace scanner
