/*
 * Builds the main window: three document tabs in a QTabWidget, two status rows that show the web
 * server child's state, and File, Account and Help menus built from tables of member-function
 * pointers. Most commands hand off to other modules (account_commands, backup_commands, the tabs,
 * the PDF handler) and show any exception in an error box, so the window stays up. The constructor
 * starts the web server child when the options ask for it. terminate_web_server ends the child
 * both from the close event and from the aboutToQuit hook, so closing the window and leaving the
 * event loop both reach it. A start-up disclaimer is timed from the constructor and can end the
 * application or record that it should not appear again.
 */
#include "desktop/main_window.h"

#include "account_ui/account_commands.h"
#include "accounts/rosterbook/rosterbook.h"
#include "accounts/tokenwell/tokenwell.h"
#include "desktop/app_theme.h"
#include "desktop/backup_commands.h"
#include "desktop/category_manager.h"
#include "desktop/disclaimer_dialog.h"
#include "desktop/email_import_dialog.h"
#include "desktop/capture/document_scanner.h"
#include "desktop/documents/document_search.h"
#include "desktop/documents/document_viewer.h"
#include "desktop/pdf/pdf_handler.h"
#include "desktop/engine/tasks/process_log.h"
#include "desktop/settings_dialog.h"
#include "desktop/engine/capture/tesseract_path.h"
#include "ui/ui_services.h"
#include "store/paths.h"
#include "store/settings_file.h"
#include "store/storage_demo.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace {
// One row of a menu; a null text is a separator.
struct MenuEntry {
    // Null marks a separator row; the other two fields are then ignored.
    const char* text;
    // A QuillboxApp slot connected to the item's triggered signal; a null pointer leaves the item
    // disabled and unconnected.
    void (QuillboxApp::*action)();
    // Every listed entry passes true; an item is enabled only when this flag and action are both
    // set.
    bool enabled;
};

constexpr MenuEntry kSeparator{nullptr, nullptr, true};

// Rows appear in this order. "Open Web Interface" is also in the Help table and runs the same
// slot.
const MenuEntry kFileMenu[] = {
    {"Import Document", &QuillboxApp::import_document, true},
    {"Import PDF", &QuillboxApp::import_pdf, true},
    {"Import PDFs from Email", &QuillboxApp::import_pdf_from_email, true},
    {"Export Selected Documents", &QuillboxApp::export_documents, true},
    kSeparator,
    {"Manage Categories", &QuillboxApp::manage_categories, true},
    {"Settings", &QuillboxApp::open_settings, true},
    kSeparator,
    {"Backup Now", &QuillboxApp::run_backup, true},
    {"Schedule Daily Backup", &QuillboxApp::setup_scheduled_backup, true},
    {"Restore from Backup", &QuillboxApp::restore_from_backup, true},
    {"Open Web Interface", &QuillboxApp::open_web_interface, true},
    kSeparator,
    {"Exit", &QuillboxApp::exit_application, true},
};

const MenuEntry kAccountMenu[] = {
    {"Register", &QuillboxApp::show_registration, true},
    {"Login", &QuillboxApp::show_login, true},
    {"Logout", &QuillboxApp::logout, true},
    {"Verification Status", &QuillboxApp::show_verification_status, true},
};

const MenuEntry kHelpMenu[] = {
    {"Usage Disclaimer", &QuillboxApp::show_disclaimer, true},
    {"Storage Demo", &QuillboxApp::run_storage_demo, true},
    {"Open Web Interface", &QuillboxApp::open_web_interface, true},
    {"Open Web Server Log", &QuillboxApp::open_server_log, true},
    {"Web Interface Instructions", &QuillboxApp::show_web_instructions, true},
    {"About Quillbox", &QuillboxApp::show_about, true},
};

QString from_exception(const std::exception& e)
{
    return QString::fromLocal8Bit(e.what());
}

QString path_text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}
}  // namespace

// Starts red, the stopped colour, until update_server_indicator sets it.
StatusDot::StatusDot(QWidget* parent) : QWidget(parent), m_fill(Qt::red)
{
    setFixedSize(12, 12);
}

void StatusDot::set_fill(const QColor& color)
{
    m_fill = color;
    // update schedules a repaint so the new fill shows.
    update();
}

void StatusDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(QStringLiteral("gray")));
    painter.setBrush(m_fill);
    // An 8-pixel circle inset 2 pixels within the fixed 12 by 12 widget, drawn with a gray
    // outline.
    painter.drawEllipse(QRectF(2, 2, 8, 8));
}

// m_web_server is built from m_options, which works only while m_options is declared before it,
// since members initialise in declaration order.
QuillboxApp::QuillboxApp(AppStartOptions options)
    : m_options(std::move(options)),
      m_web_server(this, *this,
                   {m_options.server_executable, m_options.server_ports, m_options.probe_retries,
                    m_options.probe_timeout_ms, m_options.probe_delay_ms})
{
    setWindowTitle(QStringLiteral("Quillbox"));
    resize(900, 700);
    // Placed at the top-left corner of the screen.
    move(0, 0);
    setMinimumSize(600, 500);

    // Installed before configure_ocr_path below, so its qInfo and qWarning lines come out
    // formatted.
    install_process_log();

    // One account store and one verifier for the window's life: every account window works on these.
    const fs::path accounts = m_options.account_folder.empty() ? program_folder() : m_options.account_folder;
    // An empty account_folder option falls back to the program folder, the same rule
    // account_ui_options applies.
    user_db = std::make_unique<UserDatabase>(UserDatabaseOptions{accounts, {}});
    email_verifier = std::make_unique<EmailVerifier>(false, EmailVerifierOptions{accounts, {}, {}, {}});
    // No account is logged in when the window opens.
    current_user.reset();

    m_pdf_handler = new PDFHandler(this, this);

    const fs::path icon = program_folder() / "icons" / "quillbox.ico";
    // A missing icon only prints a warning on standard output; the window keeps the default icon.
    if (fs::exists(icon))
        setWindowIcon(QIcon(path_text(icon)));
    else
        std::cout << "Warning: Icon file not found at " << icon.string() << std::endl;

    theme = apply_custom_theme(this);

    auto* holder = new QWidget(this);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    main_container = new QWidget(holder);
    // Stretch 1 goes to the tabs, so the status rows added later keep their natural height.
    column->addWidget(main_container, 1);
    setCentralWidget(holder);

    configure_ocr_path();
    create_menu();
    // Uses holder->layout(), the column set above, and adds the rows after main_container, so they
    // sit below the tabs.
    build_status_bars(holder);

    auto* container_layout = new QVBoxLayout(main_container);
    container_layout->setContentsMargins(5, 5, 5, 5);
    notebook = new QTabWidget(main_container);
    container_layout->addWidget(notebook);
    // The tabs are added as indexes 0, 1 and 2, which on_tab_change switches on; reordering here
    // means reordering there.
    scan_tab = new ScannerFrame(notebook);
    view_tab = new ViewerFrame(notebook);
    search_tab = new SearchFrame(notebook);
    notebook->addTab(scan_tab, QStringLiteral("Scan Documents"));
    notebook->addTab(view_tab, QStringLiteral("View Documents"));
    notebook->addTab(search_tab, QStringLiteral("Search Documents"));
    connect(notebook, &QTabWidget::currentChanged, this, &QuillboxApp::on_tab_change);
    // The first tab was selected while it was added; its refresh runs once the event loop does.
    QTimer::singleShot(0, this, [this] { on_tab_change(notebook->currentIndex()); });

    // Started here so that the child's start-up time below counts toward the disclaimer's 500 ms
    // delay.
    QElapsedTimer since_disclaimer_scheduled;
    since_disclaimer_scheduled.start();

    // Set before the child starts; open_web_interface builds its address from this field.
    web_server_port = 8080;
    if (m_options.start_web_server)
        web_server_process = start_web_server();
    // The indicator shows running only when start_web_server returned a process.
    update_server_indicator(web_server_process != nullptr, web_server_port);

    // Armed only now: the child's probing may run nested event loops, and the disclaimer must not
    // appear before the window. The delay still counts from where the start-up scheduled it.
    if (m_options.schedule_startup_disclaimer) {
        // Example: if starting the child took 200 ms, the disclaimer comes 300 ms later; after 500
        // ms or more it is queued with a delay of 0.
        const qint64 left = std::max<qint64>(0, 500 - since_disclaimer_scheduled.elapsed());
        QTimer::singleShot(static_cast<int>(left), this, &QuillboxApp::show_startup_disclaimer);
    }

    // File > Exit and a declined disclaimer only leave the event loop; this hook then ends the child.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &QuillboxApp::terminate_web_server);
}

QuillboxApp::~QuillboxApp() = default;

AccountUiOptions QuillboxApp::account_ui_options() const
{
    AccountUiOptions options;
    options.program_folder = m_options.account_folder.empty() ? program_folder() : m_options.account_folder;
    // The mock mail server works in the same folder as the account store.
    options.mock_server.program_folder = options.program_folder;
    return options;
}

void QuillboxApp::show_registration()
{
    account_commands::show_registration(*this);
}

void QuillboxApp::show_login()
{
    account_commands::show_login(*this);
}

void QuillboxApp::logout()
{
    account_commands::logout(*this);
}

void QuillboxApp::show_verification_status()
{
    account_commands::show_verification_status(*this);
}

std::optional<QString> QuillboxApp::prompt_for_email()
{
    return account_commands::prompt_for_email(*this);
}

// A missing or false tesseract_cmd leaves the OCR command unchanged. Unreadable settings or a
// non-text value end in the catch below as a warning, so the constructor never sees them.
void QuillboxApp::configure_ocr_path()
{
    try {
        const nlohmann::ordered_json settings = get_settings();
        if (!settings.is_object())
            throw std::runtime_error("settings.json does not hold a JSON object");
        const auto found = settings.find("tesseract_cmd");
        if (found == settings.end() || !json_truthy(*found))
            return;
        if (!found->is_string())
            throw std::runtime_error("tesseract_cmd is not a text");
        const QString program = QString::fromStdString(found->get<std::string>());
        // Only an existing regular file is accepted; anything else is logged as a warning and the
        // command stays as it was.
        if (QFileInfo(program).isFile()) {
            set_tesseract_cmd(program);
            qInfo().noquote() << QStringLiteral("Tesseract path set to: ") + program;
        } else {
            qWarning().noquote() << QStringLiteral("Configured tesseract_cmd not found: ") + program;
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("Could not configure Tesseract OCR path from settings: ") +
                                    from_exception(e);
    }
}

void QuillboxApp::create_menu()
{
    // The generic parameter lets arrays of different lengths be passed by reference and walked
    // with range-for.
    auto add_menu = [this](const QString& title, const auto& entries) {
        QMenu* menu = menuBar()->addMenu(title);
        menu->setTearOffEnabled(false);
        for (const MenuEntry& entry : entries) {
            if (!entry.text) {
                menu->addSeparator();
                continue;
            }
            QAction* item = menu->addAction(QString::fromUtf8(entry.text));
            // The member pointer converts to bool, so a null action disables the item whatever
            // `enabled` holds.
            item->setEnabled(entry.enabled && entry.action);
            if (entry.action)
                connect(item, &QAction::triggered, this, entry.action);
        }
        return menu;
    };
    file_menu = add_menu(QStringLiteral("File"), kFileMenu);
    account_menu = add_menu(QStringLiteral("Account"), kAccountMenu);
    help_menu = add_menu(QStringLiteral("Help"), kHelpMenu);
}

void QuillboxApp::build_status_bars(QWidget* holder)
{
    auto* server_bar = new QWidget(holder);
    server_bar->setObjectName(QStringLiteral("server_bar"));
    auto* server_row = new QHBoxLayout(server_bar);
    server_row->setContentsMargins(6, 3, 6, 3);
    server_row->setSpacing(6);
    top_status_indicator = new StatusDot(server_bar);
    top_status_text = new QLabel(QStringLiteral("Server: stopped"), server_bar);
    server_row->addWidget(top_status_indicator);
    server_row->addWidget(top_status_text, 1);
    // Goes into the column the constructor put on holder, right under main_container.
    holder->layout()->addWidget(server_bar);

    auto* status_bar = new QFrame(holder);
    status_bar->setObjectName(QStringLiteral("status_bar"));
    status_bar->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    auto* status_row = new QHBoxLayout(status_bar);
    status_row->setContentsMargins(4, 2, 4, 2);
    status_row->setSpacing(6);
    status_indicator = new StatusDot(status_bar);
    // Both rows start with the same text; update_server_indicator later rewrites each row whose
    // text still begins with "Server:".
    status_text = new QLabel(QStringLiteral("Server: stopped"), status_bar);
    // Status lines quote names of files, documents and accounts: never read as markup.
    status_text->setTextFormat(Qt::PlainText);
    status_row->addWidget(status_indicator);
    status_row->addWidget(status_text, 1);
    holder->layout()->addWidget(status_bar);
}

void QuillboxApp::show_status(const QString& message)
{
    // Does nothing when the status row has not been built.
    if (status_text)
        status_text->setText(message);
}

DocumentDatabase* QuillboxApp::view_store()
{
    // Null when the View tab is missing; manage_categories opens the category manager only when a
    // store is there.
    return view_tab ? view_tab->db.get() : nullptr;
}

void QuillboxApp::refresh_view_tab()
{
    if (view_tab)
        view_tab->refresh_document_list();
}

void QuillboxApp::update_server_indicator(bool running, std::optional<int> port)
{
    const QColor fill(running ? QStringLiteral("green") : QStringLiteral("red"));
    for (StatusDot* dot : {top_status_indicator, status_indicator})
        if (dot)
            dot->set_fill(fill);

    QString server_text = running ? QStringLiteral("Server: running") : QStringLiteral("Server: stopped");
    // The port is added only when the server runs and a port was given.
    if (running && port)
        server_text += QStringLiteral(" on %1").arg(*port);
    for (QLabel* label : {top_status_text, status_text}) {
        // A label that shows another line (the child's start message) keeps it.
        if (label && (label->text().isEmpty() || label->text().startsWith(QLatin1String("Server:"))))
            label->setText(server_text);
    }

    QString title = windowTitle();
    // An earlier " | Web:" suffix is cut first, so repeated calls replace it: "Quillbox | Web: ON
    // (8080)" becomes "Quillbox", then gets the new suffix.
    const qsizetype cut = title.indexOf(QLatin1String(" | Web:"));
    if (cut >= 0)
        title.truncate(cut);
    title += running ? QStringLiteral(" | Web: ON") : QStringLiteral(" | Web: OFF");
    if (running && port)
        title += QStringLiteral(" (%1)").arg(*port);
    setWindowTitle(title);
}

void QuillboxApp::on_tab_change(int index)
{
    // Only the tab now shown is refreshed; indexes follow the order of addTab in the constructor.
    switch (index) {
    case 0: scan_tab->refresh_controls(); break;
    case 1: view_tab->refresh_document_list(); break;
    case 2: search_tab->refresh_document_list(); break;
    default: break;
    }
}

void QuillboxApp::reload_application()
{
    // Unlike a tab change, this also refreshes the scanner list and covers all three tabs at once.
    scan_tab->refresh_scanner_list();
    view_tab->refresh_document_list();
    search_tab->refresh_document_list();
    show_status(QStringLiteral("Application reloaded after restore"));
}

void QuillboxApp::closeEvent(QCloseEvent* event)
{
    on_closing();
    // Always accepted: on_closing cannot keep the window open.
    event->accept();
}

// ---- Web server child

QProcess* QuillboxApp::start_web_server()
{
    // Forwards to the web server helper; the constructor keeps the returned process in
    // web_server_process.
    return m_web_server.start();
}

QStringList QuillboxApp::launch_on(int port) const
{
    return m_web_server.launch_on(port);
}

bool QuillboxApp::_probe_web_server(int port, int retries, int delay_ms)
{
    return m_web_server.probe(port, retries, delay_ms);
}

void QuillboxApp::terminate_web_server()
{
    // Called both from on_closing and from the aboutToQuit hook, so one exit can reach it twice.
    m_web_server.terminate();
}

void QuillboxApp::on_closing()
{
    // Any exception, of any type, is swallowed so that the close event is still accepted.
    try {
        terminate_web_server();
    } catch (...) {
        // The window goes all the same.
    }
}

// ---- File menu

void QuillboxApp::import_document()
{
    try {
        view_tab->import_document();
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Error importing document: ") + from_exception(e));
    }
}

void QuillboxApp::import_pdf()
{
    m_pdf_handler->import_pdf_dialog();
}

void QuillboxApp::import_pdf_from_email()
{
    try {
        // The dialog lives on the stack for exec; the View tab is refreshed after it closes,
        // whatever the outcome, so imported PDFs show up.
        EmailImportDialog dialog(this);
        dialog.exec();
        refresh_view_tab();
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"),
                   QStringLiteral("Could not open email import dialog: ") + from_exception(e) +
                       QStringLiteral("\n\nMake sure email_import_dialog is in the application directory."));
    }
}

void QuillboxApp::export_documents()
{
    try {
        view_tab->export_selected_documents();
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Error exporting documents: ") + from_exception(e));
    }
}

void QuillboxApp::manage_categories()
{
    try {
        // The manager opens only when the View tab has a store; the View tab's categories are
        // reloaded afterwards either way.
        if (DocumentDatabase* db = view_store())
            open_category_manager(this, *db);
        // The Search tab refills its chooser when it is next shown.
        view_tab->load_categories();
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"),
                   QStringLiteral("Error opening category manager: ") + from_exception(e) +
                       QStringLiteral("\n\nPlease ensure category_manager is in the application directory."));
    }
}

void QuillboxApp::open_settings()
{
    try {
        SettingsDialog dialog(this);
        dialog.exec();
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"),
                   QStringLiteral("Error opening settings dialog: ") + from_exception(e) +
                       QStringLiteral("\n\nPlease ensure settings_dialog is in the application directory."));
    }
}

void QuillboxApp::run_backup()
{
    backup_commands::run_backup(this);
}

void QuillboxApp::setup_scheduled_backup()
{
    backup_commands::open_schedule_dialog(this);
}

void QuillboxApp::restore_from_backup()
{
    backup_commands::restore_from_backup(*this);
}

void QuillboxApp::open_web_interface()
{
    try {
        // Built on the loopback address with the port the constructor set.
        const QUrl page(QStringLiteral("http://127.0.0.1:%1/upload").arg(web_server_port));
        // A failed open is turned into an exception so it reaches the same error box as other
        // failures.
        if (!ui().open_with_system(page))
            throw std::runtime_error("no web browser could be started");
        show_status(QStringLiteral("Opening web interface..."));
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Could not open web interface: ") + from_exception(e));
    }
}

void QuillboxApp::exit_application()
{
    // quit() would send close events first and so run on_closing; exit() only leaves the loop.
    QCoreApplication::exit(0);
}

// ---- Help menu

void QuillboxApp::show_disclaimer()
{
    // The leading :: calls the free function of the same name, not this member.
    try {
        ::show_disclaimer(this, false);
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Failed to show disclaimer: ") + from_exception(e));
    }
}

void QuillboxApp::run_storage_demo()
{
    // On the console: the window does not respond until the user has pressed Enter there twice.
    try {
        ::run_storage_demo(std::cin, std::cout);
        // Shown only after the console demo returns.
        ui().information(this, QStringLiteral("Demo Complete"), QStringLiteral("Storage demo completed successfully!"));
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Demo Error"), QStringLiteral("Error running storage demo: ") + from_exception(e));
    }
}

void QuillboxApp::open_server_log()
{
    try {
#ifdef _WIN32
        // LOCALAPPDATA first, then APPDATA; when neither is set an error box is shown and nothing
        // is thrown.
        QString base = qEnvironmentVariable("LOCALAPPDATA");
        if (base.isEmpty())
            base = qEnvironmentVariable("APPDATA");
        if (base.isEmpty()) {
            ui().error(this, QStringLiteral("Error"), QStringLiteral("Could not resolve LOCALAPPDATA for logs."));
            return;
        }
        // The wide string keeps non-ASCII characters of the Windows path intact.
        const fs::path folder = fs::path(base.toStdWString()) / "Quillbox" / "logs";
#else
        // The server writes its log into the per-user folder here, not under LOCALAPPDATA.
        const fs::path folder = appdata_base() / "logs";
#endif
        const fs::path log_file = folder / "web_server.log";
        std::error_code ec;
        // Falls back to the folder when the log file is missing; an error from exists counts as
        // missing.
        const fs::path target = fs::exists(log_file, ec) ? log_file : folder;
        if (!fs::exists(target, ec)) {
            ui().information(this, QStringLiteral("Log Not Found"),
                             QStringLiteral("Log path not found yet:\n") + path_text(folder) +
                                 QStringLiteral("\n\nStart the web server first, then try again."));
            return;
        }
        // The log goes to the browser as a file:/// address (a .log type often has no application
        // of its own here); the folder opens in the file manager.
        const QUrl url = QUrl::fromLocalFile(path_text(target));
        const SystemOpen opened = target == log_file ? ui().open_address(url) : ui().open_with_system(url);
        // A SystemOpen that tests false carries its own error text, which becomes the message of
        // the exception.
        if (!opened)
            throw std::runtime_error(opened.error.toStdString());
        show_status(QStringLiteral("Opened: ") + path_text(target));
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Could not open server log: ") + from_exception(e));
    }
}

void QuillboxApp::show_web_instructions()
{
    // Fixed text naming port 8080, the same port the constructor assigns.
    ui().information(this, QStringLiteral("Web Interface"),
                     QStringLiteral("To access the web interface, open your browser and go to:\n\n"
                                    "http://127.0.0.1:8080"));
}

void QuillboxApp::show_about()
{
    // Freed on close through WA_DeleteOnClose; show returns at once, while ApplicationModal blocks
    // the other windows.
    auto* about = new QDialog(this);
    about->setObjectName(QStringLiteral("about_dialog"));
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->setWindowTitle(QStringLiteral("About Quillbox"));
    about->setFixedSize(400, 300);
    about->setWindowModality(Qt::ApplicationModal);
    auto* column = new QVBoxLayout(about);
    column->setSpacing(0);

    const fs::path logo_file = program_folder() / "icons" / "quillbox.png";
    // A missing logo is skipped without a word; an unreadable one is reported on standard output,
    // and the dialog appears without it either way.
    if (fs::exists(logo_file)) {
        QPixmap logo;
        if (logo.load(path_text(logo_file))) {
            auto* logo_label = new QLabel(about);
            logo_label->setPixmap(logo);
            logo_label->setAlignment(Qt::AlignCenter);
            column->addSpacing(10);
            column->addWidget(logo_label);
            column->addSpacing(10);
        } else {
            std::cout << "Error loading icon: cannot read image " << logo_file.string() << std::endl;
        }
    }
    auto* name = new QLabel(QStringLiteral("Quillbox"), about);
    name->setFont(QFont(QStringLiteral("Arial"), 16, QFont::Bold));
    name->setAlignment(Qt::AlignCenter);
    column->addWidget(name);
    auto* version = new QLabel(QStringLiteral("Version 1.0"), about);
    version->setAlignment(Qt::AlignCenter);
    column->addWidget(version);
    auto* blurb = new QLabel(QStringLiteral("A document management system for scanning, organizing,\n"
                                            "and searching your documents."),
                             about);
    blurb->setAlignment(Qt::AlignCenter);
    column->addSpacing(10);
    column->addWidget(blurb);
    column->addSpacing(10);
    auto* close = new QPushButton(QStringLiteral("Close"), about);
    connect(close, &QPushButton::clicked, about, &QDialog::close);
    column->addWidget(close, 0, Qt::AlignCenter);
    column->addSpacing(10);
    column->addStretch(1);
    about->show();
}

// ---- Start-up disclaimer

void QuillboxApp::show_startup_disclaimer()
{
    try {
        const nlohmann::ordered_json settings = get_settings();
        if (!settings.is_object())
            throw std::runtime_error("settings.json does not hold a JSON object");
        // Only an explicitly falsy value suppresses the disclaimer; a missing key shows it.
        if (settings.contains("show_disclaimer") && !json_truthy(settings["show_disclaimer"]))
            return;
        ::show_disclaimer(this, true, [this](bool accepted, bool dont_show_again) {
            on_disclaimer_response(accepted, dont_show_again);
        });
    } catch (const std::exception& e) {
        // Failures go only to standard output; the window carries on without the disclaimer.
        std::cout << "Error showing startup disclaimer: " << e.what() << std::endl;
    }
}

void QuillboxApp::on_disclaimer_response(bool accepted, bool dont_show_again)
{
    if (!accepted) {
        // Leaves the event loop the way File > Exit does; the exit hook ends the child.
        QCoreApplication::exit(0);
        return;
    }
    // Accepting without "don't show again" leaves the settings file untouched.
    if (!dont_show_again)
        return;
    nlohmann::ordered_json settings = get_settings();
    // A file that does not hold an object is replaced by the defaults plus this flag, so its old
    // content is dropped.
    if (!settings.is_object())
        settings = default_settings();
    settings["show_disclaimer"] = false;
    // Throws on a failed write: the dialog then stays open and the old file stays in place.
    write_json_file_atomically("settings.json", settings);
}
