/*
 * Holds the process-wide OCR program name behind one mutex, so any thread may set or read it; an
 * empty name reads as "tesseract".
 */
#include "desktop/engine/capture/tesseract_path.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex g_mutex;
QString g_program;
}  // namespace

void set_tesseract_cmd(const QString& program)
{
    const QMutexLocker lock(&g_mutex);
    g_program = program;
}

QString tesseract_cmd()
{
    const QMutexLocker lock(&g_mutex);
    return g_program.isEmpty() ? QStringLiteral("tesseract") : g_program;
}
