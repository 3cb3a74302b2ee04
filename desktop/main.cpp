// The one executable: the main window, or with --run-web-server the web upload server (no display needed).
#include "desktop/app_entry.h"
#include "desktop/engine/imap_client.h"
#include "desktop/main_window.h"
#include "ui/ui_services.h"
#include "webserver/web_upload_server.h"

#include <QApplication>
#include <QCoreApplication>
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
}  // namespace

int main(int argc, char** argv)
{
    // libcurl's global set-up, before any thread can start a mail import.
    initialize_imap_library();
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
    QuillboxApplication app(argc, argv);
    try {
        QuillboxApp window;
        window.show();
        return app.exec();
    } catch (const std::exception& e) {
        ui().error(nullptr, QStringLiteral("Error"),
                   QStringLiteral("An unexpected error occurred: ") + QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
