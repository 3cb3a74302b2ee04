// Converting a 20-page .docx through the program's LibreOffice path (fresh private folders and profile,
// the result checked and moved into place) against `soffice --headless --convert-to pdf` run directly on
// the same file with a fresh -env:UserInstallation profile of its own. Target: within 1.1 times soffice.
#include "desktop/engine/pdf/mupdf_document.h"
#include "desktop/engine/pdf/word_to_pdf.h"
#include "tests/support/docx_file.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Sorts a copy and takes the middle value, so the vector must not be empty; with three rounds, the
// second-smallest is used.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int pages_of(const QString& pdf)
{
    // The page count of the PDF at `pdf`, used to check that each conversion kept all 20 pages.
    return MupdfDocument::open(pdf)->page_count();
}

}  // namespace

int main(int argc, char** argv)
{
    // Lets the GUI application start without a display; a platform that is already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Rounds from the first argument, or 3; atoi gives 0 for text that is not a number, and max
    // raises that to 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    if (soffice.isEmpty()) {
        std::printf("soffice not found: nothing to measure\n");
        return 1;
    }
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("Annual report.docx"));
    std::vector<std::string> pages;
    // Twenty pages of one line each, so each finished PDF must have exactly 20 pages.
    for (int p = 1; p <= 20; ++p)
        pages.push_back("Page " + std::to_string(p) +
                        ": the year in figures, with enough words on the line to make LibreOffice lay it out.");
    write_docx(source.toStdString(), pages);

    std::vector<double> ours, direct;
    for (int round = 0; round < rounds; ++round) {
        // Alternating keeps a slow phase of the machine from landing on one side only.
        const QString output = work.filePath(QStringLiteral("ours_%1.pdf").arg(round));
        QElapsedTimer clock;
        clock.start();
        const auto converted = convert_docx_with_libreoffice(source, output);
        // The clock is read before the page check, so the check is not part of the timing.
        ours.push_back(clock.elapsed() / 1000.0);
        if (!converted || pages_of(*converted) != 20) {
            std::printf("the program's conversion failed\n");
            return 1;
        }

        // Each direct run gets its own folder, so its profile starts fresh, as the program's does.
        const QString run_dir = work.filePath(QStringLiteral("direct_%1").arg(round));
        QDir().mkpath(run_dir + QStringLiteral("/out"));
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        clock.restart();
        // The profile folder is passed as a percent-encoded file URL, since UserInstallation takes
        // a URL and the path here contains a space.
        process.start(soffice, {QStringLiteral("-env:UserInstallation=") +
                                    QUrl::fromLocalFile(run_dir + QStringLiteral("/profile")).toString(QUrl::FullyEncoded),
                                QStringLiteral("--headless"), QStringLiteral("--convert-to"), QStringLiteral("pdf"),
                                QStringLiteral("--outdir"), run_dir + QStringLiteral("/out"), source});
        // Waits at most 300 s; the time is read as soon as the wait ends.
        process.waitForFinished(300'000);
        direct.push_back(clock.elapsed() / 1000.0);
        // soffice names its output after the source file, so Annual report.docx becomes Annual
        // report.pdf in out/.
        if (pages_of(run_dir + QStringLiteral("/out/Annual report.pdf")) != 20) {
            std::printf("soffice's own conversion failed\n");
            return 1;
        }
    }

    const double ours_s = median(ours), direct_s = median(direct);
    std::printf("20-page .docx to PDF, median of %d rounds\n", rounds);
    std::printf("  in-program conversion   %.2f s\n", ours_s);
    std::printf("  soffice run directly    %.2f s\n", direct_s);
    // Above 1 means the program is slower: 4.4 s against 4.0 s gives 1.100, exactly at the target.
    std::printf("  ratio                   %.3f (target at most 1.1)\n", ours_s / direct_s);
    return 0;
}
