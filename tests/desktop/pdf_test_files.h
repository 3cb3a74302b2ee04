#pragma once
// PDF files for the viewer and import tests, written with Qt's own PDF writer.
#include <QColor>
#include <QFile>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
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
// A sound PDF (with its cross-reference table, so nothing needs repairing) whose page tree is empty.
inline void write_pageless_pdf(const std::filesystem::path& file)
{
    QByteArray pdf = "%PDF-1.4\n";
    const qsizetype catalog = pdf.size();
    pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    const qsizetype pages = pdf.size();
    pdf += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 3\n0000000000 65535 f \n";
    for (const qsizetype offset : {catalog, pages})
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    QFile out(QString::fromStdString(file.string()));
    out.open(QIODevice::WriteOnly);
    out.write(pdf);
}

// The first part of a sound file, as a download cut short leaves it.
inline void write_truncated_pdf(const std::filesystem::path& sound, const std::filesystem::path& file)
{
    QFile in(QString::fromStdString(sound.string()));
    in.open(QIODevice::ReadOnly);
    const QByteArray bytes = in.readAll();
    QFile out(QString::fromStdString(file.string()));
    out.open(QIODevice::WriteOnly);
    out.write(bytes.left(bytes.size() / 3));
}

// A PDF that opens only with the user password "secret" (made by MuPDF's own tool); false when the
// tool is missing.
inline bool write_password_pdf(const std::filesystem::path& sound, const std::filesystem::path& file)
{
    QProcess mutool;
    mutool.start(QStringLiteral("mutool"), {QStringLiteral("clean"), QStringLiteral("-E"), QStringLiteral("aes-256"),
                                            QStringLiteral("-U"), QStringLiteral("secret"), QStringLiteral("-O"),
                                            QStringLiteral("owner"), QString::fromStdString(sound.string()),
                                            QString::fromStdString(file.string())});
    return mutool.waitForFinished(30000) && mutool.exitStatus() == QProcess::NormalExit && mutool.exitCode() == 0;
}

inline void write_garbage_file(const std::filesystem::path& file)
{
    QFile out(QString::fromStdString(file.string()));
    out.open(QIODevice::WriteOnly);
    out.write(QByteArray(4096, '\x5a'));
}
