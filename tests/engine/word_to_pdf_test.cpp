/*
 * Tests the Word-to-PDF fallback chain and its LibreOffice step against a generated sh script that
 * runs in place of soffice. The fixture writes that script into a temporary folder and installs a
 * LibreOfficeBackend for it through set_libreoffice_backend; one test installs its own backend
 * instead. The destructor clears the installed backend again. The script appends every argument it
 * receives to arguments.log, which recorded_arguments reads back to check the command line.
 * LogCapture gathers the log as "LEVEL message" strings, which most tests compare exactly.
 */
#include "desktop/engine/pdf/word_to_pdf.h"

#include "tests/support/log_capture.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/temp_folder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace fs = std::filesystem;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// substr clamps n to the text's length, so a file shorter than n comes back whole.
std::string head(const fs::path& file, std::size_t n)
{
    const std::string text = read_text_file(file);
    return text.substr(0, n);
}

// A stand-in for soffice: records its arguments one per line in `log`, then runs `body` (POSIX sh), in
// which $out is the --outdir folder and $src the last argument.
fs::path write_converter_stub(const fs::path& folder, const fs::path& log, const std::string& body)
{
    const fs::path script = folder / "soffice-stub";
    // The script first appends each argument on its own line to the log, then walks the arguments
    // again: the one after --outdir becomes $out, and because src is overwritten on every round,
    // $src ends as the last argument.
    write_text_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() +
                                "'\nout=''; prev=''\nfor a in \"$@\"; do [ \"$prev\" = --outdir ] && out=\"$a\"; "
                                "prev=\"$a\"; src=\"$a\"; done\n" +
                                body + "\n");
    // Without execute permission the backend could not start the script; owner_all gives the owner
    // read, write and execute.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Writes what LibreOffice writes: the source's name with its last extension replaced by ".pdf".
const char* kWritesPdf = "name=$(basename -- \"$src\"); printf '%%PDF-1.4 stub\\n' > \"$out/${name%.*}.pdf\"";

class WordToPdfTest : public ::testing::Test {
protected:
    // Clearing the installed backend before m_backend is destroyed keeps a later test from
    // reaching this fixture's freed object through the pointer.
    ~WordToPdfTest() override
    {
        set_libreoffice_backend(nullptr);
    }

    // The LibreOffice backend runs `body` as its program.
    void use_stub(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(120))
    {
        // Every call rewrites the same soffice-stub file, so a second call within one test
        // replaces the program of the first.
        const fs::path stub = write_converter_stub(temp.path(), arguments_log, body);
        // The first option lists the places searched for the program, here only the script; the
        // second is the time limit for one conversion.
        m_backend = std::make_unique<LibreOfficeBackend>(LibreOfficeBackend::Options{{qpath(stub)}, limit});
        set_libreoffice_backend(m_backend.get());
    }

    fs::path source(const std::string& name)
    {
        // The content is not a Word document; the scripts in this file use only the source's name
        // and path.
        const fs::path file = temp / "in" / name;
        write_text_file(file, "not really a Word file");
        return file;
    }

    QStringList recorded_arguments() const
    {
        // Skipping empty parts drops the trailing newline, leaving one entry per argument, in the
        // order they were passed across all runs.
        return QString::fromStdString(read_text_file(arguments_log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    TempFolder temp;
    // Declared after temp, so it is initialised once temp's folder exists; every conversion in a
    // test appends to this one file.
    fs::path arguments_log = temp / "arguments.log";
    LogCapture log{"word_to_pdf"};

private:
    // set_libreoffice_backend receives only m_backend.get(), so this member keeps the installed
    // backend alive.
    std::unique_ptr<LibreOfficeBackend> m_backend;
};

TEST_F(WordToPdfTest, WithNeitherWordNorLibreOfficeEveryStepIsLoggedAndTheUserTold)
{
    // An empty list of places means no program can be found, so the LibreOffice step fails as well
    // as the Word one.
    LibreOfficeBackend nowhere(LibreOfficeBackend::Options{{}, std::chrono::seconds(120)});
    set_libreoffice_backend(&nowhere);
    QStringList notices;
    // Each notice adds its title and then its text, so one notice yields a two-entry list.
    const auto notice = [&](const QString& title, const QString& text) { notices << title << text; };

    const fs::path letter = source("Letter.docx");
    EXPECT_FALSE(convert_word_to_pdf_with_fallback(qpath(letter), qpath(temp / "out.pdf"), notice));
    EXPECT_EQ(log.lines,
              QStringList({"ERROR Error converting Word to PDF: Microsoft Word automation (COM) is not available on "
                           "this platform",
                           "WARNING Second Word automation binding not available for the alternative method",
                           "INFO MS Word conversion failed, trying LibreOffice...", "ERROR LibreOffice not found",
                           "ERROR All conversion methods failed"}));
    EXPECT_EQ(notices, QStringList({"Conversion Failed", "Failed to convert Word document to PDF. Please install "
                                                         "Microsoft Word or LibreOffice."}));

    // A missing source stops the Word path at once; LibreOffice is still tried.
    log.lines.clear();
    // No output path or notice callback is given here, so only the log shows the outcome.
    EXPECT_FALSE(convert_word_to_pdf_with_fallback(qpath(temp / "gone.docx")));
    ASSERT_EQ(log.lines.size(), 4);
    EXPECT_EQ(log.lines[0], "ERROR Source file does not exist: " + qpath(temp / "gone.docx"));
    EXPECT_EQ(log.lines[2], "ERROR LibreOffice not found");
}

struct NameCase {
    const char* test_name;
    const char* source_name;
};

// Gives each parameterised case the fixture's temporary folder, stub and log.
class LibreOfficeNaming : public WordToPdfTest, public ::testing::WithParamInterface<NameCase> {};

// LibreOffice names its file after the source; whatever the name, the result lands at the output path.
TEST_P(LibreOfficeNaming, ResultIsMovedToTheOutputPath)
{
    // The stub names its PDF from the source with the last extension cut: "a.document.docx" gives
    // "a.document.pdf", "Report.DOCX" gives "Report.pdf", and basename -- keeps "-v.docx" from
    // being taken as an option.
    use_stub(kWritesPdf);
    // This stem never matches the source's, so the result must be moved to this path rather than
    // found under its own name.
    const fs::path output = temp / "converted_1a2b3c4d.pdf";
    const auto result = convert_docx_with_libreoffice(qpath(source(GetParam().source_name)), qpath(output));
    ASSERT_TRUE(result) << log.lines.join('\n').toStdString();
    EXPECT_EQ(*result, qpath(output));
    // The leading "%PDF-" shows that the bytes the script wrote were moved, not an empty file
    // created at the output path.
    EXPECT_EQ(head(output, 5), "%PDF-");
    EXPECT_EQ(log.lines.last(), "INFO LibreOffice conversion successful: " + qpath(output));
}

INSTANTIATE_TEST_SUITE_P(Names, LibreOfficeNaming,
                         ::testing::Values(NameCase{"UpperCaseExtension", "Report.DOCX"},
                                           NameCase{"DotInName", "a.document.docx"},
                                           NameCase{"LeadingDash", "-v.docx"}),
                         [](const auto& info) { return std::string(info.param.test_name); });

TEST_F(WordToPdfTest, WithoutOutputPathThePdfGoesBesideTheSource)
{
    use_stub(kWritesPdf);
    const fs::path report = source("Report.DOCX");
    // With no output path the result takes the source's folder and stem: in/Report.DOCX gives
    // in/Report.pdf.
    EXPECT_EQ(convert_docx_with_libreoffice(qpath(report)), qpath(temp / "in" / "Report.pdf"));
}

// LibreOffice gets a fresh private output folder and profile each time, never the output's own folder,
// and exits with 0 also when it converted nothing: a stale "{stem}.pdf" must not pass for its result.
TEST_F(WordToPdfTest, EachConversionHasItsOwnFoldersAndAStalePdfIsNeverTheResult)
{
    // The script writes no PDF, so the only PDFs present are the two stale ones planted beside the
    // source and in temp.
    use_stub("exit 0");
    const fs::path letter = source("Letter.docx");
    write_text_file(temp / "in" / "Letter.pdf", "%PDF-1.4 stale");
    write_text_file(temp / "Letter.pdf", "%PDF-1.4 stale");
    EXPECT_FALSE(convert_docx_with_libreoffice(qpath(letter), qpath(temp / "Letter_0000.pdf")));
    // Without an output path the result would be in/Letter.pdf, exactly where a stale file already
    // lies.
    EXPECT_FALSE(convert_docx_with_libreoffice(qpath(letter)));
    EXPECT_FALSE(fs::exists(temp / "Letter_0000.pdf"));
    // A failed conversion leaves the stale file at the default output path untouched.
    EXPECT_EQ(read_text_file(temp / "in" / "Letter.pdf"), "%PDF-1.4 stale");
    EXPECT_TRUE(log.lines.contains("ERROR PDF file not created by LibreOffice"));

    const QStringList args = recorded_arguments();
    // Two runs of seven arguments each: the profile option, --headless, --convert-to, pdf,
    // --outdir, the output folder and the source.
    ASSERT_EQ(args.size(), 14);
    QStringList profiles, out_dirs;
    for (int run = 0; run < 2; ++run) {
        // Run 0 takes entries 0 to 6 and run 1 entries 7 to 13.
        const QStringList one = args.mid(run * 7, 7);
        EXPECT_TRUE(one[0].startsWith("-env:UserInstallation=file:///")) << one[0].toStdString();
        EXPECT_EQ(one.mid(1, 4), QStringList({"--headless", "--convert-to", "pdf", "--outdir"}));
        EXPECT_EQ(one[6], qpath(letter));
        profiles << one[0];
        out_dirs << one[5];
        // The output folder's parent differs from the source's folder, so the folder is not placed
        // beside the source.
        EXPECT_NE(QFileInfo(one[5]).absolutePath(), QFileInfo(qpath(letter)).absolutePath());
        EXPECT_FALSE(QFileInfo::exists(one[5])) << "the working folder is removed afterwards";
    }
    EXPECT_NE(profiles[0], profiles[1]);
    EXPECT_NE(out_dirs[0], out_dirs[1]);
}

TEST_F(WordToPdfTest, FailuresOfTheConverterAreLoggedAndGiveNothing)
{
    // The script writes the PDF and then fails with exit code 3; the result is still refused, and
    // the error carries both the exit code and what was written to stderr.
    use_stub(std::string(kWritesPdf) + "; echo 'disk full' >&2; exit 3");
    EXPECT_FALSE(convert_docx_with_libreoffice(qpath(source("a.docx")), qpath(temp / "a.pdf")));
    EXPECT_EQ(log.lines.last(), "ERROR Error in LibreOffice conversion: LibreOffice exited with code 3: disk full");

    // A file that already stands at the output path is left alone.
    use_stub(kWritesPdf);
    write_text_file(temp / "taken.pdf", "someone else's");
    // The output path is already taken, so the converted file is not moved over it and the call
    // gives nothing.
    EXPECT_FALSE(convert_docx_with_libreoffice(qpath(source("b.docx")), qpath(temp / "taken.pdf")));
    EXPECT_EQ(read_text_file(temp / "taken.pdf"), "someone else's");
    EXPECT_TRUE(log.lines.last().startsWith("ERROR Error in LibreOffice conversion: a file already exists at"))
        << log.lines.last().toStdString();
}

bool process_gone(pid_t pid)
{
    // Signal 0 sends nothing; kill fails once no process with that pid can be signalled, and this
    // counts that as gone.
    if (::kill(pid, 0) != 0)
        return true;
    // Reparented and not yet reaped: a zombie has ended too.
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    // A stat line reads "pid (name) state ..."; the name may itself contain ')', so the last one
    // is taken, and the state letter sits two characters after it, as in "123 (sleep) Z ...".
    const auto close = stat.rfind(')');
    // The length check keeps a short or unreadable stat line from being indexed past its end; such
    // a line counts as still running.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// soffice starts helpers of its own: the time limit ends the whole process group, not the script alone.
TEST_F(WordToPdfTest, AHungConversionEndsAtTheTimeLimitWithItsHelpers)
{
    const fs::path helper_pid = temp / "helper.pid";
    // The script starts sleep 60 in the background, writes its pid and waits, so only a time limit
    // can end it; 1500 ms is the limit.
    use_stub("sleep 60 & echo $! > '" + helper_pid.string() + "'; wait", std::chrono::milliseconds(1500));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(convert_docx_with_libreoffice(qpath(source("slow.docx")), qpath(temp / "slow.pdf")));
    // Well under the helper's 60-second sleep, so the call did not wait for the script to finish
    // on its own.
    EXPECT_LT(clock.elapsed(), 20'000);
    // The 1500 ms limit appears in the message as "1.5 seconds".
    EXPECT_EQ(log.lines.last(), "ERROR Error in LibreOffice conversion: LibreOffice did not finish within 1.5 seconds");

    const pid_t pid = static_cast<pid_t>(std::stol(read_text_file(helper_pid)));
    bool gone = false;
    // Polls up to 100 times at 20 ms intervals, about two seconds, for the helper to end after the
    // time limit.
    for (int i = 0; i < 100 && !(gone = process_gone(pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone) << "helper " << pid << " still runs";
    // A surviving helper is killed so that it does not outlast the test.
    if (!gone)
        ::kill(pid, SIGKILL);
}

TEST_F(WordToPdfTest, ProgramIsFoundOnPathThenAtTheGivenPlaces)
{
    const fs::path stub = write_converter_stub(temp.path(), arguments_log, "exit 0");
    // Places are tried in order: the bare name is not found, so the stub's path is returned.
    EXPECT_EQ(LibreOfficeBackend({{"no-such-office-program", qpath(stub)}, std::chrono::seconds(1)}).find_program(),
              qpath(stub));
    // "sh" comes first and is found on PATH, so it wins over the stub and comes back as the full
    // path PATH gives for it.
    EXPECT_EQ(LibreOfficeBackend({{"sh", qpath(stub)}, std::chrono::seconds(1)}).find_program(),
              QStandardPaths::findExecutable("sh"));
    // A path that does not exist yields no program.
    EXPECT_FALSE(LibreOfficeBackend({{qpath(temp / "missing")}, std::chrono::seconds(1)}).find_program());
    EXPECT_EQ(LibreOfficeBackend::default_places(),
              QStringList({"soffice", "libreoffice", "/usr/lib/libreoffice/program/soffice"}));
}

}  // namespace
