#include "desktop/documents/document_search.h"

SearchFrame::SearchFrame(QWidget* parent) : QWidget(parent) {}
void SearchFrame::refresh_document_list() {}
