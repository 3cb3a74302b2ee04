/*
 * Serves a small upload page to phones on the local network and stores the image files they post.
 * MobileUploadServer builds a State that pairs a MobileUploadHandler with an http::HttpServer. GET
 * requests get the built-in page. POSTs to /upload are read as multipart forms whose file parts
 * are received into the upload folder and then placed under a new unique name; after that the
 * callback gets the stored path and the phone gets a JSON answer. start binds the port and serves
 * on a background thread, stop shuts the server down from another thread and waits briefly for
 * serving to end, and the URL and QR code are offered only while the server runs.
 */
#include "desktop/engine/phone/mobile_upload_server.h"

#include "desktop/engine/tasks/background_threads.h"
#include "store/paths.h"
#include "store/store_files.h"
#include "http/form_reader.h"
#include "http/http_server.h"
#include "http/lan_address.h"
#include "http/qr_code.h"

#include <QDateTime>
#include <QUuid>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The page phones get; built in, so the dialog works without the web server's resource folders.
constexpr const char* kUploadPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Quillbox Mobile Upload</title>
<style>
body { font-family: Arial, sans-serif; margin: 0; padding: 20px; background-color: #f5f5f5; color: #333; }
h1, h2 { color: #2c3e50; text-align: center; }
.container { max-width: 500px; margin: 0 auto; background-color: white; padding: 20px; border-radius: 8px;
             box-shadow: 0 2px 4px rgba(0, 0, 0, 0.1); }
.upload-form { margin-top: 20px; }
.file-input { width: 100%; box-sizing: border-box; padding: 10px; margin-bottom: 20px; border: 1px solid #ddd;
              border-radius: 4px; background-color: #f9f9f9; }
.submit-btn, .camera-btn { width: 100%; color: white; border: none; padding: 12px; font-size: 16px;
                           border-radius: 4px; cursor: pointer; }
.submit-btn { background-color: #3498db; }
.submit-btn:hover { background-color: #2980b9; }
.camera-btn { background-color: #27ae60; margin-bottom: 15px; }
.camera-btn:hover { background-color: #219652; }
.success-message { display: none; text-align: center; color: green; padding: 10px; margin-top: 20px;
                   background-color: #dff0d8; border: 1px solid #d6e9c6; border-radius: 4px; }
#preview { display: none; max-width: 100%; margin: 0 0 20px; }
</style>
</head>
<body>
<div class="container">
<h1>Quillbox</h1>
<h2>Mobile Upload</h2>
<button type="button" class="camera-btn" id="cameraButton">Take Photo</button>
<form id="uploadForm" class="upload-form" enctype="multipart/form-data" method="post">
<label for="fileInput">Select Document Image:</label>
<input type="file" id="fileInput" name="file" class="file-input" accept="image/*" capture="camera">
<img id="preview" alt="Preview">
<button type="submit" class="submit-btn">Upload Document</button>
</form>
<div class="success-message" id="successMessage">Document uploaded successfully!</div>
</div>
<script>
(function () {
  var form = document.getElementById('uploadForm');
  var input = document.getElementById('fileInput');
  var preview = document.getElementById('preview');
  var message = document.getElementById('successMessage');
  document.getElementById('cameraButton').addEventListener('click', function () { input.click(); });
  input.addEventListener('change', function () {
    var file = input.files[0];
    if (!file) return;
    var reader = new FileReader();
    reader.onload = function (event) {
      preview.src = event.target.result;
      preview.style.display = 'block';
    };
    reader.readAsDataURL(file);
  });
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    fetch('/upload', { method: 'POST', body: new FormData(form) })
      .then(function (response) { return response.json(); })
      .then(function (data) {
        if (!data.success) return;
        message.style.display = 'block';
        preview.style.display = 'none';
        form.reset();
        setTimeout(function () { message.style.display = 'none'; }, 3000);
      })
      .catch(function (error) { console.error('Upload failed:', error); });
  });
})();
</script>
</body>
</html>
)html";

http::Reply json_answer(const json& data, int status)
{
    http::Reply reply;
    reply.status = status;
    reply.content_type = "application/json";
    // No indentation, with ensure_ascii set so non-ASCII characters are escaped; the replace
    // handler turns invalid UTF-8 in a name into the replacement character instead of throwing.
    reply.body = data.dump(-1, ' ', true, json::error_handler_t::replace);
    return reply;
}

bool is_ascii_alnum(char c)
{
    // Fixed ASCII ranges, so neither the locale nor the bytes of multi-byte characters can count
    // as letters or digits.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name is mobile_upload_, then the local time as yyyyMMdd_HHmmss, an underscore, the first 8
// hex digits of a random UUID, and the extension; two uploads in the same second differ only in
// those digits.
std::string new_file_name(const std::string& extension)
{
    // QUuid takes its random bits from the system's cryptographic generator.
    return "mobile_upload_" + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")).toStdString() +
           "_" + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toStdString() + extension;
}

}  // namespace

fs::path mobile_upload_folder()
{
    // The folder beside the program is used only when it can be created and is a directory this
    // process can write to and enter; the error_code overload keeps a failure here from throwing.
    const fs::path beside_program = program_folder() / "temp_uploads";
    std::error_code error;
    fs::create_directories(beside_program, error);
    if (!error && fs::is_directory(beside_program) && ::access(beside_program.c_str(), W_OK | X_OK) == 0)
        return beside_program;
    // The per-user fallback uses the throwing overload, so a failure here reaches the caller.
    const fs::path per_user = appdata_base() / "temp_uploads";
    fs::create_directories(per_user);
    return per_user;
}

std::string mobile_upload_extension(const std::string& sent_name)
{
    // A phone's name may carry either kind of separator.
    const std::size_t separator = sent_name.find_last_of("/\\");
    // Only the last path component is examined, so a dot in a folder name can never become the
    // extension.
    std::string extension =
        store_files::file_extension(separator == std::string::npos ? sent_name : sent_name.substr(separator + 1));
    // The extension includes its dot, so 2 to 17 characters means 1 to 16 after it; an empty
    // extension or a lone dot falls back to ".jpg".
    if (extension.size() < 2 || extension.size() > 17)
        return ".jpg";
    // The loop starts at 1 to skip the dot. Any character that is not a letter or digit rejects
    // the whole extension, and capitals are lowered, so "photo.HEIC" gives ".heic" while
    // "scan.jp-g" gives ".jpg".
    for (std::size_t i = 1; i < extension.size(); ++i) {
        char& c = extension[i];
        if (!is_ascii_alnum(c))
            return ".jpg";
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

// ---------------------------------------------------------------------------------------------------------
// Handler

MobileUploadHandler::MobileUploadHandler(fs::path upload_folder, Callback callback)
    : m_upload_folder(std::move(upload_folder)), m_callback(std::move(callback))
{
}

http::Reply MobileUploadHandler::do_GET(const std::string& target) const
{
    // The page is served at both "/" and "/upload", so the URL in the QR code opens it with a GET;
    // every other target gets 404.
    if (target != "/" && target != "/upload")
        return http::Reply::error(404, "Not Found");
    http::Reply reply;
    reply.content_type = "text/html";
    reply.body = kUploadPage;
    return reply;
}

http::Reply MobileUploadHandler::do_POST(const std::string& target, const std::optional<std::string>& content_type,
                                         const std::optional<http::UploadForm>& form) const
{
    if (target != "/upload")
        return http::Reply::error(404, "Not Found");
    // A request without a content type is not a form either. Media types are case-insensitive
    // ("Multipart/Form-Data" is a form), so no byte-wise prefix test.
    if (!content_type || !http::is_form_data(*content_type))
        return http::Reply::error(400, "Expected multipart/form-data");
    return receive(form);
}

http::Reply MobileUploadHandler::receive(const std::optional<http::UploadForm>& form) const
{
    // The plain request handler in State always passes no form, so a POST that reaches receive by
    // that route throws here instead of getting a JSON answer.
    if (!form)
        throw std::runtime_error("the body cannot be read as multipart/form-data");
    const auto part = form->parts.find("file");
    // The part must exist and carry a non-empty file name; a submit with no file chosen is
    // answered with 400 and success false.
    if (part == form->parts.end() || !part->second.filename || part->second.filename->empty()) {
        json data;
        data["success"] = false;
        data["error"] = "No file uploaded";
        return json_answer(data, 400);
    }
    // Created again on each upload, in case the folder was removed while the server was running.
    fs::create_directories(m_upload_folder);
    const std::string extension = mobile_upload_extension(*part->second.filename);
    // Never over an existing file: a name that is taken (however unlikely) gets new random digits.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = new_file_name(extension);
        const fs::path target = m_upload_folder / name;
        try {
            // Private like the part it was: the photo is the user's until it is filed.
            store_files::place_handed_over(part->second.file, target, /*replace=*/false, 0600);
        } catch (const store_files::FileExists&) {
            continue;
        }
        // The callback runs within request handling, before the JSON answer is returned, and
        // receives the stored file's path.
        if (m_callback)
            m_callback(QString::fromStdString(target.string()));
        json data;
        data["success"] = true;
        data["filename"] = name;
        return json_answer(data, 200);
    }
    // Reached only when all 8 generated names were already taken.
    throw std::runtime_error("no free file name in " + m_upload_folder.string());
}

// ---------------------------------------------------------------------------------------------------------
// Server

struct MobileUploadServer::State {
    State(fs::path folder, MobileUploadHandler::Callback callback)
        : handler(std::move(folder), std::move(callback)), server(options())
    {
        // The handlers capture this, so State must outlive every thread that serves with it; that
        // is why it is held in a shared_ptr and copied into those threads.
        server.set_handler([this](const http::Request& request) {
            if (request.method == "GET")
                return handler.do_GET(request.target);
            if (request.method == "POST")
                return handler.do_POST(request.target, request.header("Content-Type"), std::nullopt);
            // Methods other than GET and POST get 501, with the method named in the message.
            return http::Reply::error(501, "Unsupported method ('" + request.method + "')");
        });
        // The form's file parts are received beside their final place, so keeping one is a rename.
        server.set_form_handler(
            [](const http::Request& request) { return request.method == "POST" && request.target == "/upload"; },
            handler.upload_folder(),
            [this](const http::Request& request, const std::optional<http::UploadForm>& form) {
                return handler.do_POST(request.target, request.header("Content-Type"), form);
            });
    }

    static http::ServerOptions options()
    {
        http::ServerOptions options;
        // Listens on every interface so that phones on the LAN can reach it; max_body_bytes caps
        // each request body at kMobileUploadMaxBytes.
        options.address = "0.0.0.0";
        options.workers = 8;
        options.max_body_bytes = kMobileUploadMaxBytes;
        return options;
    }

    MobileUploadHandler handler;
    http::HttpServer server;
};

MobileUploadServer::MobileUploadServer(int port, MobileUploadHandler::Callback callback)
    : m_upload_folder(mobile_upload_folder()), m_port(port)
{
    // Without an upload folder there is nothing to offer (the caller's failure); a server that cannot
    // be set up (no descriptor left for its event loop) is a server that does not start.
    try {
        // The upload folder is resolved in the member initialiser, outside this try, so a failure
        // to create it propagates to the caller.
        m_state = std::make_shared<State>(m_upload_folder, std::move(callback));
    } catch (const std::exception& e) {
        // The message is kept and m_state stays null, so start later reports it and returns false.
        m_setup_failure = e.what();
    }
}

MobileUploadServer::~MobileUploadServer()
{
    stop();
}

const fs::path& MobileUploadServer::upload_folder() const
{
    return m_upload_folder;
}

bool MobileUploadServer::start()
{
    // A running server returns true. One that was started and then stopped returns false, because
    // m_started stays set and a server starts at most once.
    if (m_running)
        return true;
    if (m_started)
        return false;
    if (!m_state) {
        std::cout << "Error starting server: " << m_setup_failure << std::endl;
        return false;
    }
    try {
        m_state->server.bind(m_port);
        // m_port is replaced by the port the server reports after binding, so the URL shows the
        // port actually bound.
        m_port = m_state->server.port();
        m_started = true;
        // The promise is fulfilled whenever serve returns or throws, which lets stop wait on
        // m_served with a timeout.
        auto served = std::make_shared<std::promise<void>>();
        m_served = served->get_future();
        // The thread holds its own shared_ptr to State, so the server and handler stay alive until
        // serving ends, even if this object is destroyed first.
        start_background_thread([state = m_state, served] {
            try {
                if (!state->server.serve())
                    std::cerr << "Mobile upload server stopped serving after a failure" << std::endl;
            } catch (const std::exception& e) {
                std::cerr << "Mobile upload server failed: " << e.what() << std::endl;
            }
            served->set_value();
        });
        m_running = true;
        std::cout << "Mobile upload server running at http://" << http::lan_address() << ":" << m_port << "/upload"
                  << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cout << "Error starting server: " << e.what() << std::endl;
        return false;
    }
}

void MobileUploadServer::stop()
{
    // Returns at once unless the server is running; the destructor relies on this.
    if (!m_running)
        return;
    try {
        std::cout << "Shutting down mobile upload server..." << std::endl;
        m_running = false;
        // Off this thread: the library's stop may wait briefly for its accept loop to begin.
        start_background_thread([state = m_state] {
            try {
                state->server.stop();
            } catch (const std::exception& e) {
                std::cout << "Error in server shutdown: " << e.what() << std::endl;
            }
        });
        // The serving thread ends once the requests in progress have; it is not waited for longer.
        m_served.wait_for(std::chrono::seconds(1));
        std::cout << "Mobile upload server stopped" << std::endl;
    } catch (const std::exception& e) {
        std::cout << "Error stopping server: " << e.what() << std::endl;
    }
}

QString MobileUploadServer::get_local_ip()
{
    return QString::fromStdString(http::lan_address());
}

std::optional<QString> MobileUploadServer::get_upload_url() const
{
    if (!m_running)
        return std::nullopt;
    // The LAN address is looked up afresh on each call.
    return QStringLiteral("http://%1:%2/upload").arg(get_local_ip()).arg(m_port);
}

std::optional<QImage> MobileUploadServer::get_qr_code_image(int size) const
{
    const std::optional<QString> url = get_upload_url();
    if (!url)
        return std::nullopt;
    try {
        const QImage code = http::qr_code_image(url->toStdString(), http::QrErrorCorrection::L);
        // The code uses the lowest error-correction level and is scaled to size by size with
        // nearest-neighbour sampling, so the modules keep sharp edges.
        return code.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    } catch (const std::exception& e) {
        std::cout << "Error generating QR code: " << e.what() << std::endl;
        return std::nullopt;
    }
}
