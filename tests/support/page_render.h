#pragma once
// Test pages drawn with QPainter: black text in a large clear font on white, one line per entry.
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>

inline QImage render_page(const QStringList& lines, QSize size = {1275, 1650}, int pixel_size = 40)
{
    QImage page(size, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter painter(&page);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(pixel_size);
    painter.setFont(font);
    painter.setPen(Qt::black);
    int y = size.height() / 10;
    for (const QString& line : lines) {
        painter.drawText(size.width() / 10, y, line);
        y += pixel_size * 2;
    }
    painter.end();
    return page;
}
