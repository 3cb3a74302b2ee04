// The one executable: the main window, or with --run-web-server the web upload server (no display needed).
#include "desktop/app_entry.h"
#include "desktop/main_window.h"
#include "webserver/web_upload_server.h"

#include <QApplication>
#include <QCoreApplication>
#include <iostream>

int main(int argc, char** argv)
{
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
        }
        return 0;
    }
    QApplication app(argc, argv);
    QuillboxApp window;
    window.show();
    return app.exec();
}
