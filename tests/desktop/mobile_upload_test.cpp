// The Mobile Upload dialog over a capture tab: its QR code and address, a phone's photo landing in the
// tab's preview and pre-fill, the status timers, Close, and the failures to start.
#include "desktop/capture/document_scanner.h"
#include "desktop/capture/mobile_upload.h"
#include "desktop/engine/phone/mobile_upload_server.h"
#include "desktop/engine/capture/tesseract_path.h"
#include "store/paths.h"
#include "tests/support/page_render.h"
#include "tests/support/qr_decode.h"
#include "tests/support/raw_socket.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string jpeg_bytes()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    render_page({"Total: 12.50"}, {800, 600}, 40).save(&buffer, "JPG");
    return bytes.toStdString();
}

// A capture tab under a plain parent, with the program and per-user folders in temp folders and an
// engine stand-in that reads any page as "Total: 12.50".
class MobileUploadDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_old_program = program_folder();
        set_program_folder(m_dir / "program");
        set_appdata_base(m_dir / "appdata");
        const fs::path engine = m_dir / "fake-tesseract";
        write_text_file(engine, "#!/bin/sh\ncat >/dev/null\nprintf 'Total: 12.50'\n");
        fs::permissions(engine, fs::perms::owner_all);
        set_tesseract_cmd(QString::fromStdString(engine.string()));
        m_parent = std::make_unique<QWidget>();
        m_frame = new ScannerFrame(m_parent.get());
    }
    void TearDown() override
    {
        m_parent.reset();
        set_tesseract_cmd(QString());
        set_program_folder(m_old_program);
    }

    // The dialog that "Mobile Upload" opened over the tab's parent.
    MobileUploadDialog* open_dialog()
    {
        m_frame->mobile_upload_document();
        return m_parent->findChild<MobileUploadDialog*>();
    }

    // Posts `bytes` as the phone would; the answer's status (0: none).
    static int post_photo(int port, const std::string& file_name, const std::string& bytes)
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        const auto res = client.Post("/upload", httplib::MultipartFormDataItems{{"file", bytes, file_name, "image/jpeg"}});
        return res ? res->status : 0;
    }
    // The same on a thread of its own, so the GUI thread goes on handling the dialog's queued calls.
    static std::future<int> post_photo_async(int port, const std::string& file_name, const std::string& bytes)
    {
        return std::async(std::launch::async, [=] { return post_photo(port, file_name, bytes); });
    }

    static QLabel* label(QWidget* dialog, const char* name) { return dialog->findChild<QLabel*>(name); }

    TempFolder m_dir;
    ScopedWorkingDirectory m_cwd{m_dir.path()};
    ScriptedUi m_boxes;
    std::unique_ptr<QWidget> m_parent;
    ScannerFrame* m_frame = nullptr;

private:
    fs::path m_old_program;
};

}  // namespace

TEST_F(MobileUploadDialogTest, APhonePhotoLandsInThePreviewAndPreFill)
{
    ASSERT_TRUE(zbar_available()) << "scripts/setup --tests installs zbar-tools";
    MobileUploadDialog* dialog = open_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Mobile Upload");
    // 400 by 500, or taller where this machine's fonts need more room for the wrapped texts.
    EXPECT_EQ(dialog->width(), 400);
    EXPECT_GE(dialog->height(), 500);
    EXPECT_LE(dialog->height(), 540);
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    ASSERT_TRUE(dialog->server());
    const int port = dialog->server()->port();
    const QString url = dialog->upload_url();
    EXPECT_EQ(url, QStringLiteral("http://%1:%2/upload").arg(MobileUploadServer::get_local_ip()).arg(port));
    EXPECT_EQ(label(dialog, "upload_url")->text(), "URL: " + url);
    const QPixmap code = label(dialog, "qr_code")->pixmap();
    EXPECT_EQ(code.size(), QSize(250, 250));
    EXPECT_EQ(decode_qr(code.toImage()).value_or("(no code)"), url.toStdString());
    QLabel* status = label(dialog, "upload_status");
    EXPECT_EQ(status->text(), "Waiting for uploads...");

    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == "Open in Browser")
            button->click();
    EXPECT_EQ(m_boxes.opened, QList<QUrl>{QUrl(url)});

    QSignalSpy prefilled(m_frame, &ScannerFrame::prefill_finished);
    auto answer = post_photo_async(port, "IMG_0001.JPG", jpeg_bytes());
    ASSERT_TRUE(prefilled.wait(60000));
    EXPECT_EQ(answer.get(), 200);
    const QString path = prefilled.first().first().toString();
    EXPECT_EQ(fs::path(path.toStdString()).parent_path(), m_dir / "program" / "temp_uploads");
    EXPECT_TRUE(path.endsWith(".jpg"));
    EXPECT_EQ(m_frame->preview_label->pixmap().size(), QSize(400, 300));
    EXPECT_TRUE(m_frame->save_button->isEnabled());
    EXPECT_EQ(m_frame->total_amount_entry->text(), "12.50");
    EXPECT_EQ(status->text(), "Received: " + QFileInfo(path).fileName());
    EXPECT_TRUE(status->styleSheet().contains("green"));
    EXPECT_TRUE(m_boxes.boxes.isEmpty());
}

TEST_F(MobileUploadDialogTest, EachUploadsTimerTurnsTheStatusBackFiveSecondsLater)
{
    MobileUploadDialog* dialog = open_dialog();
    ASSERT_TRUE(dialog && dialog->server());
    const int port = dialog->server()->port();
    QLabel* status = label(dialog, "upload_status");
    const std::string photo = jpeg_bytes();

    const auto first_sent = Clock::now();
    auto first = post_photo_async(port, "first.jpg", photo);
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("Received: "), 10000);
    const auto first_shown = Clock::now();
    EXPECT_EQ(first.get(), 200);
    // The second upload comes 3 s later, so its own timer could not bring the text back before 8 s.
    QTest::qWait(3000);
    const QString before_second = status->text();
    auto second = post_photo_async(port, "second.jpg", photo);
    QTRY_VERIFY_WITH_TIMEOUT(status->text() != before_second, 10000);
    EXPECT_EQ(second.get(), 200);
    EXPECT_TRUE(status->text().startsWith("Received: mobile_upload_"));

    // The first upload's timer, not the second's, brings the waiting text back. Its 5 s start when the
    // upload arrived, after it was sent (a coarse timer may fire up to 5% early).
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Waiting for uploads..."), 8000);
    const auto back = Clock::now();
    EXPECT_GE(back - first_sent, std::chrono::milliseconds(4750));
    EXPECT_LT(back - first_shown, std::chrono::milliseconds(7500));
    EXPECT_TRUE(status->styleSheet().contains("black"));
}

TEST_F(MobileUploadDialogTest, CloseStopsTheServerWithinASecondAndTheDialogGoes)
{
    QPointer<MobileUploadDialog> dialog = open_dialog();
    ASSERT_TRUE(dialog && dialog->server());
    const int port = dialog->server()->port();
    QPushButton* close = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == "Close")
            close = button;
    ASSERT_TRUE(close);
    const auto clicked = Clock::now();
    close->click();
    const int probe = connect_loopback(port);
    if (probe >= 0)
        ::close(probe);
    EXPECT_LT(probe, 0) << "the port still takes connections";
    EXPECT_LT(Clock::now() - clicked, std::chrono::milliseconds(1200));
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 2000);
}

TEST_F(MobileUploadDialogTest, AnUploadThatEndsAfterTheDialogClosedReachesNothing)
{
    QPointer<MobileUploadDialog> dialog = open_dialog();
    ASSERT_TRUE(dialog && dialog->server());
    const int port = dialog->server()->port();
    // A phone halfway through its upload.
    const int phone = connect_loopback(port);
    ASSERT_GE(phone, 0);
    const std::string photo = jpeg_bytes();
    const std::string part_head =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"late.jpg\"\r\n\r\n";
    const std::string tail = "\r\n--b--\r\n";
    const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             "Content-Length: " + std::to_string(part_head.size() + photo.size() + tail.size()) +
                             "\r\n\r\n" + part_head;
    ASSERT_EQ(::write(phone, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    QTest::qWait(100);

    dialog->on_closing();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 3000);
    // Requests still in progress are not waited for: the rest may meet a closed connection (no
    // SIGPIPE), or the server may still answer it.
    const std::string rest = photo + tail;
    const ssize_t sent = ::send(phone, rest.data(), rest.size(), MSG_NOSIGNAL);
    char answer[256] = {};
    const ssize_t got = sent > 0 ? ::read(phone, answer, sizeof answer - 1) : -1;
    ::close(phone);
    if (got > 0) {
        EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 200", 0), 0u) << answer;
    }
    // Whatever the phone learnt, nothing was handed to the gone dialog or through it to the tab, and no
    // half-written file stays behind.
    QTest::qWait(300);
    EXPECT_TRUE(m_frame->current_image.isNull());
    for (const auto& entry : fs::directory_iterator(m_dir / "program" / "temp_uploads"))
        EXPECT_EQ(fs::file_size(entry.path()), photo.size()) << entry.path();
}

TEST_F(MobileUploadDialogTest, AServerThatCannotStartShowsServerErrorAndNoDialog)
{
    // No descriptor left for the server's socket.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit previous{};
    ::getrlimit(RLIMIT_NOFILE, &previous);
    rlimit none = previous;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &none);
    QPointer<MobileUploadDialog> dialog = open_dialog();
    ::setrlimit(RLIMIT_NOFILE, &previous);

    ASSERT_EQ(m_boxes.boxes.size(), 1);
    EXPECT_EQ(m_boxes.boxes[0].kind, "error");
    EXPECT_EQ(m_boxes.boxes[0].title, "Server Error");
    EXPECT_EQ(m_boxes.boxes[0].text, "Could not start mobile upload server.");
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 2000);
}

TEST_F(MobileUploadDialogTest, NoUploadFolderMeansTheTabReportsTheFailure)
{
    write_text_file(m_dir / "program" / "temp_uploads", "in the way");
    write_text_file(m_dir / "appdata" / "temp_uploads", "in the way");
    EXPECT_FALSE(open_dialog());
    ASSERT_EQ(m_boxes.boxes.size(), 1);
    EXPECT_EQ(m_boxes.boxes[0].title, "Error");
    EXPECT_TRUE(m_boxes.boxes[0].text.startsWith("Failed to start mobile upload: ")) << m_boxes.boxes[0].text.toStdString();
}
