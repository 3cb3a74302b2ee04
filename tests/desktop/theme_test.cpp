#include "desktop/app_theme.h"
#include "tests/desktop/main_window_fixture.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTreeWidget>
#include <QVBoxLayout>

using ThemeTest = MainWindowTest;

namespace {
QColor pixel(QWidget& widget, QPoint at)
{
    return widget.grab().toImage().pixelColor(at);
}
}  // namespace

TEST_F(ThemeTest, BaseStyleIsFusionHereAndApplyingTwiceChangesNothing)
{
    QuillboxApp& app = window();
    EXPECT_EQ(app.theme->style.toLower(), "fusion");
    EXPECT_EQ(app.palette().color(QPalette::Window), QColor("#f5f7fa"));
    const QString sheet = qApp->styleSheet();
    app.theme->apply_theme();
    EXPECT_EQ(qApp->styleSheet(), sheet);
    EXPECT_EQ(app.palette().color(QPalette::Window), QColor("#f5f7fa"));
}

// The colours reach real widgets: a wrong selector or a rule overridden by a later one shows here.
TEST_F(ThemeTest, PanelsTabsAndTreeHeadingsTakeTheProgramColours)
{
    window();
    QWidget holder;
    holder.resize(400, 300);
    auto* column = new QVBoxLayout(&holder);
    auto* panel = new QGroupBox("Storage Options");
    panel->setMinimumHeight(80);
    column->addWidget(panel);
    auto* tree = new QTreeWidget;
    tree->setHeaderLabels({"Name"});
    column->addWidget(tree);
    auto* tabs = new QTabBar;
    tabs->addTab("Scan Documents");
    tabs->addTab("View Documents");
    column->addWidget(tabs);
    holder.show();
    QCoreApplication::processEvents();

    EXPECT_EQ(pixel(*panel, {panel->width() / 2, panel->height() - 10}), QColor("#e6e6fa"));
    QHeaderView* header = tree->header();
    EXPECT_EQ(pixel(*header, {header->width() - 20, header->height() / 2}), QColor("#1a2530"));
    EXPECT_EQ(pixel(*tree->viewport(), {10, tree->viewport()->height() - 5}), QColor("white"));
    const QRect selected = tabs->tabRect(0);
    const QRect other = tabs->tabRect(1);
    EXPECT_EQ(pixel(*tabs, selected.topLeft() + QPoint(3, 3)), QColor("#2980b9"));
    EXPECT_EQ(pixel(*tabs, other.topLeft() + QPoint(3, 3)), QColor("#f5f7fa"));
}
