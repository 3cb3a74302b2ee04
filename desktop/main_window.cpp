#include "desktop/main_window.h"

#include "desktop/app_theme.h"
#include "desktop/pdf_handler.h"

#include <QCloseEvent>

QuillboxApp::QuillboxApp(AppStartOptions options) : m_options(std::move(options))
{
    setWindowTitle(QStringLiteral("Quillbox | Web: OFF"));
    resize(900, 700);
}

QuillboxApp::~QuillboxApp() = default;

void QuillboxApp::closeEvent(QCloseEvent* event)
{
    event->accept();
}
