#pragma once
// PDF files for the viewer and import tests, written with Qt's own PDF writer.
#include <QColor>
#include <QFile>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSizeF>
#include <filesystem>
#include <vector>

// One page per size (in points), each with a large "Page n" and a black square at its top-left corner,
// so a turned image shows where that corner went.
inline void write_test_pdf(const std::filesystem::path& file, const std::vector<QSizeF>& page_sizes)
{
    QPdfWriter writer(QString::fromStdString(file.string()));
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(page_sizes.at(0), QPageSize::Point, QString(), QPageSize::ExactMatch));
    QPainter painter(&writer);
    for (size_t i = 0; i < page_sizes.size(); ++i) {
        if (i > 0) {
            writer.setPageSize(QPageSize(page_sizes[i], QPageSize::Point, QString(), QPageSize::ExactMatch));
            writer.newPage();
        }
        const QSizeF size = page_sizes[i];
        painter.fillRect(QRectF(0, 0, 60, 60), Qt::black);
        painter.setPen(QColor("#204080"));
        QFont font = painter.font();
        font.setPointSizeF(std::min(size.width(), size.height()) / 8);
        painter.setFont(font);
        painter.drawText(QRectF(0, 0, size.width(), size.height()), Qt::AlignCenter,
                         QStringLiteral("Page %1").arg(i + 1));
        painter.drawRect(QRectF(size.width() * 0.1, size.height() * 0.7, size.width() * 0.8, size.height() * 0.1));
    }
    painter.end();
}

// Letter, A5 portrait and Letter landscape: three pages whose sizes tell them apart.
inline const std::vector<QSizeF>& three_page_sizes()
{
    static const std::vector<QSizeF> sizes = {QSizeF(612, 792), QSizeF(420, 595), QSizeF(792, 612)};
    return sizes;
}

// A well-formed document whose page tree is empty.
inline void write_pageless_pdf(const std::filesystem::path& file)
{
    QFile out(QString::fromStdString(file.string()));
    out.open(QIODevice::WriteOnly);
    out.write("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
              "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
              "trailer\n<< /Root 1 0 R >>\n%%EOF\n");
}

inline void write_garbage_file(const std::filesystem::path& file)
{
    QFile out(QString::fromStdString(file.string()));
    out.open(QIODevice::WriteOnly);
    out.write(QByteArray(4096, '\x5a'));
}
