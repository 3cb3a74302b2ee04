/*
 * Nothing is ever imported or shown here: each call returns false or does nothing, and the app, as
 * Qt parent, deletes the handler.
 */
#include "desktop/pdf_handler.h"

#include "desktop/main_window.h"

PDFHandler::PDFHandler(QuillboxApp* owner) : QObject(owner), app(owner) {}
bool PDFHandler::import_pdf_dialog() { return import_pdf(); }
bool PDFHandler::import_pdf() { return false; }
bool PDFHandler::view_pdf(const QString&) { return false; }
void PDFHandler::_on_pdf_window_close(const QString&) {}
