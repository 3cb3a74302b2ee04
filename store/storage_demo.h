#pragma once
// A console walk-through of the two storage strategies: two sample images stored, read back, compared
// and deleted inside a new temporary folder, which every outcome removes. It waits for a line of input
// twice; a closed input ends it with a failure before anything is made. Failures throw. Drawing the
// samples needs a QGuiApplication.
#include <QImage>
#include <QSize>
#include <QString>
#include <istream>
#include <ostream>

void run_storage_demo(std::istream& in, std::ostream& out);

// An RGB image filled with `background`, `text` drawn in `text_colour` (named colours) about its middle.
QImage create_sample_image(const QString& text, QSize size = QSize(400, 300),
                           const QString& background = QStringLiteral("white"),
                           const QString& text_colour = QStringLiteral("black"));
