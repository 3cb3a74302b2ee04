// Phone upload sessions of the web server through a real socket: a new session and its QR code, the
// phone's upload, the one-time hand-out, and the failure answers.
#include "tests/support/qr_decode.h"
#include "tests/webserver/web_fixture.h"
#include "http/lan_address.h"
#include "webserver/web_mobile_sessions.h"

#include "tests/support/raw_socket.h"

#include <QByteArray>
#include <nlohmann/json.hpp>

#include <future>
#include <regex>
#include <set>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

class PhoneSessions : public WebServerFixture {
protected:
    // Throws when no response came at all, so the test fails here instead of dereferencing an
    // empty result; status and Content-Type are checked, but the body is parsed either way.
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

    // Sends one multipart item named `field` and labelled image/jpeg whatever the bytes; another
    // field name lets a test post a form with no "file" part.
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
        // toStdString keeps the full size, so zero bytes inside the photo survive the comparison.
        return QByteArray::fromBase64(QByteArray::fromStdString(answer.at("file_content").get<std::string>()),
                                      QByteArray::AbortOnBase64DecodingErrors)
            .toStdString();
    }

    static std::vector<std::string> keys_of(const json& answer)
    {
        // With ordered_json the keys keep the order of the answer, so comparing the vector checks
        // that order too.
        std::vector<std::string> keys;
        for (const auto& [key, value] : answer.items())
            keys.push_back(key);
        return keys;
    }

    // The current path is the fixture's working temp folder.
    fs::path temp_uploads() const { return fs::current_path() / "temp_uploads"; }

    // A handed-out file goes once the answer's last byte is out, which the client sees a moment earlier.
    static bool removed_soon(const fs::path& file)
    {
        // At most 200 checks 10 ms apart, about two seconds.
        for (int i = 0; i < 200 && fs::exists(file); ++i)
            std::this_thread::sleep_for(10ms);
        return !fs::exists(file);
    }
};

// A form as the server hands it over: one file part, its bytes in `folder`.
http::UploadForm photo_form(const fs::path& folder, const std::string& bytes, const std::string& name = "photo.jpg")
{
    // The counter is static, so every form in the run gets its own part file and never overwrites
    // an earlier one.
    static int number = 0;
    const fs::path file = folder / ("part" + std::to_string(++number));
    write_text_file(file, bytes);
    http::UploadForm form;
    http::UploadPart part;
    part.filename = name;
    part.file = file;
    form.parts.emplace("file", part);
    return form;
}

std::string session_of(MobileUploadSessions& sessions)
{
    // 8080 is the port passed to init; only the session id is read from the answer.
    return json::parse(sessions.init(8080).body)["session_id"];
}

}  // namespace

TEST_F(PhoneSessions, InitPendingUploadThenTheFileIsHandedOutOnce)
{
    // The QR check below needs zbar to decode the PNG.
    ASSERT_TRUE(zbar_available()) << "scripts/setup --tests installs zbar-tools";
    const json init = get_json("/api/mobile/init", 200);
    EXPECT_EQ(keys_of(init), (std::vector<std::string>{"success", "session_id", "qr_code"}));
    EXPECT_EQ(init["success"], true);
    const std::string id = init["session_id"];
    // A lowercase version 4 UUID: "4" as the version digit and 8, 9, a or b as the variant digit.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    const std::string qr = init["qr_code"];
    ASSERT_EQ(qr.rfind("data:image/png;base64,", 0), 0u);
    // 22 is the length of the "data:image/png;base64," prefix.
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(qr.substr(22)));
    // The code holds the phone page's URL built from the machine's LAN address and the server's
    // bound port.
    EXPECT_EQ(decode_qr_png(png).value_or("(no code)"),
              "http://" + http::lan_address() + ":" + std::to_string(port()) + "/mobile/upload/" + id);
    EXPECT_NE(new_session(), id);

    // Asking twice while pending shows that a pending ask consumes nothing.
    for (int i = 0; i < 2; ++i) {
        const json pending = get_json("/api/mobile/status/" + id, 200);
        EXPECT_EQ(pending, json({{"success", true}, {"status", "pending"}}));
    }

    // The length is given because the literal holds a zero byte and would otherwise be cut there.
    const std::string photo("\xff\xd8\xff\xe0 JPEG bytes \0\x01 end", 22);
    // The name climbs two folders; the stored file keeps only its last component after "<id>_",
    // and nothing is written to the parent folder.
    const json stored = upload("/mobile/upload/" + id, "../../x.jpg", photo, 200);
    EXPECT_EQ(stored, json({{"success", true}, {"message", "File uploaded successfully"}}));
    const fs::path kept = temp_uploads() / (id + "_x.jpg");
    ASSERT_TRUE(fs::is_regular_file(kept));
    EXPECT_EQ(read_text_file(kept), photo);
    EXPECT_FALSE(fs::exists(fs::current_path().parent_path() / "x.jpg"));

    const json completed = get_json("/api/mobile/status/" + id, 200);
    EXPECT_EQ(keys_of(completed), (std::vector<std::string>{"success", "status", "filename", "file_content"}));
    EXPECT_EQ(completed["status"], "completed");
    // The answer keeps the name exactly as the phone sent it.
    EXPECT_EQ(completed["filename"], "../../x.jpg");
    EXPECT_EQ(decoded(completed), photo);
    EXPECT_TRUE(removed_soon(kept));

    // After the hand-out the session is gone.
    EXPECT_EQ(get_json("/api/mobile/status/" + id, 404), json({{"success", false}, {"error", "Invalid session ID"}}));
}

TEST_F(PhoneSessions, FailureAnswersAndThePhonePage)
{
    const std::string id = new_session();
    // Well-formed but never issued.
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(upload("/mobile/upload/" + unknown, "a.jpg", "x", 400)["error"], "Invalid session ID");
    EXPECT_EQ(get_json("/api/mobile/status/" + unknown, 404)["error"], "Invalid session ID");
    // POST routes take the raw target: a query string is part of the id.
    EXPECT_EQ(upload("/mobile/upload/" + id + "?x=1", "a.jpg", "x", 400)["error"], "Invalid session ID");
    // An empty file name counts as no file.
    EXPECT_EQ(upload("/mobile/upload/" + id, "", "x", 400), json({{"success", false}, {"error", "No file uploaded"}}));
    // The file is sent under "photo", so the form has no "file" part.
    const json no_file_part = upload("/mobile/upload/" + id, "a.jpg", "x", 500, "photo");
    EXPECT_EQ(no_file_part["success"], false);
    EXPECT_EQ(no_file_part["error"].get<std::string>().rfind("Internal server error: ", 0), 0u) << no_file_part;
    // A body that is no multipart form at all.
    const auto not_a_form = client->Post("/mobile/upload/" + id, "x=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(not_a_form);
    EXPECT_EQ(not_a_form->status, 500);
    EXPECT_EQ(json::parse(not_a_form->body)["error"].get<std::string>().rfind("Internal server error: ", 0), 0u);
    // None of these completed the session.
    EXPECT_EQ(get_json("/api/mobile/status/" + id, 200)["status"], "pending");
    EXPECT_FALSE(fs::exists(temp_uploads()) && !fs::is_empty(temp_uploads()));

    // The phone page is served for any target under /mobile/upload/, including an unknown id and
    // an empty one.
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
    // Backslashes count as folder separators, so this one is stored as "<id>_second.jpg".
    upload("/mobile/upload/" + id, "C:\\DCIM\\second.jpg", "two", 200);
    const json completed = get_json("/api/mobile/status/" + id, 200);
    EXPECT_EQ(completed["filename"], "C:\\DCIM\\second.jpg");
    EXPECT_EQ(decoded(completed), "two");
    // Only the handed-out file is removed; the first upload's file stays.
    EXPECT_EQ(read_text_file(temp_uploads() / (id + "_first.jpg")), "one");
    EXPECT_TRUE(removed_soon(temp_uploads() / (id + "_second.jpg")));

    // The same name again replaces the earlier file, whole.
    const std::string again = new_session();
    // The later content is shorter, so any leftover of the earlier bytes would show in the file.
    upload("/mobile/upload/" + again, "same.jpg", "earlier and longer", 200);
    upload("/mobile/upload/" + again, "same.jpg", "later", 200);
    EXPECT_EQ(read_text_file(temp_uploads() / (again + "_same.jpg")), "later");
    EXPECT_EQ(decoded(get_json("/api/mobile/status/" + again, 200)), "later");
}

TEST_F(PhoneSessions, ControlCharactersReachNoFileNameButTheAnswerKeepsTheName)
{
    const std::string id = new_session();
    // The literal is split because a hex escape takes every hex digit that follows, and "d" would
    // be read into \x7f.
    const std::string sent = "scan\x01\tof\x7f"
                             "day.jpg";
    upload("/mobile/upload/" + id, sent, "bytes", 200);
    // \x01, the tab and \x7f are dropped from the stored name.
    EXPECT_EQ(read_text_file(temp_uploads() / (id + "_scanofday.jpg")), "bytes");
    EXPECT_EQ(get_json("/api/mobile/status/" + id, 200)["filename"], sent);
}

TEST_F(PhoneSessions, ACompletedSessionWhoseFileCannotBeReadStaysForTheNextAsk)
{
    const std::string id = new_session();
    upload("/mobile/upload/" + id, "photo.jpg", "bytes", 200);
    const fs::path kept = temp_uploads() / (id + "_photo.jpg");
    // With the file renamed away the read fails; both asks answer 500 and the session stays.
    fs::rename(kept, temp_uploads() / "away");
    for (int i = 0; i < 2; ++i) {
        const auto res = client->Get("/api/mobile/status/" + id);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500) << res->body;
    }
    // Once the file is back under its name, the next ask hands it out.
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
    // 4 << 20 bytes is 4 MiB.
    const std::string photo(4 << 20, 'p');
    for (int round = 0; round < 5; ++round) {
        const std::string id = session_of(sessions);
        ASSERT_EQ(sessions.receive(id, photo_form(dir.path(), photo)).status, 200);
        std::vector<std::future<int>> asks;
        for (int i = 0; i < 8; ++i)
            asks.push_back(std::async(std::launch::async, [&] {
                http::Reply reply = sessions.status(id);
                // What the server does once the answer's last byte is out.
                if (reply.on_sent)
                    reply.on_sent();
                return reply.status;
            }));
        int completed = 0;
        int gone = 0;
        for (auto& ask : asks) {
            const int status = ask.get();
            completed += status == 200;
            gone += status == 404;
        }
        // Of the 8 asks, one gets 200 and 7 get 404, and the table is empty after each round.
        EXPECT_EQ(completed, 1) << "round " << round;
        EXPECT_EQ(gone, 7) << "round " << round;
        EXPECT_EQ(sessions.size(), 0u);
    }
    // The probe address is process-wide, so the test sets it back before ending.
    http::set_lan_probe_address("");
}

TEST_F(PhoneSessions, AnAnswerCutShortLeavesTheSessionAndItsFileForTheNextAsk)
{
    const std::string id = new_session();
    // Far more than the socket buffers on both sides hold, so the answer cannot be out before the cut.
    std::string photo(8 << 20, '\0');
    // The bytes vary along the file instead of repeating one value, so the comparison below can
    // catch misplaced data.
    for (std::size_t i = 0; i < photo.size(); ++i)
        photo[i] = static_cast<char>((i * 7919) >> 3);
    upload("/mobile/upload/" + id, "big.jpg", photo, 200);
    {
        // The page goes away after the first bytes of its answer.
        RawSocket page(port(), nullptr, 64 * 1024);
        ASSERT_TRUE(page.send("GET /api/mobile/status/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Only the start is read: the status line shows the hand-out had begun.
        ASSERT_EQ(page.read_some(10s).rfind("HTTP/1.1 200", 0), 0u);
    }
    // The cut leaves the file on disk.
    ASSERT_TRUE(fs::is_regular_file(temp_uploads() / (id + "_big.jpg")));
    // Until the server has seen the cut, the session is out of the table; then it is back.
    std::optional<json> completed;
    // At most 100 asks 100 ms apart, about ten seconds.
    for (int i = 0; i < 100 && !completed; ++i) {
        const auto res = client->Get("/api/mobile/status/" + id);
        ASSERT_TRUE(res);
        if (res->status == 200)
            completed = json::parse(res->body);
        else
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(completed) << "the session did not come back";
    EXPECT_EQ((*completed)["status"], "completed");
    EXPECT_EQ(decoded(*completed), photo);
    EXPECT_TRUE(removed_soon(temp_uploads() / (id + "_big.jpg")));
    EXPECT_EQ(get_json("/api/mobile/status/" + id, 404)["error"], "Invalid session ID");
}

TEST_F(PhoneSessions, APhotoPastTheLimitIsRefusedWith413)
{
    const std::string id = new_session();
    // 128 KiB over the limit; the body is built by hand so the test controls the multipart
    // framing.
    const std::string too_big(http::kPhoneUploadMaxBytes + 128 * 1024, 'x');
    const std::string boundary = "b0undary";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.jpg\"\r\n"
                             "Content-Type: image/jpeg\r\n\r\n" + too_big + "\r\n--" + boundary + "--\r\n";
    const std::string type = "multipart/form-data; boundary=" + boundary;
    // Longer timeouts, since more than the limit goes up twice.
    client->set_read_timeout(60, 0);
    client->set_write_timeout(60, 0);
    // Told beforehand by its length, and found out only once it is in (sent in chunks).
    const auto declared = client->Post("/mobile/upload/" + id, body, type);
    // A content provider without a length makes the client send chunked, so the size is known only
    // as the body arrives.
    const auto chunked = client->Post(
        "/mobile/upload/" + id,
        [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            // At most 1 MiB (1 << 20) per call; a false result from write ends the send.
            return sink.write(body.data() + offset, std::min<std::size_t>(1 << 20, body.size() - offset));
        },
        type);
    for (const auto* res : {&declared, &chunked}) {
        ASSERT_TRUE(*res) << httplib::to_string(res->error());
        EXPECT_EQ((*res)->status, 413);
        EXPECT_EQ(json::parse((*res)->body), json({{"success", false}, {"error", "Upload too large: at most 50 MB can be sent"}}));
    }
    // Neither refused upload completed the session or left a file.
    EXPECT_EQ(get_json("/api/mobile/status/" + id, 200)["status"], "pending");
    EXPECT_TRUE(!fs::exists(temp_uploads()) || fs::is_empty(temp_uploads()));
}

TEST_F(PhoneSessions, LongNamesAreStoredShortAndFailuresNameNoPathOfTheMachine)
{
    const std::string id = new_session();
    // 304 characters, past the 255 that one file name on disk may hold.
    const std::string sent = std::string(300, 'n') + ".jpg";
    upload("/mobile/upload/" + id, sent, "bytes", 200);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(temp_uploads()))
        kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_LE(kept[0].filename().string().size(), 255u);
    // The stored name keeps the "<id>_" prefix, the start of the sent name and the .jpg extension.
    EXPECT_EQ(kept[0].filename().string().rfind(id + "_nnn", 0), 0u);
    EXPECT_EQ(kept[0].extension(), ".jpg");
    // The answer still carries the full name as sent.
    EXPECT_EQ(get_json("/api/mobile/status/" + id, 200)["filename"], sent);

    // temp_uploads cannot be made: the answer gives the reason, not where.
    fs::remove_all(temp_uploads());
    // A regular file at the temp_uploads path makes creating the folder fail.
    write_text_file(temp_uploads(), "a file where the folder goes");
    const std::string again = new_session();
    const json failed = upload("/mobile/upload/" + again, "photo.jpg", "bytes", 500);
    const std::string error = failed["error"];
    EXPECT_EQ(error.rfind("Internal server error: ", 0), 0u) << error;
    // No "/" in the error means no path of the machine is named.
    EXPECT_EQ(error.find('/'), std::string::npos) << error;
}

TEST(MobileUploadSessions, IdsAreDistinctAndNoSequence)
{
    TempFolder dir;
    ScopedWorkingDirectory cwd(dir.path());
    http::set_lan_probe_address("127.0.0.1");
    MobileUploadSessions sessions;
    MobileUploadSessions other;
    std::vector<std::string> ids;
    // kMaxSessions ids spread over two tables, so neither reaches its cap and none are dropped.
    for (std::size_t i = 0; i < MobileUploadSessions::kMaxSessions; ++i)
        ids.push_back(session_of(i % 2 ? other : sessions));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    // Every digit that a version 4 id leaves to chance takes many of its 16 values over the ids, and no
    // two steps from one id to the next are alike: a counter, a clock or a fixed seed fails either.
    std::set<std::uint64_t> steps;
    std::uint64_t last = 0;
    for (std::size_t position = 0; position < 36; ++position) {
        // Positions 8, 13, 18 and 23 are hyphens, 14 is the fixed version digit and 19 the variant
        // digit limited to four values, which leaves 30 digits each required to show at least 10
        // values.
        if (position == 8 || position == 13 || position == 14 || position == 18 || position == 19 || position == 23)
            continue;
        std::set<char> digits;
        for (const std::string& id : ids)
            digits.insert(id[position]);
        EXPECT_GE(digits.size(), 10u) << "position " << position;
    }
    for (const std::string& id : ids) {
        // The last 12 hex digits are 48 bits and fit in 64; the unsigned subtraction wraps, and
        // the first step is taken from 0.
        const std::uint64_t tail = std::stoull(id.substr(24), nullptr, 16);
        steps.insert(tail - last);
        last = tail;
    }
    EXPECT_EQ(steps.size(), ids.size());
    http::set_lan_probe_address("");
}

TEST(MobileUploadSessions, SessionsGoAfterAnHourWithTheirFileAndTheirNumberIsCapped)
{
    TempFolder dir;
    ScopedWorkingDirectory cwd(dir.path());
    http::set_lan_probe_address("127.0.0.1");
    auto now = MobileUploadSessions::Clock::now();
    // The clock reads `now` by reference, so advancing `now` moves the table's time.
    MobileUploadSessions sessions([&] { return now; });
    const std::string early = session_of(sessions);
    ASSERT_EQ(sessions.receive(early, photo_form(dir.path(), "bytes")).status, 200);
    const fs::path file = dir / "temp_uploads" / (early + "_photo.jpg");
    ASSERT_TRUE(fs::is_regular_file(file));
    // 59 minutes is still under the hour, so making `later` leaves `early` and its file.
    now += 59min;
    const std::string later = session_of(sessions);
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(file));
    // `early` is now 61 minutes old and expired; `later` is only 2 minutes old.
    now += 2min;
    EXPECT_EQ(sessions.status(early).status, 404);
    EXPECT_FALSE(fs::exists(file));
    // An expired id is refused like an unknown one.
    EXPECT_EQ(sessions.receive(early, photo_form(dir.path(), "late")).status, 400);
    EXPECT_EQ(sessions.status(later).status, 200);

    // A full table drops its oldest session for a new one.
    std::vector<std::string> made;
    // The table holds `later` plus kMaxSessions + 5 new sessions and keeps kMaxSessions, so the 6
    // oldest go: `later` and made[0] to made[4].
    for (std::size_t i = 0; i < MobileUploadSessions::kMaxSessions + 5; ++i) {
        now += 1s;
        made.push_back(session_of(sessions));
    }
    EXPECT_EQ(sessions.size(), MobileUploadSessions::kMaxSessions);
    EXPECT_EQ(sessions.status(later).status, 404);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(sessions.status(made[i]).status, 404) << i;
    EXPECT_EQ(sessions.status(made[5]).status, 200);
    EXPECT_EQ(sessions.status(made.back()).status, 200);
    http::set_lan_probe_address("");
}
