// Phone upload sessions of the web server through a real socket: a new session and its QR code, the
// phone's upload, the one-time hand-out, and the failure answers.
#include "tests/support/qr_decode.h"
#include "tests/webserver/web_fixture.h"
#include "webserver/http/lan_address.h"
#include "webserver/web_mobile_sessions.h"

#include <QByteArray>
#include <nlohmann/json.hpp>

#include <future>
#include <regex>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

class PhoneSessions : public WebServerFixture {
protected:
    json get_json(const std::string& target, int expected_status)
    {
        const auto res = client->Get(target);
        if (!res)
            throw std::runtime_error("no answer: " + httplib::to_string(res.error()));
        EXPECT_EQ(res->status, expected_status) << target << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        return json::parse(res->body);
    }

    std::string new_session()
    {
        const json answer = get_json("/api/mobile/init", 200);
        return answer.at("session_id").get<std::string>();
    }

    json upload(const std::string& target, const std::string& file_name, const std::string& bytes,
                int expected_status, const std::string& field = "file")
    {
        const httplib::MultipartFormDataItems items = {{field, bytes, file_name, "image/jpeg"}};
        const auto res = client->Post(target, items);
        if (!res)
            throw std::runtime_error("no answer: " + httplib::to_string(res.error()));
        EXPECT_EQ(res->status, expected_status) << target << ": " << res->body;
        return json::parse(res->body);
    }

    static std::string decoded(const json& answer)
    {
        return QByteArray::fromBase64(QByteArray::fromStdString(answer.at("file_content").get<std::string>()),
                                      QByteArray::AbortOnBase64DecodingErrors)
            .toStdString();
    }

    static std::vector<std::string> keys_of(const json& answer)
    {
        std::vector<std::string> keys;
        for (const auto& [key, value] : answer.items())
            keys.push_back(key);
        return keys;
    }

    fs::path temp_uploads() const { return fs::current_path() / "temp_uploads"; }
};

}  // namespace

TEST_F(PhoneSessions, InitPendingUploadThenTheFileIsHandedOutOnce)
{
    ASSERT_TRUE(zbar_available()) << "scripts/setup --tests installs zbar-tools";
    const json init = get_json("/api/mobile/init", 200);
    EXPECT_EQ(keys_of(init), (std::vector<std::string>{"success", "session_id", "qr_code"}));
    EXPECT_EQ(init["success"], true);
    const std::string id = init["session_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    const std::string qr = init["qr_code"];
    ASSERT_EQ(qr.rfind("data:image/png;base64,", 0), 0u);
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(qr.substr(22)));
    EXPECT_EQ(decode_qr_png(png).value_or("(no code)"),
              "http://" + http::lan_address() + ":" + std::to_string(port()) + "/mobile/upload/" + id);
    EXPECT_NE(new_session(), id);

    for (int i = 0; i < 2; ++i) {
        const json pending = get_json("/api/mobile/status/" + id, 200);
        EXPECT_EQ(pending, json({{"success", true}, {"status", "pending"}}));
    }

    const std::string photo("\xff\xd8\xff\xe0 JPEG bytes \0\x01 end", 22);
    const json stored = upload("/mobile/upload/" + id, "../../x.jpg", photo, 200);
    EXPECT_EQ(stored, json({{"success", true}, {"message", "File uploaded successfully"}}));
    const fs::path kept = temp_uploads() / (id + "_x.jpg");
    ASSERT_TRUE(fs::is_regular_file(kept));
    EXPECT_EQ(read_text_file(kept), photo);
    EXPECT_FALSE(fs::exists(fs::current_path().parent_path() / "x.jpg"));

    const json completed = get_json("/api/mobile/status/" + id, 200);
    EXPECT_EQ(keys_of(completed), (std::vector<std::string>{"success", "status", "filename", "file_content"}));
    EXPECT_EQ(completed["status"], "completed");
    EXPECT_EQ(completed["filename"], "../../x.jpg");
    EXPECT_EQ(decoded(completed), photo);
    EXPECT_FALSE(fs::exists(kept));

    EXPECT_EQ(get_json("/api/mobile/status/" + id, 404), json({{"success", false}, {"error", "Invalid session ID"}}));
}

TEST_F(PhoneSessions, FailureAnswersAndThePhonePage)
{
    const std::string id = new_session();
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(upload("/mobile/upload/" + unknown, "a.jpg", "x", 400)["error"], "Invalid session ID");
    EXPECT_EQ(get_json("/api/mobile/status/" + unknown, 404)["error"], "Invalid session ID");
    // POST routes take the raw target: a query string is part of the id.
    EXPECT_EQ(upload("/mobile/upload/" + id + "?x=1", "a.jpg", "x", 400)["error"], "Invalid session ID");
    EXPECT_EQ(upload("/mobile/upload/" + id, "", "x", 400), json({{"success", false}, {"error", "No file uploaded"}}));
    const json no_file_part = upload("/mobile/upload/" + id, "a.jpg", "x", 500, "photo");
    EXPECT_EQ(no_file_part["success"], false);
    EXPECT_EQ(no_file_part["error"].get<std::string>().rfind("Internal server error: ", 0), 0u) << no_file_part;
    const auto not_a_form = client->Post("/mobile/upload/" + id, "x=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(not_a_form);
    EXPECT_EQ(not_a_form->status, 500);
    EXPECT_EQ(json::parse(not_a_form->body)["error"].get<std::string>().rfind("Internal server error: ", 0), 0u);
    // None of these completed the session.
    EXPECT_EQ(get_json("/api/mobile/status/" + id, 200)["status"], "pending");
    EXPECT_FALSE(fs::exists(temp_uploads()) && !fs::is_empty(temp_uploads()));

    for (const std::string& target : std::vector<std::string>{"/mobile/upload/" + id, "/mobile/upload/no-such-session",
                                                                "/mobile/upload/"}) {
        const auto page = client->Get(target);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << target;
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
        EXPECT_NE(page->body.find("id=\"phone-form\""), std::string::npos);
    }
}

TEST_F(PhoneSessions, TwoUploadsBeforeAStatusHandOutTheSecond)
{
    const std::string id = new_session();
    upload("/mobile/upload/" + id, "first.jpg", "one", 200);
    upload("/mobile/upload/" + id, "C:\\DCIM\\second.jpg", "two", 200);
    const json completed = get_json("/api/mobile/status/" + id, 200);
    EXPECT_EQ(completed["filename"], "C:\\DCIM\\second.jpg");
    EXPECT_EQ(decoded(completed), "two");
    EXPECT_EQ(read_text_file(temp_uploads() / (id + "_first.jpg")), "one");
    EXPECT_FALSE(fs::exists(temp_uploads() / (id + "_second.jpg")));

    // The same name again replaces the earlier file, whole.
    const std::string again = new_session();
    upload("/mobile/upload/" + again, "same.jpg", "earlier and longer", 200);
    upload("/mobile/upload/" + again, "same.jpg", "later", 200);
    EXPECT_EQ(read_text_file(temp_uploads() / (again + "_same.jpg")), "later");
    EXPECT_EQ(decoded(get_json("/api/mobile/status/" + again, 200)), "later");
}

TEST_F(PhoneSessions, ControlCharactersReachNoFileNameButTheAnswerKeepsTheName)
{
    const std::string id = new_session();
    const std::string sent = "scan\x01\tof\x7f"
                             "day.jpg";
    upload("/mobile/upload/" + id, sent, "bytes", 200);
    EXPECT_EQ(read_text_file(temp_uploads() / (id + "_scanofday.jpg")), "bytes");
    EXPECT_EQ(get_json("/api/mobile/status/" + id, 200)["filename"], sent);
}

TEST_F(PhoneSessions, ACompletedSessionWhoseFileCannotBeReadStaysForTheNextAsk)
{
    const std::string id = new_session();
    upload("/mobile/upload/" + id, "photo.jpg", "bytes", 200);
    const fs::path kept = temp_uploads() / (id + "_photo.jpg");
    fs::rename(kept, temp_uploads() / "away");
    for (int i = 0; i < 2; ++i) {
        const auto res = client->Get("/api/mobile/status/" + id);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500) << res->body;
    }
    fs::rename(temp_uploads() / "away", kept);
    EXPECT_EQ(decoded(get_json("/api/mobile/status/" + id, 200)), "bytes");
}

// Status requests that race for one completed session: exactly one of them hands the file out.
TEST(MobileUploadSessions, RacingStatusRequestsHandTheFileOutOnce)
{
    TempFolder dir;
    ScopedWorkingDirectory cwd(dir.path());
    http::set_lan_probe_address("127.0.0.1");
    MobileUploadSessions sessions;
    const std::string photo(4 << 20, 'p');
    for (int round = 0; round < 5; ++round) {
        const std::string id = json::parse(sessions.init(8080).body)["session_id"];
        write_text_file(dir / "part", photo);
        http::UploadForm form;
        http::UploadPart part;
        part.filename = "photo.jpg";
        part.file = dir / "part";
        form.parts.emplace("file", part);
        ASSERT_EQ(sessions.receive(id, form).status, 200);
        std::vector<std::future<int>> asks;
        for (int i = 0; i < 8; ++i)
            asks.push_back(std::async(std::launch::async, [&] { return sessions.status(id).status; }));
        int completed = 0;
        int gone = 0;
        for (auto& ask : asks) {
            const int status = ask.get();
            completed += status == 200;
            gone += status == 404;
        }
        EXPECT_EQ(completed, 1) << "round " << round;
        EXPECT_EQ(gone, 7) << "round " << round;
        EXPECT_EQ(sessions.size(), 0u);
    }
    http::set_lan_probe_address("");
}
