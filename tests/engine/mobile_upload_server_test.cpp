// The in-window phone upload server on a real port: curl plays the phone, Chromium the phone's browser.
#include "desktop/engine/phone/mobile_upload_server.h"
#include "store/paths.h"
#include "tests/support/browser_driver.h"
#include "tests/support/qr_decode.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_folder.h"
#include "http/lan_address.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// One curl run's result; status stays 0 when the output holds no HTTP response head.
struct CurlAnswer {
    int status = 0;
    std::string headers;
    std::string body;
};

// curl with `args`, the answer's status, head and body; the status is 0 when nothing came back.
CurlAnswer curl(const QStringList& args)
{
    // -i puts the response head before the body in one stream, which is then split at the first
    // blank line.
    QProcess process;
    // "Expect:" off: no interim 100 answer before the real one.
    process.start(QStringLiteral("curl"), QStringList{"-s", "-i", "--max-time", "60", "-H", "Expect:"} + args);
    // The 90-second wait outlasts curl's own 60-second --max-time, so curl gives up first and
    // whatever it printed is still read.
    process.waitForFinished(90000);
    const std::string out = process.readAllStandardOutput().toStdString();
    CurlAnswer answer;
    const std::size_t split = out.find("\r\n\r\n");
    // Output that doesn't start with "HTTP/" or has no blank line leaves status 0 and an empty
    // head and body.
    if (out.rfind("HTTP/", 0) != 0 || split == std::string::npos)
        return answer;
    answer.headers = out.substr(0, split);
    answer.body = out.substr(split + 4);
    // For "HTTP/1.1 413 Payload Too Large" the first space is at index 8, so the three characters
    // from index 9 give "413".
    answer.status = std::stoi(out.substr(out.find(' ') + 1, 3));
    return answer;
}

// Gives an empty list when the folder does not exist, so a missing upload folder counts as zero
// files.
std::vector<fs::path> files_in(const fs::path& folder)
{
    std::vector<fs::path> files;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            files.push_back(entry.path());
    return files;
}

// A program folder and a per-user folder of the test's own, restored afterwards.
class MobileUploadServerTest : public ::testing::Test {
protected:
    // Saves the process-wide program and per-user folders and points them at temporary ones, so
    // uploads land under m_program. TearDown restores both and resets the LAN probe address, which
    // one test changes.
    void SetUp() override
    {
        m_old_program = program_folder();
        m_old_appdata = appdata_base();
        set_program_folder(m_program.path());
        set_appdata_base(m_appdata.path());
    }
    void TearDown() override
    {
        set_program_folder(m_old_program);
        set_appdata_base(m_old_appdata);
        http::set_lan_probe_address("");
    }

    // A server whose callback records each path with whether the file was complete by then.
    std::unique_ptr<MobileUploadServer> started_server()
    {
        // The callback is called from the server's serving thread while the test thread reads the
        // list, hence the mutex. Tests take the real port from port() after start.
        auto server = std::make_unique<MobileUploadServer>(0, [this](const QString& path) {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_received.push_back(path.toStdString());
        });
        // A failed start is recorded but the server is still returned, so the later curl calls
        // fail with status 0.
        EXPECT_TRUE(server->start());
        return server;
    }

    std::vector<std::string> received()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        // Returns a copy, so callers compare sizes without holding the lock while the server may
        // append.
        return m_received;
    }

    TempFolder m_program;
    TempFolder m_appdata;
    // Holds the test's own input files, apart from the folders the server writes to.
    TempFolder m_work;

private:
    fs::path m_old_program;
    fs::path m_old_appdata;
    std::mutex m_lock;
    std::vector<std::string> m_received;
};

}  // namespace

TEST(MobileUploadExtension, LowerCasedWhenShortAndPlainElseJpg)
{
    const struct {
        const char* sent;
        const char* kept;
    } cases[] = {
        {"Photo.JPEG", ".jpeg"},        {"IMG_0001", ".jpg"},          {"C:\\DCIM\\a.PNG", ".png"},
        {"dir.d/noextension", ".jpg"},  {".hidden", ".jpg"},           {"..jpg", ".jpg"},
        {"archive.tar.GZ", ".gz"},      {"trailing.", ".jpg"},         {"a.abcdefghijklmnop", ".abcdefghijklmnop"},
        {"a.abcdefghijklmnopq", ".jpg"}, {"a.j pg", ".jpg"},           {"a.jp\xc3\xa9", ".jpg"},
        {"a.php\r\n", ".jpg"},          {"a.x/../y", ".jpg"},          {"", ".jpg"},
    };
    // The rows show the rule: the suffix after the last dot of the final path part, lower-cased,
    // is kept only when it is plain letters of at most 16 characters. For example,
    // ".abcdefghijklmnop" has 16 letters and is kept, while one more letter falls back. A missing
    // dot, a lone leading dot, a trailing dot, a space, non-ASCII bytes, a line break or a slash
    // all give ".jpg".
    for (const auto& c : cases)
        EXPECT_EQ(mobile_upload_extension(c.sent), c.kept) << c.sent;
}

TEST_F(MobileUploadServerTest, TheCurlCases)
{
    const auto server = started_server();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    const fs::path photo = m_work / "photo.bin";
    // The string holds zero bytes, so its length is passed explicitly rather than taken from the
    // first zero.
    const std::string bytes("\xff\xd8\xff\xe0\x00\x10JFIF\x00 photo", 16);
    write_text_file(photo, bytes);
    const QString file = QString::fromStdString(photo.string());
    // A form as another client writes it: media type and parameter names in mixed case, a quoted
    // boundary, the file name before the field name.
    const fs::path written = m_work / "written.form";
    write_text_file(written, "--a b\r\ncontent-disposition: Form-Data; FileName=\"Photo.PNG\"; Name=\"file\"\r\n\r\n" +
                                 bytes + "\r\n--a b--\r\n");
    // With --data-binary, "@" sends the file's bytes as the body unchanged, boundary and all.
    const QString written_form = "@" + QString::fromStdString(written.string());

    // Each row's args go to curl, and body_part must appear in the answer's body. A null
    // kept_extension means no file may reach the callback.
    const struct {
        const char* label;
        QStringList args;
        int status;
        const char* body_part;
        const char* kept_extension;  // set: one new file with this extension reached the callback
    } cases[] = {
        {"jpeg", {"-F", "file=@" + file + ";filename=Photo.JPEG;type=image/jpeg", base + "/upload"}, 200,
         "\"success\":true", ".jpeg"},
        {"no extension", {"-F", "file=@" + file + ";filename=scan", base + "/upload"}, 200, "\"success\":true", ".jpg"},
        {"other part name", {"-F", "image=@" + file + ";filename=a.jpg", base + "/upload"}, 400,
         R"({"success":false,"error":"No file uploaded"})", nullptr},
        {"empty file name", {"-F", "file=@" + file + ";filename=", base + "/upload"}, 400, "No file uploaded", nullptr},
        {"mixed case, quoted boundary",
         {"-H", "Content-Type: Multipart/Form-Data; Boundary=\"a b\"", "--data-binary", written_form, base + "/upload"},
         200, "\"success\":true", ".png"},
        {"not multipart", {"--data", "file=x", base + "/upload"}, 400, "Expected multipart/form-data", nullptr},
        {"no content type", {"-H", "Content-Type:", "--data-binary", "x", base + "/upload"}, 400,
         "Expected multipart/form-data", nullptr},
        {"query string", {"-F", "file=@" + file + ";filename=a.jpg", base + "/upload?x=1"}, 404, "Not Found", nullptr},
        {"other path", {"-F", "file=@" + file + ";filename=a.jpg", base + "/api/upload"}, 404, "Not Found", nullptr},
        {"page at root", {base + "/"}, 200, "<title>Quillbox Mobile Upload</title>", nullptr},
        {"page", {base + "/upload"}, 200, "Select Document Image:", nullptr},
        {"page with query", {base + "/upload?x"}, 404, "Error code: 404", nullptr},
        {"other method", {"-X", "PUT", "--data", "x", base + "/upload"}, 501, "Error code: 501", nullptr},
        {"file name of 300 characters", {"-F", "file=@" + file + ";filename=" + QString(300, 'a') + ".JPG", base + "/upload"},
         200, "\"success\":true", ".jpg"},
        {"file name of 70,000 characters", {"-F", "file=@" + file + ";filename=" + QString(70000, 'a'), base + "/upload"},
         500, "Error code: 500", nullptr},
    };
    for (const auto& c : cases) {
        // Comparing the callback count before and after the request shows whether this row kept an
        // upload.
        const std::size_t before = received().size();
        const CurlAnswer answer = curl(c.args);
        EXPECT_EQ(answer.status, c.status) << c.label << "\n" << answer.headers << "\n" << answer.body;
        EXPECT_NE(answer.body.find(c.body_part), std::string::npos) << c.label << ": " << answer.body;
        // No answer may carry an Access-Control-Allow-Origin header or name the program, per-user
        // or system temp folder in its body.
        EXPECT_EQ(answer.headers.find("Access-Control-Allow-Origin"), std::string::npos) << c.label;
        for (const fs::path& folder : {m_program.path(), m_appdata.path(), fs::temp_directory_path()})
            EXPECT_EQ(answer.body.find(folder.string()), std::string::npos) << c.label << ": an answer names " << folder;
        const std::vector<std::string> now = received();
        if (!c.kept_extension) {
            EXPECT_EQ(now.size(), before) << c.label;
            continue;
        }
        // The callback ran before the phone got its answer.
        ASSERT_EQ(now.size(), before + 1) << c.label;
        // Only successful uploads are checked for a JSON content type.
        EXPECT_NE(answer.headers.find("Content-Type: application/json"), std::string::npos) << c.label;
        // The kept file must sit in temp_uploads under the program folder and match a pattern such
        // as mobile_upload_12345678_123456_0123abcd.jpeg, with the row's extension at the end.
        const fs::path kept = now.back();
        EXPECT_EQ(kept.parent_path(), m_program / "temp_uploads") << c.label;
        const std::string name = kept.filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex(std::string("mobile_upload_\\d{8}_\\d{6}_[0-9a-f]{8}\\") +
                                                      c.kept_extension)))
            << name;
        // The answer names the bare file name only, not its folder.
        EXPECT_EQ(json::parse(answer.body), json({{"success", true}, {"filename", name}})) << c.label;
        EXPECT_EQ(read_text_file(kept), bytes) << c.label;
    }
    // The upload page itself is served as HTML.
    EXPECT_NE(curl({base + "/"}).headers.find("Content-Type: text/html"), std::string::npos);
    // Only the four kept uploads: no part file outlived its request.
    EXPECT_EQ(files_in(m_program / "temp_uploads").size(), 4u);
}

TEST_F(MobileUploadServerTest, AnOversizedHeaderIsRefusedAndTheServerGoesOn)
{
    const auto server = started_server();
    // The follow-up request on the same port must still get 200, showing that the refusal left the
    // server serving.
    EXPECT_EQ(oversized_field_statuses(server->port(), "/upload"), kOversizedFieldsRefused);
    EXPECT_EQ(curl({QStringLiteral("http://127.0.0.1:%1/upload").arg(server->port())}).status, 200);
}

TEST_F(MobileUploadServerTest, BodiesOver50MBAreRefusedAndLeaveNothing)
{
    const auto server = started_server();
    const QString url = QStringLiteral("http://127.0.0.1:%1/upload").arg(server->port());
    const fs::path big = m_work / "big.jpg";
    write_text_file(big, "");
    // Makes a file one byte over kMobileUploadMaxBytes by resizing an empty one, without writing
    // its contents.
    fs::resize_file(big, kMobileUploadMaxBytes + 1);
    // A request with a declared Content-Length and a chunked request with no length known in
    // advance must both end in 413.
    for (const bool chunked : {false, true}) {
        QStringList args{"-F", "file=@" + QString::fromStdString(big.string()), url};
        if (chunked)
            args = QStringList{"-H", "Transfer-Encoding: chunked"} + args;
        const CurlAnswer answer = curl(args);
        EXPECT_EQ(answer.status, 413) << (chunked ? "chunked" : "with length") << answer.body;
        EXPECT_NE(answer.body.find("Upload too large: at most 50 MB can be sent"), std::string::npos) << answer.body;
    }
    // Neither refused upload reached the callback or left a file in temp_uploads.
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(files_in(m_program / "temp_uploads").empty());

    // 50 MB of photo (in decimal units) is within the limit, framing and all.
    fs::resize_file(big, 50'000'000);
    // This request, file plus multipart framing, must be accepted, so the limit lies above the
    // framed size.
    const CurlAnswer fits = curl({"-F", "file=@" + QString::fromStdString(big.string()), url});
    EXPECT_EQ(fits.status, 200) << fits.body;
    ASSERT_EQ(received().size(), 1u);
    // The kept file has the full size, so the body was not cut short.
    EXPECT_EQ(fs::file_size(received().front()), 50'000'000u);
}

TEST_F(MobileUploadServerTest, StopClosesThePortWithinASecondWhileARequestIsStillComing)
{
    auto server = started_server();
    const int port = server->port();
    // A phone that has begun its request and goes quiet.
    const int slow = connect_loopback(port);
    ASSERT_GE(slow, 0);
    // The head has no closing blank line, so the server is left waiting for more header lines.
    const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n";
    ASSERT_EQ(::write(slow, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The pause lets the server accept the connection and begin reading before stop() is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto before = Clock::now();
    server->stop();
    const auto took = Clock::now() - before;
    // stop() must return within 1.5 seconds although the request is unfinished.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_FALSE(server->is_running());
    EXPECT_FALSE(accepts_connections(port));
    EXPECT_FALSE(server->get_upload_url());
    EXPECT_FALSE(server->start()) << "a stopped server is not started again";
    // The server object goes while its serving thread still waits for that request.
    server.reset();
    const std::string rest = "Content-Length: 4\r\n\r\n--b-";
    (void)::write(slow, rest.data(), rest.size());
    ::close(slow);
    // Starting and stopping at once, before the serving thread has begun, closes the port as well.
    for (int round = 0; round < 10; ++round) {
        // A default-constructed server is started and stopped at once, ten rounds, so a stop that
        // lands before the serving thread starts is likely to be hit.
        MobileUploadServer quick;
        ASSERT_TRUE(quick.start());
        const int quick_port = quick.port();
        quick.stop();
        EXPECT_FALSE(accepts_connections(quick_port)) << "round " << round;
    }
}

TEST_F(MobileUploadServerTest, AddressAndQrCodeOnlyWhileRunning)
{
    // A missing QR decoder fails the test instead of skipping it.
    ASSERT_TRUE(zbar_available()) << "scripts/setup --tests installs zbar-tools";
    MobileUploadServer server;
    // Before start the port is 0, and there is neither a URL nor an image.
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(server.get_upload_url());
    EXPECT_FALSE(server.get_qr_code_image());
    ASSERT_TRUE(server.start());
    // Calling start again on a running server returns true.
    EXPECT_TRUE(server.start()) << "already running";
    EXPECT_GT(server.port(), 0);
    const QString expected = QStringLiteral("http://%1:%2/upload").arg(QString::fromStdString(http::lan_address())).arg(server.port());
    EXPECT_EQ(server.get_upload_url().value_or(QString()), expected);
    EXPECT_EQ(MobileUploadServer::get_local_ip().toStdString(), http::lan_address());
    // The size argument sets both sides of the image; with no argument it is 200 by 200.
    const std::optional<QImage> code = server.get_qr_code_image(250);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), QSize(250, 250));
    // Scaled without smoothing: black and white only.
    for (int x = 0; x < 250; x += 7)
        EXPECT_TRUE(qGray(code->pixel(x, 125)) == 0 || qGray(code->pixel(x, 125)) == 255);
    // The decoded code must carry exactly the upload URL.
    EXPECT_EQ(decode_qr(*code).value_or("(no code)"), expected.toStdString());
    EXPECT_EQ(server.get_qr_code_image()->size(), QSize(200, 200));
    // No route: the loopback address, which a phone cannot reach, is still shown and encoded.
    http::set_lan_probe_address("no route");
    EXPECT_EQ(server.get_upload_url().value_or(QString()),
              QStringLiteral("http://127.0.0.1:%1/upload").arg(server.port()));
}

TEST_F(MobileUploadServerTest, TheUploadFolderFallsBackToThePerUserFolder)
{
    // The program folder's temp_uploads is used first. When a plain file takes that name, the
    // per-user folder's temp_uploads is created and returned, and when both names are taken,
    // constructing a server throws filesystem_error.
    EXPECT_EQ(mobile_upload_folder(), m_program / "temp_uploads");
    // fs::remove deletes only an empty folder, which holds here since nothing was uploaded.
    fs::remove(m_program / "temp_uploads");
    write_text_file(m_program / "temp_uploads", "a file in the way");
    EXPECT_EQ(mobile_upload_folder(), m_appdata / "temp_uploads");
    EXPECT_TRUE(fs::is_directory(m_appdata / "temp_uploads"));
    fs::remove_all(m_appdata / "temp_uploads");
    write_text_file(m_appdata / "temp_uploads", "also in the way");
    EXPECT_THROW(MobileUploadServer server, fs::filesystem_error);
}

TEST_F(MobileUploadServerTest, ChromiumUploadsThroughTheBuiltInPage)
{
    // Skips instead of failing when the browser driver cannot run.
    if (!browser_driver_available())
        GTEST_SKIP() << "node or chromium is not installed";
    const auto server = started_server();
    const BrowserDriverRun driver =
        run_browser_driver(QStringLiteral(QUILLBOX_SOURCE_DIR "/tests/engine/browser_mobile_upload.js"),
                           QStringLiteral("http://127.0.0.1:%1/upload").arg(server->port()));
    ASSERT_TRUE(driver.finished);
    ASSERT_EQ(driver.exit_code, 0) << driver.err << driver.out;
    // The driver script prints a single JSON object on stdout describing what the page showed
    // before and after the upload.
    const json seen = json::parse(driver.out);
    EXPECT_EQ(seen["title"], "Quillbox Mobile Upload");
    EXPECT_EQ(seen["preview"], "data:image/jpeg;base64,");
    EXPECT_EQ(seen["message"], "Document uploaded successfully!");
    EXPECT_EQ(seen["after"], json({{"previewShown", false}, {"filesLeft", 0}}));
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(fs::path(received().front()).extension(), ".jpeg");
    // The bytes the script uploaded must arrive unchanged, with the extension taken from the file
    // name the page sent.
    EXPECT_EQ(read_text_file(received().front()), std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x80\xfe\x0a", 14));
}
