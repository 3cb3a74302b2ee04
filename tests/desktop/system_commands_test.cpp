// The commands that hand a file, folder or address to the system's opener (xdg-open) report what the
// opener did: its exit status decides between the success text and the error box. Real stubs on PATH
// stand in for xdg-open (and for an lpr that cannot print).
#include "desktop/pdf/pdf_viewer.h"
#include "tests/desktop/pdf_test_files.h"
#include "tests/desktop/view_tab_fixture.h"
#include "ui/ui_services.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace fs = std::filesystem;

namespace {

// Each command hands something to the system opener: a document's folder, a document to print, a
// PDF from the viewer, the web server log, or a mailto address after an export.
enum class Command { OpenLocation, PrintDocument, PdfViewerPrint, OpenServerLog, ExportMailHandOff };
// What xdg-open does in a row: a stub that exits 0, a stub that exits 3, or no xdg-open on PATH at
// all.
enum class Opener { Succeeds, Exits3, Missing };

struct CommandCase {
    const char* name;
    Command command;
    Opener opener;
};

// Turns a filesystem path into a QString so it can be compared with the texts the commands show.
QString q(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

}  // namespace

// Every row pairs one command with one opener, and the expected failure texts are built from the
// reason install_opener returns.
class SystemCommands : public ViewTabTest, public ::testing::WithParamInterface<CommandCase> {
protected:
    // Puts the opener of this row on PATH; the reason the commands are to name, empty when it succeeds.
    QString install_opener()
    {
        ui.system_opens = true;
        switch (GetParam().opener) {
        case Opener::Succeeds:
            stub("xdg-open", 0);
            return {};
        case Opener::Exits3:
            stub("xdg-open", 3);
            return QStringLiteral("xdg-open exited with code 3: no application is set up to open it");
        case Opener::Missing:
            break;
        }
        // Only the stub folder: the machine's own xdg-open is out of reach.
        ::setenv("PATH", (temp / "bin").c_str(), 1);
        // Starting xdg-open while it is absent yields QProcess's own error text, so the expected
        // message matches this platform's wording rather than a fixed string.
        QProcess probe;
        probe.start(QStringLiteral("xdg-open"), {});
        probe.waitForStarted();
        return QStringLiteral("xdg-open could not be started: ") + probe.errorString();
    }

    // True for both Exits3 and Missing, since either way the command takes its failure path.
    bool fails() const { return GetParam().opener != Opener::Succeeds; }
};

TEST_P(SystemCommands, SayWhatTheOpenerDid)
{
    const auto doc = add("Bill", "DOC-1", "Invoice");
    const auto log_file = temp / "appdata" / "logs" / "web_server.log";
    write_text_file(log_file, "started\n");
    write_test_pdf(temp / "three.pdf", three_page_sizes());
    // lpr exits 1, so printing cannot succeed through lpr and falls through to xdg-open, which is
    // what each row varies.
    stub("lpr", 1);  // no printer: the print chain goes on to the opener
    // Called after the other stubs are in place; for Missing it replaces PATH with the stub folder
    // alone.
    const QString reason = install_opener();

    switch (GetParam().command) {
    case Command::OpenLocation: {
        tab->view_document("DOC-1");
        tab->open_location_button->click();
        if (!fails()) {
            EXPECT_TRUE(ui.boxes.isEmpty());
            break;
        }
        // A failed open shows two boxes: the error naming the reason, then the file's path so the
        // user can find it by hand.
        ASSERT_EQ(ui.boxes.size(), 2);
        EXPECT_EQ(ui.boxes[0].kind, "error");
        EXPECT_EQ(ui.boxes[0].text, "Could not open folder: " + reason);
        EXPECT_EQ(ui.boxes[1].title, "File Location");
        EXPECT_EQ(ui.boxes[1].text, "File is located at: " + QString::fromStdString(doc.file_path));
        break;
    }
    case Command::PrintDocument: {
        tab->view_document("DOC-1");
        ui.yes_no_answers << true << false;  // print it; no folder afterwards
        tab->print_button->click();
        if (!fails()) {
            EXPECT_EQ(last_box().title, "Print");
            EXPECT_EQ(last_box().text, "Document opened in default application. \n"
                                       "Please use the application's print function to print the document.");
            break;
        }
        // With both lpr and xdg-open failing, the last box is the question offering the folder
        // instead.
        EXPECT_EQ(last_box().kind, "question");
        EXPECT_EQ(last_box().text, "Could not find a suitable print command on your system.\n"
                                   "Would you like to open the folder containing this file?");
        break;
    }
    case Command::PdfViewerPrint: {
        QWidget host;
        PDFViewer viewer(&host, q(temp / "three.pdf"));
        ui.yes_no_cancel_answers.enqueue(true);  // all pages
        viewer.buttons.at("print")->click();
        ASSERT_FALSE(ui.boxes.isEmpty());
        if (!fails()) {
            // On success the print options question is the only box, and no error follows.
            EXPECT_EQ(ui.boxes.size(), 1);
            EXPECT_EQ(last_box().title, "Print Options");
            break;
        }
        EXPECT_EQ(last_box().kind, "error");
        EXPECT_EQ(last_box().title, "Print Error");
        EXPECT_EQ(last_box().text, "Error printing PDF: could not open " + q(temp / "three.pdf") + ": " + reason);
        break;
    }
    case Command::OpenServerLog: {
        // A known status is set first so a failed open can be seen to leave the status bar
        // unchanged.
        window->show_status(QStringLiteral("Ready"));
        window->open_server_log();
        if (!fails()) {
            EXPECT_TRUE(ui.boxes.isEmpty());
            EXPECT_EQ(status_text(), "Opened: " + q(log_file));
            break;
        }
        ASSERT_EQ(ui.boxes.size(), 1);
        EXPECT_EQ(ui.boxes[0].kind, "error");
        EXPECT_EQ(ui.boxes[0].text, "Could not open server log: " + reason);
        EXPECT_EQ(status_text(), "Ready");
        break;
    }
    case Command::ExportMailHandOff: {
        // Fills the document list so the export holds the one document added above, hence the "1
        // documents" count below.
        tab->refresh_document_list();
        const fs::path target = temp / "exports";
        export_results_to(target);  // the question is answered No
        ASSERT_EQ(ui.addresses.size(), 1);
        EXPECT_TRUE(ui.addresses[0].toString().startsWith("mailto:?subject="));
        EXPECT_EQ(last_box().title, "Export Complete");
        const QString opened = QStringLiteral("Your email client has been opened. Please attach the exported file manually.");
        // The export itself succeeds in every row; only the middle paragraph changes with the
        // opener, giving the mail client's failure reason in place of the attach-manually hint.
        const QString expected = QStringLiteral("1 documents exported successfully to:\n%1\n\n%2\n\nWould you like to "
                                                "open the folder containing the export?")
                                     .arg(q(target / "exported_documents.zip"),
                                          fails() ? "Your email client could not be opened: " + reason : opened);
        EXPECT_EQ(last_box().text, expected);
        break;
    }
    }
}

// Fifteen rows: each of the five commands with each of the three openers, named for readable test
// output.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemCommands,
    ::testing::Values(CommandCase{"OpenLocationOpened", Command::OpenLocation, Opener::Succeeds},
                      CommandCase{"OpenLocationRefused", Command::OpenLocation, Opener::Exits3},
                      CommandCase{"OpenLocationNoOpener", Command::OpenLocation, Opener::Missing},
                      CommandCase{"PrintOpened", Command::PrintDocument, Opener::Succeeds},
                      CommandCase{"PrintRefused", Command::PrintDocument, Opener::Exits3},
                      CommandCase{"PrintNoOpener", Command::PrintDocument, Opener::Missing},
                      CommandCase{"PdfViewerPrintOpened", Command::PdfViewerPrint, Opener::Succeeds},
                      CommandCase{"PdfViewerPrintRefused", Command::PdfViewerPrint, Opener::Exits3},
                      CommandCase{"PdfViewerPrintNoOpener", Command::PdfViewerPrint, Opener::Missing},
                      CommandCase{"ServerLogOpened", Command::OpenServerLog, Opener::Succeeds},
                      CommandCase{"ServerLogRefused", Command::OpenServerLog, Opener::Exits3},
                      CommandCase{"ServerLogNoOpener", Command::OpenServerLog, Opener::Missing},
                      CommandCase{"MailHandOffOpened", Command::ExportMailHandOff, Opener::Succeeds},
                      CommandCase{"MailHandOffRefused", Command::ExportMailHandOff, Opener::Exits3},
                      CommandCase{"MailHandOffNoOpener", Command::ExportMailHandOff, Opener::Missing}),
    [](const auto& info) { return std::string(info.param.name); });

// xdg-open that stays (it runs the application itself where it knows no desktop): after the time limit
// the target counts as handed on, the window has kept handling events, and the opener is left running.
TEST_F(ViewTabTest, AnOpenerThatStaysIsLeftRunningWithoutFreezingTheWindow)
{
    const auto pid_file = temp / "opener.pid";
    // The stub writes its shell's PID, then exec replaces the shell with sleep under the same PID,
    // so the file names the process that keeps running for sixty seconds.
    write_text_file(temp / "bin" / "xdg-open", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
    fs::permissions(temp / "bin" / "xdg-open", fs::perms::owner_all);
    // A 500 ms limit makes the call wait about half a second, which the later check of at least
    // 400 ms expects.
    set_system_opener_time_limit(500);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // Ticks every 20 ms, so about 25 would fire in 500 ms if open_with_system keeps the event loop
    // running; more than 5 is required.
    ticker.start(20);
    QElapsedTimer clock;
    clock.start();
    const SystemOpen opened = UiServices().open_with_system(QUrl::fromLocalFile(q(temp.path())));
    const qint64 waited = clock.elapsed();
    // Put back to 5000 ms straight after the call, before the checks run.
    set_system_opener_time_limit(5000);
    EXPECT_TRUE(opened.ok) << opened.error.toStdString();
    EXPECT_GE(waited, 400);
    EXPECT_GT(ticks, 5);  // the event loop ran while it waited

    const std::string pid_text = read_text_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    // std::stoi stops at the trailing newline that echo wrote.
    const pid_t pid = std::stoi(pid_text);
    // Signal 0 sends nothing, and kill returns 0 only if the process exists, so this shows the
    // opener was not killed at the limit.
    EXPECT_EQ(::kill(pid, 0), 0);  // still running: not killed
    ::kill(pid, SIGTERM);
}
