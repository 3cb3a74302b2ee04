// Loading a 50-page PDF into the viewer (render every page at 2x, thumbnails, first page) against
// `mutool draw -r 144 -F pnm -o /dev/null` on the same file: both render every page at 144 dpi into RGB
// pixels. Without -F pnm, mutool picks PNG from no file name and spends most of its time compressing,
// which the viewer never does. Rounds alternate between the two; the medians and their ratio are
// printed (target: the viewer within 1.3 times mutool).
#include "bench/bench_support.h"
#include "desktop/pdf/pdf_viewer.h"
#include "ui/ui_services.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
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

long peak_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs the command and waits for it; false when it failed. posix_spawn starts the child without
// copying this (large) process first, so the time is mutool's alone.
bool run_command(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    constexpr int kRounds = 7;
    std::printf("reference: mutool draw -q -r 144 -F pnm -o /dev/null fifty.pdf\n");

    const std::vector<std::string> mutool_command = {"mutool", "draw", "-q", "-r", "144", "-F", "pnm", "-o",
                                                     "/dev/null", file.toStdString()};
    std::vector<double> mutool_ms;
    std::vector<double> viewer_ms;
    QWidget host;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!run_command(mutool_command)) {
            std::fprintf(stderr, "mutool draw failed\n");
            return 1;
        }
        mutool_ms.push_back(double(timer.nsecsElapsed()) / 1e6);

        timer.restart();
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

    const double viewer = bench::median(viewer_ms);
    const double mutool = bench::median(mutool_ms);
    std::printf("50-page PDF, median of %d rounds\n", kRounds);
    std::printf("  viewer load (render 2x, thumbnails, first page): %8.1f ms\n", viewer);
    std::printf("  mutool draw -r 144 -F pnm -o /dev/null:         %8.1f ms\n", mutool);
    std::printf("  ratio viewer/mutool: %.2fx (target <= 1.30x) %s, load %.1f\n", viewer / mutool,
                viewer / mutool <= 1.3 ? "OK" : "ABOVE TARGET", bench::load_average());
    // The viewer keeps every page image (some 290 MB here); the later rounds reuse the memory the
    // earlier ones gave back, the first touches it fresh, page fault by page fault. mutool needs one
    // page's pixels at a time.
    std::printf("  first round (the viewer's memory still fresh): viewer %.1f ms, mutool %.1f ms\n",
                viewer_ms.front(), mutool_ms.front());
    std::printf("  peak memory of the viewer's process: %ld MiB\n", peak_kib() / 1024);
    return 0;
}
