// The web server against hostile uploads, names and previews, rows that name files outside the storage
// folder, long filters, another program's write lock, a write-protected database and a server killed
// during an upload.
#include "tests/support/free_port.h"
#include "tests/support/raw_socket.h"
#include "tests/support/write_protect.h"
#include "tests/webserver/web_fixture.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <future>
#include <regex>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Builds the five-part upload form the tests send: name, category, date and tags fields, then a
// file part whose content is always the five bytes "bytes" under the given file name. Callers
// reach the file part with back() and the name field with [0].
httplib::MultipartFormDataItems upload_with(const std::string& file_name, const std::string& tags = "")
{
    return {{"name", "Report", "", ""},
            {"category", "Invoice", "", ""},
            {"date", "2024-03-14", "", ""},
            {"tags", tags, "", ""},
            {"file", "bytes", file_name, "application/octet-stream"}};
}

// Every case stores the same script-bearing SVG text under a different file name, so only the
// name's extension can make the answers differ. The pages and drawings must carry the "sandbox"
// policy; for the PDF and PNG no such header may be sent, which reads back as an empty string.
TEST_F(WebServerFixture, PreviewsOfPagesAndDrawingsCannotRunScript)
{
    const struct {
        const char* file;
        bool sandboxed;
    } cases[] = {{"page.html", true}, {"drawing.svg", true}, {"page.xhtml", true}, {"scan.pdf", false}, {"photo.png", false}};
    int number = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own control number, DOC-00000001 to DOC-00000005.
        const auto id = add_document("Doc", "DOC-0000000" + std::to_string(++number), "Invoice", "2024-01-01", c.file,
                                     "<svg><script>alert(1)</script></svg>");
        const auto res = client->Get("/document/" + std::to_string(id) + "/preview");
        ASSERT_TRUE(res) << c.file;
        EXPECT_EQ(res->status, 200) << c.file;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.file;
        EXPECT_EQ(res->get_header_value("Content-Security-Policy"), c.sandboxed ? "sandbox" : "") << c.file;
    }
}

// The stored file's extension is derived from the uploaded name. A 300-character extension is cut
// to a dot and 15 characters, and control bytes are dropped. A name whose last piece has slashes
// keeps only what follows its final dot, in its own case.
TEST_F(WebServerFixture, LongOrNulBearingExtensionsAreCleaned)
{
    const struct {
        std::string file_name;
        std::string stored_extension;
    } cases[] = {
        {"scan." + std::string(300, 'x'), "." + std::string(15, 'x')},
        {std::string("scan.p\0d\x01" "f", 10), ".pdf"},
        {"scan.\x01\x02", ".png"},
        {"scan.a/b\\c.JPG", ".JPG"},
    };
    for (const auto& c : cases) {
        const auto res = client->Post("/api/upload", upload_with(c.file_name));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const auto record = db->get_document_by_control_number(json::parse(res->body)["control_number"]);
        ASSERT_TRUE(record);
        EXPECT_EQ(fs::path(record->file_path).extension().string(), c.stored_extension);
        // The content checks that the cleaned name still points at the bytes that were uploaded.
        EXPECT_EQ(read_text_file(record->file_path), "bytes");
    }
    // ".pd", the two bytes of "é" and 20 x's give 17 bytes: the dot plus 15 characters (p, d, é
    // and 12 x's). The cut therefore counts whole UTF-8 characters and never splits "é".
    EXPECT_EQ(web_upload_server::clean_extension(".pd\xC3\xA9" + std::string(20, 'x')).size(), 17u)
        << "cut after a whole character";
}

// 150,000 typed tags, numbered i % 140000 in base 36. This gives 140,000 distinct tags, of which
// the first 10,000 appear twice, and the trailing comma adds no tag.
TEST_F(WebServerFixture, ManyTypedTagsAreDeduplicated)
{
    std::string tags;
    for (int i = 0; i < 150000; ++i)
        tags += QString::number(i % 140000, 36).toStdString() + ",";
    // No time limit of its own (a loaded machine is no fault); the test's own time limit still ends a
    // server that never answers.
    client->set_read_timeout(120, 0);
    const auto res = client->Post("/api/upload", upload_with("a.pdf", tags));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto record = db->get_document_by_control_number(json::parse(res->body)["control_number"]);
    const std::string stored = record->tags.value_or("");
    // 140,000 tags left after deduplication are joined by 139,999 separators.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), ','), 140000 - 1);
    // The stored list starts with the first-seen tags in typed order, joined by ", ".
    EXPECT_EQ(stored.rfind("0, 1, 2, ", 0), 0u);
}

// Both documents carry "red", so a match on any piece finds 2. No document carries all 1,501
// pieces, so a match on all finds 0.
TEST_F(WebServerFixture, ATagsFilterDeeperThanTheEnginesLimitIsAnswered)
{
    add_document("Red", "DOC-00000001", "Invoice", "2024-01-01", "r.pdf", "r", {.tags = "red"});
    add_document("Red and blue", "DOC-00000002", "Invoice", "2024-01-01", "b.pdf", "b", {.tags = "red, blue"});
    // 1,500 pieces: one LIKE term each would pass the engine's expression depth of 1,000.
    std::string pieces = "red";
    for (int i = 0; i < 1500; ++i)
        pieces += "," + QString::number(i, 36).toStdString();
    // An empty matchAllTags value takes the any-tag path and "1" takes the all-tags path.
    for (const auto& [all, expected] : {std::pair{"", 2u}, {"1", 0u}}) {
        const auto res = client->Get("/api/documents?tags=" + pieces + "&matchAllTags=" + all);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body.substr(0, 200);
        EXPECT_EQ(json::parse(res->body)["data"].size(), expected) << "matchAllTags=" << all;
    }
    // Repeating red and blue three times still finds only the one document that has both, so
    // duplicate pieces neither fail the all-tags match nor count twice.
    const auto both = client->Get("/api/documents?tags=red,blue,red,blue,red,blue&matchAllTags=1");
    EXPECT_EQ(json::parse(both->body)["data"].size(), 1u);
}

TEST_F(WebServerFixture, AnOversizedHeaderIsRefusedAndTheNextRequestAnswered)
{
    // The fixture's helper sends oversized header fields on a raw socket and returns the statuses
    // it saw. The client request after it shows that the server keeps serving.
    EXPECT_EQ(oversized_field_statuses(port(), "/api/status"), kOversizedFieldsRefused);
    const auto next = client->Get("/api/status");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

// The web server's own options: a connection held in a slow handler, or in a slow read of the file it
// sends (which runs on a socket thread), holds up no other connection.
TEST(WebServerThreads, ASlowHandlerOrFileReadHoldsUpOnlyItsOwnConnection)
{
    std::shared_future<void> gate;  // set anew for each case, before its request
    // Counts requests that have reached the point where they wait on the gate, either inside the
    // handler or in the stream's first read.
    std::atomic<int> entered{0};
    // A stream whose first read waits for the release.
    struct Waiting : std::streambuf {
        // Keeps its own copy of the shared future, so the stream still waits on the right gate
        // after the loop assigns a new one.
        Waiting(std::shared_future<void> until, std::atomic<int>& entered) : m_until(std::move(until)), m_entered(entered) {}
        int_type underflow() override
        {
            // After its one byte the stream reports end of file, so the server reads exactly the
            // stream_size of 1.
            if (m_given)
                return traits_type::eof();
            ++m_entered;
            m_until.wait();
            m_given = true;
            // Hands out the single byte 's', the same body that the slow handler answers with, so
            // both cases can be checked against "s".
            setg(m_byte, m_byte, m_byte + 1);
            return traits_type::to_int_type(m_byte[0]);
        }
        // Any seek reports position 0 without moving, so the server can position the stream before
        // reading it.
        pos_type seekpos(pos_type, std::ios::openmode) override { return pos_type(0); }
        std::shared_future<void> m_until;
        std::atomic<int>& m_entered;
        char m_byte[1] = {'s'};
        bool m_given = false;
    };
    // An istream over a Waiting buffer it owns, as the server's reply.stream expects.
    struct WaitingStream : std::istream {
        WaitingStream(std::shared_future<void> until, std::atomic<int>& entered)
            : std::istream(&buffer), buffer(std::move(until), entered) {}
        Waiting buffer;
    };
    // Built from an empty settings object, so the server runs with the module's defaults apart
    // from the loopback address and the disabled access log.
    http::ServerOptions options = web_upload_server::server_options(nlohmann::ordered_json::object());
    options.address = "127.0.0.1";
    options.access_log = false;
    http::HttpServer server(options);
    server.set_handler([&](const http::Request& request) {
        http::Reply reply;
        reply.content_type = "text/plain";
        if (request.target == "/slow-handler") {
            ++entered;
            gate.wait();
            reply.body = "s";
        } else if (request.target == "/slow-file") {
            // The reply is returned at once; the wait happens later, when the server reads the
            // stream on its socket thread.
            reply.stream = std::make_shared<WaitingStream>(gate, entered);
            reply.stream_size = 1;
        } else {
            reply.body = "ok";
        }
        return reply;
    });
    // Port 0 lets the system pick a free port, which server.port() reads back.
    server.bind(0);
    std::thread serving([&] { server.serve(); });
    // Each case gets a fresh promise and a reset counter, so a release from the first case cannot
    // free the second.
    for (const char* slow : {"/slow-handler", "/slow-file"}) {
        std::promise<void> release;
        gate = release.get_future().share();
        entered = 0;
        auto held = std::async(std::launch::async, [&] {
            httplib::Client client("127.0.0.1", server.port());
            client.set_read_timeout(20, 0);
            const auto res = client.Get(slow);
            // A failed request returns "(no answer)", so the final check shows the failure instead
            // of failing on a null result.
            return res ? res->body : std::string("(no answer)");
        });
        // Polls for up to 5 s (500 × 10 ms) until the held request has reached its wait.
        for (int i = 0; i < 500 && entered == 0; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(entered, 1) << slow;
        httplib::Client other("127.0.0.1", server.port());
        other.set_read_timeout(5, 0);
        // This request must be answered within its 5 s while the other connection is still held.
        const auto answered = other.Get("/status");
        EXPECT_TRUE(answered && answered->body == "ok") << "held up behind " << slow;
        // The held request must still be pending, which shows that the quick answer did not simply
        // follow its release.
        EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << slow << " was still held";
        release.set_value();
        EXPECT_EQ(held.get(), "s") << slow;
    }
    // stop() comes before join(), since serve() returns only once the server is stopped.
    server.stop();
    serving.join();
}

// Five settings files, each with a 2 MB upload. Only a limit of 1 MB refuses it. A limit of 3, a
// non-number, 0 and a missing key all let it through.
TEST(WebServerSettings, AnUploadPastTheSettingsLimitIs413)
{
    TempFolder home;
    // The global appdata base is saved here and restored at the end for the tests that follow.
    const fs::path old_appdata = appdata_base();
    set_appdata_base(home / "appdata");
    ScopedWorkingDirectory cwd(home.path());
    // Prepares the per-user folders and database once, before the cases open the database.
    web_upload_server::load_module();
    const std::string two_mb(2 * 1024 * 1024, 'x');
    const struct {
        const char* settings;
        int status;
    } cases[] = {
        {R"({"max_upload_mb": 1})", 413},
        {R"({"max_upload_mb": 3})", 200},
        {R"({"max_upload_mb": "lots"})", 200},
        {R"({"max_upload_mb": 0})", 200},
        {"{}", 200},
    };
    for (const auto& c : cases) {
        write_text_file(home / "settings.json", c.settings);
        // A fresh database handle and server are created after each settings file is written, so
        // every case starts a server with its own settings.
        DocumentDatabase db(web_upload_server::database_path());
        WebUploadServer server(db);
        server.bind(0);
        std::thread serving([&] { server.serve(); });
        httplib::Client client("127.0.0.1", server.port());
        httplib::MultipartFormDataItems items = upload_with("big.pdf");
        // back() is the file part of upload_with's form, so only the file grows to 2 MB.
        items.back().content = two_mb;
        const auto res = client.Post("/api/upload", items);
        ASSERT_TRUE(res) << c.settings;
        EXPECT_EQ(res->status, c.status) << c.settings << ": " << res->body.substr(0, 300);
        if (c.status == 413) {
            EXPECT_NE(res->body.find("Upload too large: at most 1 MB can be sent"), std::string::npos) << res->body;
        }
        server.stop();
        serving.join();
    }
    set_appdata_base(old_appdata);
}

// Stores a document whose name is 70,000 'n's and downloads it twice. The answer must be "bytes"
// with a Content-Disposition under 1 KB. That header starts with a quoted ASCII filename, has a
// UTF-8 filename* form, and ends in the kept ".pdf".
TEST_F(WebServerFixture, ADownloadOfAnyNameIsAnsweredAndTheServerGoesOn)
{
    // A name of 70,000 characters, as an upload (or a mail's subject) can store it.
    httplib::MultipartFormDataItems items = upload_with("scan.pdf");
    // items[0] is the form's name field.
    items[0].content = std::string(70000, 'n');
    const auto stored = client->Post("/api/upload", items);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    const std::string id = std::to_string(json::parse(stored->body)["document_id"].get<std::int64_t>());
    // A second round and the status request after it show that the long name left the server able
    // to answer.
    for (int round = 0; round < 2; ++round) {
        const auto download = client->Get("/download/" + id);
        ASSERT_TRUE(download) << httplib::to_string(download.error());
        EXPECT_EQ(download->status, 200);
        EXPECT_EQ(download->body, "bytes");
        const std::string disposition = download->get_header_value("Content-Disposition");
        EXPECT_LT(disposition.size(), 1024u);
        EXPECT_EQ(disposition.rfind("attachment; filename=\"nnnn", 0), 0u) << disposition.substr(0, 80);
        EXPECT_NE(disposition.find("; filename*=UTF-8''nnnn"), std::string::npos);
        EXPECT_EQ(disposition.substr(disposition.size() - 4), ".pdf");
    }
    const auto next = client->Get("/api/status");
    ASSERT_TRUE(next) << httplib::to_string(next.error());
    EXPECT_EQ(next->status, 200);
}

// Rows are written straight into the database with SQL, so they bypass the upload's checks. The
// three paths are the file itself, a path that starts in the storage folder and climbs out with
// "..", and a link inside storage that points at the file.
TEST_F(WebServerFixture, RowsNamingFilesOutsideTheStorageFolderServeNothing)
{
    // A restored backup set's database can name any file of the machine, also through a link.
    const fs::path storage = appdata_path() / "images";
    fs::create_directories(storage);
    const fs::path secret = program_path() / "secret.txt";
    write_text_file(secret, "secret");
    fs::create_symlink(secret, storage / "link.txt");
    SQLite::Database raw(web_upload_server::database_path().string(), SQLite::OPEN_READWRITE);
    int number = 0;
    for (const fs::path& named : {secret, storage / ".." / ".." / secret.parent_path().filename() / "secret.txt",
                                  storage / "link.txt"}) {
        SQLite::Statement insert(raw, "INSERT INTO documents (name, control_number, category, date, file_path, "
                                      "created_at) VALUES ('Secret', ?, 'Other', '2024-01-01', ?, '2024-01-01T00:00:00')");
        insert.bind(1, "DOC-OUT" + std::to_string(++number));
        insert.bind(2, named.string());
        insert.exec();
        // The new row's id is the one the download, preview and details routes take.
        const std::string id = std::to_string(raw.getLastInsertRowid());
        // Standard output is captured across all three requests, so the refusal message may come
        // from any of them.
        testing::internal::CaptureStdout();
        for (const std::string& target : {"/download/" + id, "/document/" + id + "/preview"}) {
            const auto res = client->Get(target);
            ASSERT_TRUE(res) << target;
            EXPECT_EQ(res->status, 404) << named << " " << target;
            EXPECT_NE(res->body, "secret");
        }
        const auto details = client->Get("/api/document/" + id);
        ASSERT_TRUE(details);
        EXPECT_EQ(json::parse(details->body)["error"], "Document file not found on server") << named;
        const std::string out = testing::internal::GetCapturedStdout();
        // The message names each path exactly as it was stored in the row.
        EXPECT_NE(out.find("Refused to open " + named.string() + ": the file lies outside the storage folder"),
                  std::string::npos)
            << out;
    }
}

// Another connection holds an exclusive transaction with an uncommitted category. The status count
// therefore stays at the seven stored categories, and the document list still shows the one kept
// document.
TEST_F(WebServerFixture, ReadsAndTheStatusAreAnsweredWhileAnotherProgramHoldsTheWriteLock)
{
    add_document("Kept", "DOC-00000001", "Invoice", "2024-05-01", "k.pdf", "k");
    SQLite::Database other(web_upload_server::database_path().string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN EXCLUSIVE");
    other.exec("INSERT INTO categories (name, description, created_at) VALUES ('Unseen', '', 'now')");
    // This upload waits inside the server for the lock, for up to the store's 5 s.
    auto upload = std::async(std::launch::async, [this] {
        httplib::Client uploader("127.0.0.1", port());
        uploader.set_read_timeout(20, 0);
        const auto res = uploader.Post("/api/upload", upload_with("a.pdf"));
        return res ? res->status : -1;
    });
    // The store puts the file in place before it asks for the lock.
    const auto files_stored = [&] { return std::distance(fs::directory_iterator(appdata_path() / "images"), {}); };
    // Waits up to 4 s (400 × 10 ms) for the upload to reach the lock.
    for (int i = 0; i < 400 && files_stored() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(files_stored(), 2);
    const auto status = client->Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->body)["resources"]["categories_count"], 7);
    const auto list = client->Get("/api/documents");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200);
    EXPECT_EQ(json::parse(list->body)["data"].size(), 1u);
    EXPECT_EQ(upload.wait_for(0s), std::future_status::timeout) << "the reads were answered only after the upload";
    // The rollback drops "Unseen" and frees the lock, so the waiting upload completes with 200.
    other.exec("ROLLBACK");
    EXPECT_EQ(upload.get(), 200);
}

// The real executable in server mode, with its per-user and temporary folders in a temp folder.
class ServerProcess {
public:
    // home becomes the child's HOME, TMPDIR parent and working directory.
    explicit ServerProcess(const fs::path& home) : m_home(home) {}
    // Killing in the destructor keeps a server from outliving a test that fails part-way.
    ~ServerProcess() { kill(); }

    // `wrapper`: a program and its arguments that run the server (prlimit, say).
    void start(int port, const QStringList& wrapper = {})
    {
        m_port = port;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With HOME and TMPDIR in the temp folder, the server's per-user folder (~/.quillbox) and
        // its private temp folder both land there.
        env.insert("HOME", QString::fromStdString(m_home.string()));
        env.insert("TMPDIR", QString::fromStdString((m_home / "tmp").string()));
        fs::create_directories(m_home / "tmp");
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(QString::fromStdString(m_home.string()));
        // Merged channels put the server's stdout and stderr on one stream.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QStringList command = wrapper;
        command << QStringLiteral(QUILLBOX_PROGRAM_DIR "/quillbox") << "--run-web-server" << "--port" << QString::number(port);
        // The first word of wrapper, or the program itself when wrapper is empty, becomes the
        // command to run; the rest become its arguments.
        m_process.start(command.takeFirst(), command);
        ASSERT_TRUE(m_process.waitForStarted());
        // Polls the status route for up to about 10 s; waitForFinished(50) serves as the pause and
        // ends early if the process exits.
        for (int i = 0; i < 200 && !status(); ++i)
            m_process.waitForFinished(50);
        ASSERT_TRUE(status()) << "the server did not come up";
    }
    std::optional<json> status() const
    {
        httplib::Client client("127.0.0.1", m_port);
        const auto res = client.Get("/api/status");
        // No answer or a non-200 status both read as "not up".
        if (!res || res->status != 200)
            return std::nullopt;
        return json::parse(res->body);
    }
    httplib::Result upload(const std::string& file_name) const
    {
        httplib::Client client("127.0.0.1", m_port);
        return client.Post("/api/upload", upload_with(file_name));
    }
    void kill()
    {
        // A call on a process that is not running does nothing, so kill() is safe to call again
        // from the destructor.
        if (m_process.state() == QProcess::NotRunning)
            return;
        // QProcess::kill sends SIGKILL on Unix, so the server gets no chance to clean up.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    std::string log() const { return read_text_file(m_home / ".quillbox" / "logs" / "web_server.log"); }
    // The private temp folder is named after the user id, under the TMPDIR that start() set.
    fs::path private_temp() const { return m_home / "tmp" / ("quillbox-" + std::to_string(::getuid())); }
    int port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }

private:
    fs::path m_home;
    QProcess m_process;
    int m_port = 0;
};

// The server starts on a write-protected database. It logs the read-only open, reports
// database_writable false and refuses an upload with SQLite's message. Once the protection is
// lifted, it stores the next upload and reports writable again, all without a restart.
TEST(WebServerProcess, AWriteProtectedDatabaseIsReportedAndWrittenOnceItCanBe)
{
    TempFolder home;
    // This is the same folder the child process uses under HOME, so this process and the server
    // name the same database.
    set_appdata_base(home / ".quillbox");
    const fs::path database = home / ".quillbox" / "database" / "documents.db";
    { DocumentDatabase schema(database); }
    WriteProtect protect(database);
    if (!protect.supported())
        GTEST_SKIP() << "cannot write-protect a file here";
    ServerProcess server(home.path());
    server.start(free_port());
    EXPECT_NE(server.log().find("ERROR The database " + database.string() + " was opened read-only"), std::string::npos)
        << server.log();
    EXPECT_EQ((*server.status())["resources"]["database_writable"], false);
    auto refused = server.upload("a.pdf");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(json::parse(refused->body)["error"], "Failed to save document: attempt to write a readonly database");

    // release() lifts the write protection.
    protect.release();
    auto stored = server.upload("a.pdf");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200) << stored->body;
    EXPECT_EQ((*server.status())["resources"]["database_writable"], true);
}

TEST(WebServerProcess, TheSoftDescriptorLimitIsRaisedToTheHardOne)
{
    if (QStandardPaths::findExecutable("prlimit").isEmpty())
        GTEST_SKIP() << "prlimit is not installed";
    TempFolder home;
    ServerProcess server(home.path());
    // prlimit starts the server with a soft limit of 256 open files and a hard limit of 4096.
    server.start(free_port(), {"prlimit", "--nofile=256:4096"});
    // prlimit replaces itself with the server, so pid() is the server's process.
    const std::string limits = read_text_file("/proc/" + std::to_string(server.pid()) + "/limits");
    // Both the soft and the hard column must read 4096.
    EXPECT_TRUE(std::regex_search(limits, std::regex("Max open files +4096 +4096"))) << limits;
}

// A raw upload announces 100,000,000 bytes but sends only about 1 MB, so the request stays open.
// The server is then killed with SIGKILL, which leaves its temporary files behind. The next start
// must sweep them out of the private temp folder and log that it did.
TEST(WebServerProcess, AServerKilledDuringAnUploadLeavesNothingAfterTheNextStart)
{
    TempFolder home;
    ServerProcess server(home.path());
    server.start(free_port());
    RawSocket upload(server.port());
    upload.send("POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                "Content-Length: 100000000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"big.pdf\"\r\n\r\n" + std::string(1024 * 1024, 'x'));
    const auto temporaries = [&] {
        std::vector<fs::path> found;
        std::error_code ec;
        // The error_code overloads turn a missing folder, or one removed mid-listing, into an
        // empty or shorter list instead of an exception.
        for (fs::directory_iterator it(server.private_temp(), ec), end; !ec && it != end; it.increment(ec))
            found.push_back(it->path());
        return found;
    };
    // The spooled body and the file part that the form reader has begun from it.
    for (int i = 0; i < 200 && temporaries().size() < 2; ++i)
        std::this_thread::sleep_for(20ms);
    // Two entries are expected: the spooled body and the file part.
    ASSERT_EQ(temporaries().size(), 2u);
    server.kill();
    ASSERT_EQ(temporaries().size(), 2u) << "kill -9 leaves the spooled body and the part";

    // The restart uses a new free port, with the same home.
    server.start(free_port());
    // The sweep runs beside the serving, so it may end a moment after the first answer.
    const std::string swept = "INFO Removed 2 temporary files whose writer is gone: .upload.";
    // Waits up to 5 s (250 × 20 ms) for the sweep's log line.
    for (int i = 0; i < 250 && server.log().find(swept) == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_NE(server.log().find(swept), std::string::npos) << server.log();
}

}  // namespace
