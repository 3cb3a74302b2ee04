#pragma once
// The "Mobile Upload" dialog of the capture tab: runs a MobileUploadServer while it is open, shows the QR
// code and address of its upload page, and hands every received photo to its callback on the GUI thread.
// It holds the input grab but nobody waits for it; it deletes itself once closed. The server's request
// threads reach it only through a relay that the dialog cuts before it goes, and every result arrives as
// a queued call with the dialog as context, so nothing calls into a closed dialog.
#include <QDialog>
#include <QString>

#include <functional>
#include <memory>

class MobileUploadServer;
class QLabel;

class MobileUploadDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MobileUploadDialog)

public:
    using Callback = std::function<void(const QString& file_path)>;

    // Shows itself over `parent` with its server started. When the server cannot start: the error box
    // "Server Error" and the dialog deletes itself without showing. Throws when the upload folder cannot
    // be made.
    explicit MobileUploadDialog(QWidget* parent, Callback callback = {});
    ~MobileUploadDialog() override;

    void create_widgets();
    void open_in_browser();
    // The server's callback: safe on any thread.
    void _on_file_uploaded(const QString& file_path);
    void _update_status(const QString& file_path);
    void on_closing();
    void _complete_closing();

    // Null when it could not be started.
    MobileUploadServer* server() const { return m_server.get(); }
    QString upload_url() const { return m_url; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Relay;
    std::shared_ptr<Relay> m_relay;
    std::unique_ptr<MobileUploadServer> m_server;
    Callback m_callback;
    QString m_url;
    QLabel* m_status = nullptr;
    bool m_closing = false;
    bool m_closed = false;
};

// Opens the dialog over `parent` and returns at once.
void open_mobile_upload_dialog(QWidget* parent, MobileUploadDialog::Callback callback);
