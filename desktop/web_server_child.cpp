// Placeholder of the web server child's supervision until the web server lands: no child starts.
#include "desktop/main_window.h"

QProcess* QuillboxApp::start_web_server() { return nullptr; }
QStringList QuillboxApp::launch_on(int) const { return {}; }
bool QuillboxApp::_probe_web_server(int, int, int) { return false; }
void QuillboxApp::terminate_web_server() {}
void QuillboxApp::on_closing() { terminate_web_server(); }
