#include "desktop/pdf_handler.h"

#include "desktop/main_window.h"

PDFHandler::PDFHandler(QuillboxApp* owner) : QObject(owner), app(owner) {}
bool PDFHandler::import_pdf_dialog() { return false; }
