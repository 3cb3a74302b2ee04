// The one executable: the main window, or with --run-web-server the web upload server, or with
// --run-backup one backup set (neither of the two needs a display).
#include "account_ui/mock_email_server.h"
#include "accounts/rosterbook/rosterbook.h"
#include "accounts/tokenwell/tokenwell.h"
#include "desktop/app_entry.h"
#include "desktop/engine/tasks/background_threads.h"
#include "desktop/engine/mail/imap_client.h"
#include "desktop/engine/tasks/process_log.h"
#include "desktop/main_window.h"
#include "desktop/termination_signal.h"
#include "store/backup_manager.h"
#include "ui/ui_services.h"
#include "http/http_server.h"
#include "webserver/web_upload_server.h"

#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <iostream>

namespace {
// A failing menu command or event handler is reported on the error stream and the window carries on;
// an exception must never unwind through Qt's event loop.
class QuillboxApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            std::cerr << "Exception in event handler: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Exception in event handler" << std::endl;
        }
        return false;
    }
};

int run_window(int argc, char** argv)
{
    // libcurl's global set-up, before any thread can start a mail import; only the window imports mail.
    initialize_imap_library();
    QuillboxApplication app(argc, argv);
    try {
        // SIGTERM (a logout, `kill`) closes the window like its close box, so the child goes too.
        QuillboxApp* shown = nullptr;
        bool requested = false;
        const TerminationSignal termination([&] {
            requested = true;
            if (shown) {
                shown->close();
                QCoreApplication::exit(0);
            }
        });
        QuillboxApp window;
        shown = &window;
        if (requested) {
            window.close();
            return 0;
        }
        window.show();
        return app.exec();
    } catch (const std::exception& e) {
        ui().error(nullptr, QStringLiteral("Error"),
                   QStringLiteral("An unexpected error occurred: ") + QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
}  // namespace

int main(int argc, char** argv)
{
    // Both modes serve connections (the web server, the phone upload, the mock inbox): as many
    // descriptors as the system grants, so a flood of sockets is shed long before it runs out.
    http::raise_descriptor_limit();
    // The account libraries are linked, so the loader has found them; here they must also match.
    for (const std::string& problem : {rosterbook_version_problem(), tokenwell_version_problem()})
        if (!problem.empty()) {
            std::cerr << problem << std::endl;
            return 1;
        }
    // The verifier's mock mode builds this program's mock mail server, which the library cannot link.
    EmailVerifier::register_mock_server_factory([] { return std::make_shared<MockEmailServer>(); });
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const EntryMode mode = parse_command_line(arguments);
    if (mode.run_web_server) {
        QCoreApplication core(argc, argv);
        try {
            web_upload_server::run(mode.port);
        } catch (const std::exception& e) {
            std::cerr << "Failed to run web server: " << e.what() << std::endl;
            return 1;
        } catch (...) {
            std::cerr << "Failed to run web server: unknown error" << std::endl;
            return 1;
        }
        return 0;
    }
    if (mode.run_backup) {
        QCoreApplication core(argc, argv);
        install_process_log();
        return run_scheduled_backup(mode.backup_dir, mode.retention_days, std::cout, std::cerr);
    }
    const int status = run_window(argc, argv);
    // The daemon threads get a short time to finish; one that still runs (a mail import in the middle
    // of a download, say) must not meet the static destructors, so the program then ends at once.
    if (wait_for_background_threads(std::chrono::milliseconds(100)) > 0) {
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(status);
    }
    return status;
}
