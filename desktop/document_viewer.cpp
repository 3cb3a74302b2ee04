/*
 * Finds the main window that holds a widget, and builds a View Documents frame whose methods
 * return at once, import giving false.
 */
#include "desktop/document_viewer.h"

#include "desktop/main_window.h"
#include "store/document_db.h"

// The widget itself is tested before its parents, and a null widget gives nullptr.
QuillboxApp* find_main_app(QWidget* widget)
{
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* app = qobject_cast<QuillboxApp*>(w))
            return app;
    }
    return nullptr;
}

ViewerFrame::ViewerFrame(QWidget* parent) : QWidget(parent) {}
ViewerFrame::~ViewerFrame() = default;
void ViewerFrame::refresh_document_list() {}
void ViewerFrame::load_categories() {}
bool ViewerFrame::import_document() { return false; }
void ViewerFrame::export_selected_documents() {}
