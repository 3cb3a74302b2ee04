// A PDF's first open in the viewer: from building the viewer to its first page on screen, against
// `mutool draw -q -r 144 -F pnm -o /dev/null FILE 1`, a fresh process that draws the same page at the
// same 144 dpi into RGB pixels (without -F pnm, mutool picks PNG and spends its time compressing, which
// the viewer never does). Cold: each of our rounds is a fresh process of this benchmark that opens the
// file once (MuPDF and the viewer met for the first time), timed inside it from the viewer's
// construction, after its QApplication and a window with text are up, as a user opens a file in the
// running program;
// mutool is cold the same way. Warm: a further viewer on the same file in this process. At 1, 50 and
// 500 pages, rounds alternating; the verdict is the cold open's. Also: one "next page" step at 500
// pages, and the peak memory of a process that opens 500 and 2,000 pages, pages through a hundred of
// them and scrolls the thumbnail strip to its end.
#include "bench/bench_support.h"
#include "desktop/pdf/pdf_viewer.h"
#include "ui/ui_services.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRounds = 7;
constexpr double kGoal = 1.5;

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

double mutool_first_page_ms(const QString& file)
{
    QElapsedTimer timer;
    timer.start();
    if (!run_command({"mutool", "draw", "-q", "-r", "144", "-F", "pnm", "-o", "/dev/null", file.toStdString(), "1"})) {
        std::fprintf(stderr, "mutool draw failed\n");
        std::exit(1);
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

// Notes the time of the first paint of the widget it watches.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(const QElapsedTimer& timer) : m_timer(timer) {}
    double ms = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && ms < 0)
            ms = double(m_timer.nsecsElapsed()) / 1e6;
        return QObject::eventFilter(watched, event);
    }

private:
    const QElapsedTimer& m_timer;
};

// Until the first page is on screen: the viewer built, shown, and its page painted.
double open_and_show_ms(QWidget& host, const QString& file, std::unique_ptr<PDFViewer>& viewer)
{
    QElapsedTimer timer;
    FirstPaint painted(timer);
    timer.start();
    viewer = std::make_unique<PDFViewer>(&host, file);
    viewer->page_image->installEventFilter(&painted);
    viewer->resize(host.size());
    viewer->show();
    for (int i = 0; i < 1000 && painted.ms < 0; ++i)
        QCoreApplication::processEvents();
    viewer->page_image->removeEventFilter(&painted);
    if (painted.ms < 0 || viewer->page_image->pixmap().isNull()) {
        std::fprintf(stderr, "the viewer shows no page\n");
        std::exit(1);
    }
    return painted.ms;
}

// The child's side: one cold open, its time on stdout; with "memory", then a hundred pages and the
// strip scrolled to its end, and the process's peak memory. A file is opened from the running
// program, whose window has shown text already: the host does the same first (Qt's fonts are then
// known), and everything of the PDF and of the viewer is met for the first time.
int child(const QString& file, bool memory)
{
    QWidget host;
    host.resize(1000, 700);
    auto* text = new QLabel(QStringLiteral("Quillbox"), &host);
    text->move(10, 10);
    host.show();
    QCoreApplication::processEvents();
    std::unique_ptr<PDFViewer> viewer;
    const double ms = open_and_show_ms(host, file, viewer);
    if (!memory) {
        std::printf("%.3f\n", ms);
        return 0;
    }
    while (int(viewer->thumbnail_entries.size()) < viewer->page_count)
        QCoreApplication::processEvents();
    for (int i = 0; i < 100; ++i) {
        viewer->next_page();
        QCoreApplication::processEvents();
    }
    QScrollBar* strip = viewer->thumbnail_canvas->verticalScrollBar();
    strip->setValue(strip->maximum());
    QCoreApplication::processEvents();
    std::printf("%ld\n", bench::status_kib(QCoreApplication::applicationPid(), "VmHWM"));
    return 0;
}

// One fresh process of this benchmark; its answer line as a number.
double run_child(const QString& file, bool memory)
{
    QProcess process;
    QStringList arguments = {QStringLiteral("--open"), file};
    if (memory)
        arguments << QStringLiteral("--memory");
    process.start(QCoreApplication::applicationFilePath(), arguments);
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        std::fprintf(stderr, "the benchmark's child failed: %s\n", process.readAllStandardError().constData());
        std::exit(1);
    }
    return process.readAllStandardOutput().trimmed().toDouble();
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--open") == 0)
        return child(QString::fromLocal8Bit(argv[2]), argc >= 4 && std::strcmp(argv[3], "--memory") == 0);

    QTemporaryDir dir;
    std::printf("reference: mutool draw -q -r 144 -F pnm -o /dev/null FILE 1 (a fresh process, page 1 at 144 dpi)\n");
    std::printf("ours: the viewer built and shown until page 1 is painted (cold: a fresh process's first open)\n");
    std::printf("%d rounds each, alternating, Letter pages of 50 lines of text\n", kRounds);
    QWidget host;
    host.resize(1000, 700);
    host.show();
    bool within = true;
    for (const int pages : {1, 50, 500}) {
        const QString file = dir.filePath(QStringLiteral("pages_%1.pdf").arg(pages));
        write_document(file, pages);
        const bench::RatioRounds cold = bench::ratio_rounds(
            kRounds, [&] { return run_child(file, false); }, [&] { return mutool_first_page_ms(file); });
        bench::print_ratio_row(std::to_string(pages) + " pages, cold open", cold, kGoal);
        within = within && bench::median(cold.ratios) <= kGoal;

        std::unique_ptr<PDFViewer> viewer;
        open_and_show_ms(host, file, viewer);  // this process meets the file once before the warm rounds
        const bench::RatioRounds warm = bench::ratio_rounds(
            kRounds,
            [&] {
                viewer.reset();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return open_and_show_ms(host, file, viewer);
            },
            [&] { return mutool_first_page_ms(file); });
        bench::print_ratio_row(std::to_string(pages) + " pages, warm open", warm, kGoal);

        if (pages == 500) {
            // Every entry of the strip in place first, as after a moment of looking at the first page.
            while (int(viewer->thumbnail_entries.size()) < viewer->page_count)
                QCoreApplication::processEvents();
            std::vector<double> steps;
            for (int i = 0; i < 40; ++i) {
                QElapsedTimer timer;
                timer.start();
                viewer->next_page();
                QCoreApplication::processEvents();
                steps.push_back(double(timer.nsecsElapsed()) / 1e6);
            }
            const double step = bench::median(steps);
            std::printf("  500 pages, one next-page step (no reference, goal < 30 ms): median %.1f ms, spread "
                        "%.1f-%.1f ms: %s, load %.1f\n",
                        step, *std::min_element(steps.begin(), steps.end()),
                        *std::max_element(steps.begin(), steps.end()), step < 30 ? "within" : "ABOVE",
                        bench::load_average());
            within = within && step < 30;
        }
        viewer.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    for (const int pages : {500, 2000}) {
        const QString file = dir.filePath(QStringLiteral("memory_%1.pdf").arg(pages));
        write_document(file, pages);
        const double mib = run_child(file, true) / 1024;
        std::printf("  peak memory, %d pages opened, 100 pages paged, strip scrolled to its end: %.0f MiB "
                    "(goal < 500 MB at 2,000 pages)\n",
                    pages, mib);
        if (pages == 2000)
            within = within && mib * 1.048576 < 500;
    }
    std::printf("verdict (cold open within %.1fx of mutool, step, memory): %s\n", kGoal,
                within ? "within" : "ABOVE");
    return 0;
}
