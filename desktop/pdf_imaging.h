#pragma once
// Resampling and rotation of page images through libvips. Inputs of any format are treated as RGB;
// results are Format_RGB888. Failures throw std::runtime_error.
#include <QImage>

namespace pdf_imaging {

// `source` resampled with a Lanczos3 kernel to exactly width x height pixels (proportions not kept).
QImage resize_lanczos(const QImage& source, int width, int height);

// `source` turned `degrees` counter-clockwise, its bounds enlarged to hold the whole turned image
// (width and height swap for quarter turns, which are exact). Corners left open are black.
QImage rotate_counter_clockwise(const QImage& source, double degrees);

}  // namespace pdf_imaging
