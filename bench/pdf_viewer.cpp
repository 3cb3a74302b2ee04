// Loading a 50-page PDF into the viewer (render every page at 2x, thumbnails, first page) against
// `mutool draw -r 144 -o /dev/null` on the same file. Target: the viewer within 1.3 times mutool.
#include "desktop/pdf/pdf_viewer.h"
#include "ui/ui_services.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

void write_document(const QString& file, int pages)
{
    QPdfWriter writer(file);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::Letter));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    QFont font = painter.font();
    font.setPointSize(10);
    painter.setFont(font);
    for (int p = 0; p < pages; ++p) {
        if (p > 0)
            writer.newPage();
        painter.fillRect(QRectF(40, 40, 532, 60), QColor("#dde4ee"));
        painter.drawText(QPointF(50, 75), QStringLiteral("Statement page %1").arg(p + 1));
        for (int line = 0; line < 50; ++line)
            painter.drawText(QPointF(50, 130 + line * 12),
                             QStringLiteral("%1  Item %2 of the account, with a description long enough to fill a line  %3.%4")
                                 .arg(line + 1).arg(p * 50 + line).arg(line * 7).arg(line % 100, 2, 10, QLatin1Char('0')));
        painter.drawEllipse(QRectF(400, 680, 120, 60));
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long peak_kib(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fifty.pdf"));
    write_document(file, 50);
    constexpr int kRounds = 5;

    std::vector<double> mutool_ms;
    for (int i = 0; i < kRounds; ++i) {
        QProcess mutool;
        QElapsedTimer timer;
        timer.start();
        mutool.start(QStringLiteral("mutool"), {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"),
                                                QStringLiteral("144"), QStringLiteral("-o"),
                                                QStringLiteral("/dev/null"), file});
        if (!mutool.waitForFinished(-1) || mutool.exitCode() != 0) {
            std::fprintf(stderr, "mutool draw failed: %s\n", qPrintable(mutool.errorString()));
            return 1;
        }
        mutool_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    std::vector<double> viewer_ms;
    QWidget host;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        {
            PDFViewer viewer(&host, file);
            if (viewer.images.size() != 50) {
                std::fprintf(stderr, "viewer loaded %zu pages\n", viewer.images.size());
                return 1;
            }
            viewer_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    const double viewer = median(viewer_ms);
    const double mutool = median(mutool_ms);
    std::printf("50-page PDF, median of %d rounds\n", kRounds);
    std::printf("  viewer load (render 2x, thumbnails, first page): %8.1f ms\n", viewer);
    std::printf("  mutool draw -r 144 -o /dev/null:                 %8.1f ms\n", mutool);
    std::printf("  ratio viewer/mutool: %.2fx (target <= 1.30x) %s\n", viewer / mutool,
                viewer / mutool <= 1.3 ? "OK" : "ABOVE TARGET");
    std::printf("  peak memory: viewer process %ld MiB, mutool %ld MiB\n", peak_kib(RUSAGE_SELF) / 1024,
                peak_kib(RUSAGE_CHILDREN) / 1024);
    return 0;
}
