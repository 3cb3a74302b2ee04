/*
 * Builds a margin-free outer layout holding a frameless scroll area whose content frame carries
 * the padded rows layout.
 */
#include "ui/scrolling_rows.h"

ScrollingRows add_scrolling_rows(QWidget* dialog)
{
    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea(dialog);
    // Resizable, so the content frame follows the viewport's width.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QFrame;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(10, 10, 10, 10);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    return {outer, scroll, content, rows};
}
