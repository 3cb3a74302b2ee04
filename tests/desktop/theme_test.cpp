/*
 * Checks the program's theme as Qt applies it: the Fusion style and window colour, that applying
 * it twice changes neither style sheet nor palette, the colours real widgets paint, and password
 * fields that echo stars. Colours are read back from pixels of each widget's own rendering, so a
 * wrong selector or a rule overridden by a later one shows up as a wrong pixel. NoPasswordStore
 * gives the mail import dialog no stored password.
 */
#include "account_ui/account_commands.h"
#include "account_ui/user_registration.h"
#include "accounts/rosterbook/rosterbook.h"
#include "accounts/tokenwell/tokenwell.h"
#include "desktop/app_theme.h"
#include "desktop/email_import_dialog.h"
#include "desktop/email_settings.h"
#include "tests/desktop/main_window_fixture.h"
#include "tests/support/qstring_printer.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTreeWidget>
#include <QVBoxLayout>

using ThemeTest = MainWindowTest;

namespace {
// grab() renders the widget into a pixmap, and the point is in the widget's own coordinates.
QColor pixel(QWidget& widget, QPoint at)
{
    return widget.grab().toImage().pixelColor(at);
}

class NoPasswordStore final : public PasswordStore {
public:
    std::optional<QString> read() override { return std::nullopt; }
    void write(const QString&) override {}
    void remove() override {}
};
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
    // Builds the main window, which puts the theme on qApp, before these plain widgets are shown.
    window();
    QWidget holder;
    holder.resize(400, 300);
    auto* column = new QVBoxLayout(&holder);
    auto* panel = new QGroupBox("Storage Options");
    // Tall enough that a point 10 pixels above the bottom lies in the panel's body, clear of its
    // title.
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
    // Lets the widgets lay out and polish under the style sheet before any grab.
    QCoreApplication::processEvents();

    EXPECT_EQ(pixel(*panel, {panel->width() / 2, panel->height() - 10}), QColor("#e6e6fa"));
    QHeaderView* header = tree->header();
    EXPECT_EQ(pixel(*header, {header->width() - 20, header->height() / 2}), QColor("#1a2530"));
    // The tree has no items, so this point near the bottom shows only the viewport's background.
    EXPECT_EQ(pixel(*tree->viewport(), {10, tree->viewport()->height() - 5}), QColor("white"));
    const QRect selected = tabs->tabRect(0);
    const QRect other = tabs->tabRect(1);
    // Tab 0 is current by default, so it shows the selected colour and tab 1 shows the other.
    EXPECT_EQ(pixel(*tabs, selected.topLeft() + QPoint(3, 3)), QColor("#2980b9"));
    EXPECT_EQ(pixel(*tabs, other.topLeft() + QPoint(3, 3)), QColor("#f5f7fa"));
}

// Under the program's theme every password field shows one "*" for each character typed: the Login
// window, both fields of the registration dialog and the mail import dialog's field.
TEST_F(ThemeTest, PasswordFieldsShowAStarForEachCharacterTyped)
{
    QuillboxApp& app = window();
    ASSERT_FALSE(qApp->styleSheet().isEmpty()) << "the theme is applied";
    app.show_login();
    auto* login = find_top_level<LoginWindow>();
    ASSERT_NE(login, nullptr);
    auto* registration = new UserRegistrationDialog(&app, *app.user_db, *app.email_verifier, app.account_ui_options());
    EmailImportOptions mail;
    mail.settings_file = dir / "email_settings.json";
    mail.passwords = std::make_shared<NoPasswordStore>();
    EmailImportDialog import(&app, mail);
    const struct {
        const char* where;
        QLineEdit* field;
    } fields[] = {{"Login", login->password_field},
                  {"registration password", registration->password_field},
                  {"registration confirmation", registration->confirm_password_field},
                  {"mail import", import.password_entry}};
    for (const auto& f : fields) {
        // keyClicks sends six key events, and with password echo each one shows as a single star.
        QTest::keyClicks(f.field, "secret");
        EXPECT_EQ(f.field->text(), "secret") << f.where;
        EXPECT_EQ(f.field->displayText(), "******") << f.where;
    }
    login->close();
    registration->close();
    // Runs pending deferred deletions now, inside the test body.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
