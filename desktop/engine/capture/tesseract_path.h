#pragma once
// The OCR engine's executable for the whole process: set once by the main window from the setting
// tesseract_cmd; "tesseract" (found on PATH) until then. Always run with an argument list, never a shell.
#include <QString>

void set_tesseract_cmd(const QString& program);
QString tesseract_cmd();
