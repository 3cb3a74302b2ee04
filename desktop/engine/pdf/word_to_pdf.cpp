/*
 * Converts a Word file to PDF by trying two backends in turn. convert_word_to_pdf_with_fallback
 * first calls convert_word_to_pdf, whose Word automation backend here always logs and returns
 * nothing. It then calls convert_docx_with_libreoffice, which goes through libreoffice_backend():
 * the override from set_libreoffice_backend when one is set, otherwise the file-scope
 * LibreOfficeBackend. Both entry points make the source absolute and work out the output path
 * before any backend sees them. The LibreOffice backend finds the program, runs it in its own
 * session inside a fresh temporary folder, checks that the expected file starts like a PDF, and
 * copies it to the output.
 */
#include "desktop/engine/pdf/word_to_pdf.h"

#include "store/paths.h"
#include "store/store_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcWordToPdf, "word_to_pdf")

void log_info(const QString& text) { qCInfo(lcWordToPdf).noquote() << text; }
void log_warning(const QString& text) { qCWarning(lcWordToPdf).noquote() << text; }
void log_error(const QString& text) { qCCritical(lcWordToPdf).noquote() << text; }

QString absolute(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

// The path without its extension (the last-dot rule of the store: a leading dot does not count).
QString without_extension(const QString& path)
{
    // The store's extension includes its dot, so for "/a/report.docx" it is ".docx", and chopping
    // its 5 characters leaves "/a/report".
    const QString extension = QString::fromStdString(store_files::file_extension(path.toStdString()));
    return path.chopped(extension.size());
}

QString output_or_default(const QString& source, const std::optional<QString>& output)
{
    // An explicit output is used as given; otherwise "/a/report.docx" becomes "/a/report.pdf".
    // Either way the result is made absolute against the current directory.
    return absolute(output ? *output : without_extension(source) + QStringLiteral(".pdf"));
}

// LibreOffice exits with 0 also when it could not load the source, so only the file itself tells.
bool is_pdf_file(const QString& path)
{
    QFile file(path);
    // Only the first five bytes are compared. A file that cannot be opened, or one shorter than
    // five bytes, counts as no PDF.
    return file.open(QIODevice::ReadOnly) && file.read(5) == "%PDF-";
}

// The command as one line; an argument with a blank in it is quoted, so the line reads unambiguously.
QString command_line(const QString& program, const QStringList& arguments)
{
    // Used only for the log line; the process itself gets the argument list, so this quoting never
    // reaches the converter.
    QStringList words;
    for (const QString& word : QStringList{program} + arguments)
        words << (word.contains(QLatin1Char(' ')) ? QLatin1Char('"') + word + QLatin1Char('"') : word);
    return words.join(QLatin1Char(' '));
}

std::runtime_error failure(const QString& text) { return std::runtime_error(text.toStdString()); }

// Runs the converter in its own session: soffice is a script that starts oosplash, which starts
// soffice.bin, so killing the direct child alone would leave a hung converter running.
void run_converter(const QString& program, const QStringList& arguments, std::chrono::milliseconds time_limit)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // setsid makes the child the leader of a new session and process group whose id equals its
    // pid, which the negative-pid kill below relies on.
    process.setChildProcessModifier([] { ::setsid(); });
    process.start(program, arguments);
    if (!process.waitForStarted())
        throw failure(QStringLiteral("cannot start %1: %2").arg(program, process.errorString()));
    if (!process.waitForFinished(static_cast<int>(time_limit.count()))) {
        ::kill(-static_cast<pid_t>(process.processId()), SIGKILL);
        // This wait is bounded, so a process that outlives the kill cannot block the caller for
        // long; the failure is thrown either way.
        process.waitForFinished(5000);
        // The limit is printed in seconds as a double, so the default 120000 ms reads as 120.
        throw failure(QStringLiteral("LibreOffice did not finish within %1 seconds")
                          .arg(std::chrono::duration_cast<std::chrono::duration<double>>(time_limit).count()));
    }
    if (process.exitStatus() != QProcess::NormalExit)
        throw failure(QStringLiteral("LibreOffice ended abnormally"));
    if (process.exitCode() != 0) {
        // Channels are merged, so this message holds both the standard output and the error output
        // of the converter.
        const QString said = QString::fromLocal8Bit(process.readAll()).trimmed();
        throw failure(QStringLiteral("LibreOffice exited with code %1%2")
                          .arg(process.exitCode())
                          .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said));
    }
}

WordAutomationBackend g_word_automation;
LibreOfficeBackend g_libreoffice;
// A non-owning pointer; while it is null, the built-in backend with default Options is used.
WordToPdfBackend* g_libreoffice_override = nullptr;

WordToPdfBackend& libreoffice_backend() { return g_libreoffice_override ? *g_libreoffice_override : g_libreoffice; }

}  // namespace

std::optional<QString> WordAutomationBackend::convert(const QString&, const QString&)
{
    // Both messages are logged on every call and nothing is converted, so the fallback always goes
    // on to LibreOffice.
    log_error(QStringLiteral("Error converting Word to PDF: Microsoft Word automation (COM) is not available on "
                             "this platform"));
    log_warning(QStringLiteral("Second Word automation binding not available for the alternative method"));
    return std::nullopt;
}

QStringList LibreOfficeBackend::default_places()
{
    return {QStringLiteral("soffice"), QStringLiteral("libreoffice"),
            QStringLiteral("/usr/lib/libreoffice/program/soffice")};
}

LibreOfficeBackend::LibreOfficeBackend() : LibreOfficeBackend(Options{}) {}

LibreOfficeBackend::LibreOfficeBackend(Options options) : m_options(std::move(options)) {}

std::optional<QString> LibreOfficeBackend::find_program() const
{
    // Places are tried in order and the first hit wins. A bare name such as "soffice" is searched
    // on PATH, while anything with a slash must be an existing, executable regular file, which is
    // returned as an absolute path.
    for (const QString& place : m_options.places) {
        if (!place.contains(QLatin1Char('/'))) {
            if (const QString found = QStandardPaths::findExecutable(place); !found.isEmpty())
                return found;
            continue;
        }
        const QFileInfo file(place);
        if (file.isFile() && file.isExecutable())
            return file.absoluteFilePath();
    }
    return std::nullopt;
}

std::optional<QString> LibreOfficeBackend::convert(const QString& source, const QString& output)
{
    try {
        const auto program = find_program();
        if (!program) {
            log_error(QStringLiteral("LibreOffice not found"));
            return std::nullopt;
        }
        // Private (0700) and new for this conversion: its output folder can only hold LibreOffice's answer.
        QTemporaryDir work(QString::fromStdString((private_temp_folder() / "word_to_pdf-XXXXXX").string()));
        if (!work.isValid())
            throw failure(QStringLiteral("cannot create a working folder: ") + work.errorString());
        const QString out_dir = work.filePath(QStringLiteral("out"));
        if (!QDir().mkdir(out_dir))
            throw failure(QStringLiteral("cannot create ") + out_dir);
        // LibreOffice takes its user installation as a file URL; full encoding percent-escapes
        // spaces and similar characters, so the -env value stays one well-formed URL.
        const QString profile = QUrl::fromLocalFile(work.filePath(QStringLiteral("profile"))).toString(QUrl::FullyEncoded);
        const QStringList arguments = {QStringLiteral("-env:UserInstallation=") + profile,
                                       QStringLiteral("--headless"),
                                       QStringLiteral("--convert-to"),
                                       QStringLiteral("pdf"),
                                       QStringLiteral("--outdir"),
                                       out_dir,
                                       source};
        log_info(QStringLiteral("Running LibreOffice conversion: ") + command_line(*program, arguments));
        run_converter(*program, arguments, m_options.time_limit);

        // LibreOffice names its result after the source, the last extension replaced by ".pdf".
        const QString produced = out_dir + QLatin1Char('/') + without_extension(QFileInfo(source).fileName()) +
                                 QStringLiteral(".pdf");
        // run_converter has already required exit code 0, so this is the check that catches a
        // source the converter could not load.
        if (!is_pdf_file(produced)) {
            log_error(QStringLiteral("PDF file not created by LibreOffice"));
            return std::nullopt;
        }
        // Never over a file that already stands at the output path.
        store_files::place_copy(produced.toStdString(), output.toStdString(), /*replace=*/false);
        log_info(QStringLiteral("LibreOffice conversion successful: ") + output);
        return output;
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Error in LibreOffice conversion: ") + QString::fromLocal8Bit(e.what()));
        return std::nullopt;
    }
}

void set_libreoffice_backend(WordToPdfBackend* backend) { g_libreoffice_override = backend; }

std::optional<QString> convert_word_to_pdf(const QString& source, const std::optional<QString>& output)
{
    // Made absolute first, so the log names the full path and the default output is placed beside
    // the real file.
    const QString source_path = absolute(source);
    if (!QFileInfo::exists(source_path)) {
        log_error(QStringLiteral("Source file does not exist: ") + source_path);
        return std::nullopt;
    }
    // The output path is settled here, so the backend always gets absolute paths for both the
    // source and the destination.
    return g_word_automation.convert(source_path, output_or_default(source_path, output));
}

std::optional<QString> convert_docx_with_libreoffice(const QString& source, const std::optional<QString>& output)
{
    const QString source_path = absolute(source);
    // The backend is looked up on each call, so an override set later applies to the next
    // conversion.
    return libreoffice_backend().convert(source_path, output_or_default(source_path, output));
}

std::optional<QString> convert_word_to_pdf_with_fallback(const QString& source, const std::optional<QString>& output,
                                                         const ConversionFailedNotice& notice)
{
    // The same output argument goes to both attempts, so either one writes to the same place; the
    // first path returned wins.
    if (auto converted = convert_word_to_pdf(source, output))
        return converted;
    log_info(QStringLiteral("MS Word conversion failed, trying LibreOffice..."));
    if (auto converted = convert_docx_with_libreoffice(source, output))
        return converted;
    log_error(QStringLiteral("All conversion methods failed"));
    // The notice is optional; with an empty function the failure is only logged.
    if (notice)
        notice(QStringLiteral("Conversion Failed"),
               QStringLiteral("Failed to convert Word document to PDF. Please install Microsoft Word or LibreOffice."));
    return std::nullopt;
}
