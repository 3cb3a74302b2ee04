#include "desktop/app_theme.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace {

// The base style with "*" as the mask of password fields. A widget's own style sheet cannot set it
// once the application has a style sheet: a field reads its mask when it is built and when its style
// changes, and a widget style sheet set under an application one changes no style. The application
// style sheet asks its base style, so the answer given here holds for every field of the process.
class ProgramStyle final : public QProxyStyle {
public:
    explicit ProgramStyle(QStyle* base) : QProxyStyle(base) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* answer) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, answer);
    }
};

}  // namespace

AppTheme::AppTheme(QWidget* root_window) : root(root_window)
{
    select_base_theme();
    apply_theme();
}

QString AppTheme::base_style_name()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windowsvista");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("Fusion");
#endif
}

void AppTheme::select_base_theme()
{
    QStyle* base = QStyleFactory::create(base_style_name());
    if (!base)  // a platform plugin without its native style still gets a predictable look
        base = QStyleFactory::create(QStringLiteral("Fusion"));
    if (base) {
        style = base->name();
        QApplication::setStyle(new ProgramStyle(base));  // the application takes ownership
    }
}

QString AppTheme::style_sheet()
{
    // Type selectors stand for the toolkit's class-wide styles. Frames fill their dialogs in this
    // program, so dialogs take the frame colour. Later rules win over the plain frame rule for the
    // scroll-area widgets (text and tree views) that are frames too.
    return QStringLiteral(R"(
QMainWindow, QDialog, .QFrame { background-color: %3; }
QLabel { background-color: %3; color: %4; }
QGroupBox { background-color: %5; color: %6; border: 2px groove #a0a0b4; margin-top: 1.4em;
            padding-top: 4px; font: bold 10pt "Arial"; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 8px; padding: 0px 3px;
                   background-color: %3; color: %1; }
QPushButton { background-color: %8; color: %9; padding: 5px 10px; border: none; border-radius: 0px; }
QPushButton:disabled { color: #8c8c8c; }
QLineEdit { background-color: white; color: %4; padding: 2px 5px; }
QComboBox { background-color: white; color: %4; }
QTabWidget { background-color: %3; }
QTabWidget::pane { background-color: %3; border: 1px solid #c3c8d0; }
QTabWidget::tab-bar { left: 2px; }
QTabWidget > QTabBar { margin: 5px 2px 0px 2px; }
QTabBar::tab { background-color: %3; color: %7; padding: 4px 10px; font: bold 10pt "Arial"; }
QTabBar::tab:selected { background-color: %2; color: %1; }
QTreeView, QTableView { background-color: white; color: %4; selection-background-color: %2;
                        selection-color: white; }
QTreeView::item { height: 25px; }
QTreeView::item:selected, QTableView::item:selected { background-color: %2; color: white; }
QHeaderView::section { background-color: %1; color: white; font: bold 10pt "Arial"; padding: 2px 4px;
                       border: none; border-right: 1px solid %3; }
)")
        .arg(QLatin1String(PRIMARY_COLOR), QLatin1String(SECONDARY_COLOR), QLatin1String(BG_COLOR),
             QLatin1String(TEXT_COLOR), QLatin1String(PANEL_COLOR), QLatin1String(PRIMARY_TEXT),
             QLatin1String(DARK_TEXT), QLatin1String(BUTTON_BG), QLatin1String(BUTTON_FG));
}

void AppTheme::apply_theme()
{
    qApp->setStyleSheet(style_sheet());
    if (root) {
        QPalette palette = root->palette();
        palette.setColor(QPalette::Window, QColor(QLatin1String(BG_COLOR)));
        root->setPalette(palette);
        root->setAutoFillBackground(true);
    }
}

std::unique_ptr<AppTheme> apply_custom_theme(QWidget* root)
{
    return std::make_unique<AppTheme>(root);
}
