#include "desktop/capture/mobile_upload.h"

#include "desktop/engine/phone/mobile_upload_server.h"
#include "ui/ui_services.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>
#include <mutex>

namespace {

constexpr int kStatusResetMs = 5000;
constexpr int kWidth = 400;
constexpr int kHeight = 500;
const QString kWaiting = QStringLiteral("Waiting for uploads...");
// The longest line the status shows: a received file's name has this shape.
const QString kLongestStatus = QStringLiteral("Received: mobile_upload_20250314_102201_3f9a01bc.jpeg");

QFont ui_font(int points, bool bold = false)
{
    // Where Segoe UI is missing, a face of its width (Arial's, which Liberation Sans shares) rather
    // than the wider default one.
    QFont font(QStringLiteral("Segoe UI"), points);
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
    font.setBold(bold);
    return font;
}

}  // namespace

// What the server's threads hold instead of the dialog: cut (under the lock) before the dialog goes.
struct MobileUploadDialog::Relay {
    std::mutex lock;
    MobileUploadDialog* dialog = nullptr;
};

MobileUploadDialog::MobileUploadDialog(QWidget* parent, Callback callback)
    : QDialog(parent), m_relay(std::make_shared<Relay>()), m_callback(std::move(callback))
{
    setWindowTitle(QStringLiteral("Mobile Upload"));
    setFixedSize(kWidth, kHeight);
    setWindowModality(Qt::ApplicationModal);
    m_relay->dialog = this;
    auto server = std::make_unique<MobileUploadServer>(0, [relay = m_relay](const QString& file_path) {
        const std::lock_guard<std::mutex> guard(relay->lock);
        if (relay->dialog)
            relay->dialog->_on_file_uploaded(file_path);
    });
    if (!server->start()) {
        ui().error(parent, QStringLiteral("Server Error"), QStringLiteral("Could not start mobile upload server."));
        m_closed = true;
        deleteLater();
        return;
    }
    m_server = std::move(server);
    create_widgets();
    show();
}

MobileUploadDialog::~MobileUploadDialog()
{
    {
        const std::lock_guard<std::mutex> guard(m_relay->lock);
        m_relay->dialog = nullptr;
    }
    if (m_server)
        m_server->stop();
}

void MobileUploadDialog::create_widgets()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);

    // Without the dialog's own font the title may not fit on one line: it wraps rather than being cut,
    // and the status line wraps likewise.
    auto* title = new QLabel(QStringLiteral("Scan QR Code to Upload from Phone"), this);
    title->setFont(ui_font(14, true));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    layout->addWidget(title);
    layout->addSpacing(20);

    auto* code = new QLabel(this);
    code->setObjectName(QStringLiteral("qr_code"));
    code->setAlignment(Qt::AlignCenter);
    if (const std::optional<QImage> image = m_server->get_qr_code_image(250)) {
        code->setPixmap(QPixmap::fromImage(*image));
    } else {
        code->setText(QStringLiteral("Error generating QR code"));
        code->setStyleSheet(QStringLiteral("color: red;"));
    }
    layout->addWidget(code);

    m_url = m_server->get_upload_url().value_or(QString());
    auto* url = new QLabel(QStringLiteral("URL: ") + m_url, this);
    url->setObjectName(QStringLiteral("upload_url"));
    url->setFont(ui_font(10));
    url->setAlignment(Qt::AlignCenter);
    url->setWordWrap(true);
    url->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(url);

    auto* browser = new QPushButton(QStringLiteral("Open in Browser"), this);
    connect(browser, &QPushButton::clicked, this, &MobileUploadDialog::open_in_browser);
    layout->addWidget(browser);

    auto* status_frame = new QGroupBox(QStringLiteral("Status"), this);
    auto* status_layout = new QVBoxLayout(status_frame);
    m_status = new QLabel(kLongestStatus, status_frame);
    m_status->setObjectName(QStringLiteral("upload_status"));
    m_status->setFont(ui_font(10));
    m_status->setWordWrap(true);
    status_layout->addWidget(m_status);
    layout->addWidget(status_frame);

    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &MobileUploadDialog::on_closing);
    layout->addWidget(close);
    layout->addStretch();

    // 400 by 500 when the texts fit there with this machine's fonts; taller when the wrapped title and
    // the longest status line need it.
    ensurePolished();  // the theme's paddings count
    setFixedSize(kWidth, std::max(kHeight, layout->totalHeightForWidth(kWidth)));
    m_status->setText(kWaiting);
}

void MobileUploadDialog::open_in_browser()
{
    if (!m_url.isEmpty())
        ui().open_with_system(QUrl(m_url));
}

void MobileUploadDialog::_on_file_uploaded(const QString& file_path)
{
    QMetaObject::invokeMethod(this, [this, file_path] { _update_status(file_path); }, Qt::QueuedConnection);
    if (m_callback)
        QMetaObject::invokeMethod(this, [this, file_path] { m_callback(file_path); }, Qt::QueuedConnection);
}

void MobileUploadDialog::_update_status(const QString& file_path)
{
    if (!m_status)
        return;
    m_status->setText(QStringLiteral("Received: ") + QFileInfo(file_path).fileName());
    m_status->setStyleSheet(QStringLiteral("color: green;"));
    // One timer per upload: the first one's turns the status back even when a second came meanwhile.
    QTimer::singleShot(kStatusResetMs, this, [this] {
        m_status->setText(kWaiting);
        m_status->setStyleSheet(QStringLiteral("color: black;"));
    });
}

void MobileUploadDialog::on_closing()
{
    if (m_closing)
        return;
    m_closing = true;
    if (m_server)
        m_server->stop();
    QTimer::singleShot(100, this, &MobileUploadDialog::_complete_closing);
}

void MobileUploadDialog::_complete_closing()
{
    try {
        m_closed = true;
        // Hidden while still modal, so Qt takes it off its modal stack and the windows below it take
        // input again; a modality changed before the hide would leave them blocked.
        hide();
        deleteLater();
    } catch (const std::exception& e) {
        std::cout << "Error during window closing: " << e.what() << std::endl;
    }
}

void MobileUploadDialog::reject()
{
    on_closing();
}

void MobileUploadDialog::closeEvent(QCloseEvent* event)
{
    if (m_closed) {
        event->accept();
        return;
    }
    event->ignore();
    on_closing();
}

void open_mobile_upload_dialog(QWidget* parent, MobileUploadDialog::Callback callback)
{
    new MobileUploadDialog(parent, std::move(callback));
}
