/*
 * Builds the Scan Documents frame under its parent; both refresh calls return at once.
 */
#include "desktop/document_scanner.h"

ScannerFrame::ScannerFrame(QWidget* parent) : QWidget(parent) {}
void ScannerFrame::refresh_controls() {}
void ScannerFrame::refresh_scanner_list() {}
