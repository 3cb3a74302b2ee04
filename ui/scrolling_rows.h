#pragma once
#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

// A dialog whose rows scroll inside it while whatever is added to `outer` after them (a status line,
// the buttons) stays in view at any dialog size.
struct ScrollingRows {
    QVBoxLayout* outer;
    QScrollArea* scroll;
    QFrame* content;  // parent for the rows' widgets
    QVBoxLayout* rows;
};

ScrollingRows add_scrolling_rows(QWidget* dialog);
