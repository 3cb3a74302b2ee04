// The account store through its public class, loaded from librosterbook.so.
#include "accounts/rosterbook/rosterbook.h"
#include "account_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace account_tests;

namespace {

// Single SHA-256 over salt text + "secret", the form accounts had before the slow hash.
constexpr const char* LEGACY_SECRET_HASH =
    "a646118b31dc9839381df254dd210eedac8fb69a7207c3946ed58a9d8d0320a0:00112233445566778899aabbccddeeff";
// PBKDF2-HMAC-SHA256, 600,000 rounds, same salt and password.
constexpr const char* CURRENT_SECRET_HASH =
    "f96a4b7adf8adf97e22b10a125e43dec6533ec64b5982567869d2c0511b3f3f5:00112233445566778899aabbccddeeff";

// Each test gets a fresh temporary folder and a clock fixed at 2024-03-05 10:15:00.123456. Stores
// built here read the time from that clock, so every time written to the file is predictable.
class RosterbookTest : public ::testing::Test {
protected:
    // Each call builds a new store on the same folder. Two calls give two stores sharing one file,
    // which stands for two windows of the program.
    UserDatabase open_store() { return UserDatabase({m_folder.path(), m_clock.clock()}); }
    // The store keeps its accounts in data/rosterbook.json under the folder. The tests read that
    // path to compare exact bytes.
    fs::path users_file() const { return m_folder / "data" / "rosterbook.json"; }
    // Seeds hand-made records, indented by four spaces, before a store is opened on them.
    void write_users(const ordered_json& users) { write_bytes(users_file(), users.dump(4)); }

    TempFolder m_folder;
    // The 123456 microseconds show up as the ".123456" fraction of created_at in the expected file
    // text.
    TestClock m_clock{local_time(2024, 3, 5, 10, 15, 0, 123456)};
};

std::string account_file_text(const std::string& hash, const std::string& last_login, int login_count,
                              const std::string& after_settings = "")
{
    // The created_at fraction comes from the fixture clock. password, last_login and login_count
    // vary per step, so they are parameters.
    return "{\n"
           "    \"ann@example.com\": {\n"
           "        \"name\": \"Ann \\u00c5s \\ud83d\\ude00\",\n"
           "        \"password\": \"" + hash + "\",\n"
           "        \"created_at\": \"2024-03-05T10:15:00.123456\",\n"
           "        \"verified\": false,\n"
           "        \"verification_time\": null,\n"
           "        \"last_login\": " + last_login + ",\n"
           "        \"login_count\": " + std::to_string(login_count) + ",\n"
           "        \"doc_count\": 0,\n"
           "        \"user_settings\": {\n"
           "            \"theme\": \"default\",\n"
           "            \"language\": \"en\",\n"
           "            \"notifications_enabled\": true\n"
           "        }" + after_settings + "\n"
           "    }\n"
           "}";
}

// Follows one account from creation through a login, a field update and deletion, comparing the
// whole file after each saved change.
TEST_F(RosterbookTest, FileBytesAfterCreateLoginUpdateAndDelete)
{
    // Opening creates the data folder but writes no file.
    UserDatabase store = open_store();
    EXPECT_TRUE(fs::is_directory(m_folder / "data"));
    EXPECT_FALSE(fs::exists(users_file())) << "nothing is written before the first change";

    // UTF-8 bytes for a name with an accented letter and one character needing four bytes.
    const std::string name = "Ann \xc3\x85s \xf0\x9f\x98\x80";  // outside ASCII, one beyond the basic plane
    ASSERT_TRUE(store.create_user("ann@example.com", name, "pw").ok);
    // The hash has a random salt, so it is read back from memory to build the expected text.
    const std::string hash = store.users["ann@example.com"]["password"].get<std::string>();
    EXPECT_EQ(read_bytes(users_file()), account_file_text(hash, "null", 0));
    // The file is readable and writable by its owner only.
    EXPECT_EQ(permissions(users_file()), fs::perms::owner_read | fs::perms::owner_write);

    // A time with zero microseconds is written without a fraction, as the expected
    // "2024-03-06T08:00:00" shows.
    m_clock.set(local_time(2024, 3, 6, 8, 0, 0));
    // A successful login stores last_login from the clock and raises login_count from 0 to 1, and
    // the file is rewritten.
    ASSERT_TRUE(store.authenticate("ann@example.com", "pw").ok);
    EXPECT_EQ(read_bytes(users_file()), account_file_text(hash, "\"2024-03-06T08:00:00\"", 1));

    // A field that did not exist is appended after user_settings.
    ASSERT_TRUE(store.update_user_data("ann@example.com", "newsletter", true).ok);
    EXPECT_EQ(read_bytes(users_file()),
              account_file_text(hash, "\"2024-03-06T08:00:00\"", 1, ",\n        \"newsletter\": true"));

    // A second store reading the file decodes the escapes back to the same UTF-8 bytes.
    EXPECT_EQ(open_store().get_user_data("ann@example.com").value()["name"], name) << "escapes read back equal";

    // Removing the last account leaves "{}" with no indentation. A second delete of the same
    // address returns false.
    ASSERT_TRUE(store.delete_user("ann@example.com"));
    EXPECT_EQ(read_bytes(users_file()), "{}");
    EXPECT_FALSE(store.delete_user("ann@example.com"));
    // Saving leaves no temporary file starting with ".rosterbook" beside the data file.
    EXPECT_TRUE(files_starting_with(m_folder / "data", ".rosterbook").empty()) << "no temporary file is left";
}

// The steps run in order on one store, so each one depends on the state the earlier steps left.
TEST_F(RosterbookTest, ResultTextsOfEveryOperation)
{
    UserDatabase store = open_store();
    // what labels a failure, call runs the operation, and ok and text are the expected ResultPair.
    struct Step {
        const char* what;
        std::function<ResultPair()> call;
        bool ok;
        const char* text;
    };
    const std::vector<Step> steps = {
        {"create", [&] { return store.create_user("ann@example.com", "Ann", "pw"); }, true, "User created successfully"},
        {"create again", [&] { return store.create_user("ann@example.com", "Other", "x"); }, false, "Email already registered"},
        {"create, other case", [&] { return store.create_user("Ann@example.com", "Ann", "pw"); }, true, "User created successfully"},
        {"create, blank around", [&] { return store.create_user(" ann@example.com", "Ann", "pw"); }, true, "User created successfully"},
        {"login, wrong password", [&] { return store.authenticate("ann@example.com", "PW"); }, false, "Invalid email or password"},
        {"login, unknown address", [&] { return store.authenticate("bob@example.com", "pw"); }, false, "Invalid email or password"},
        {"login, not verified", [&] { return store.authenticate("ann@example.com", "pw"); }, true, "Account not verified"},
        {"login, verified", [&] { EXPECT_TRUE(store.mark_verified("ann@example.com"));
                                  // The account is verified first, so this login gets the plain
                                  // success text.
                                  return store.authenticate("ann@example.com", "pw"); }, true, "Authentication successful"},
        {"update, unknown address", [&] { return store.update_user_data("bob@example.com", "name", "B"); }, false, "User not found"},
        {"update password", [&] { return store.update_user_data("ann@example.com", "password", "x"); }, false, "Cannot update this field"},
        {"update verified", [&] { return store.update_user_data("ann@example.com", "verified", false); }, false, "Cannot update this field"},
        {"update verification_time", [&] { return store.update_user_data("ann@example.com", "verification_time", nullptr); }, false, "Cannot update this field"},
        {"update Verified", [&] { return store.update_user_data("ann@example.com", "Verified", false); }, true, "Verified updated successfully"},
        {"update newsletter", [&] { return store.update_user_data("ann@example.com", "newsletter", false); }, true, "newsletter updated successfully"},
        {"new password, wrong current", [&] { return store.update_password("ann@example.com", "nope", "new"); }, false, "Current password is incorrect"},
        {"new password", [&] { return store.update_password("ann@example.com", "pw", "new"); }, true, "Password updated successfully"},
        {"login, old password", [&] { return store.authenticate("ann@example.com", "pw"); }, false, "Invalid email or password"},
        {"login, new password", [&] { return store.authenticate("ann@example.com", "new"); }, true, "Authentication successful"},
    };
    // Each result is checked on both members, and the step label names any mismatch.
    for (const Step& step : steps) {
        const ResultPair result = step.call();
        EXPECT_EQ(result.ok, step.ok) << step.what;
        EXPECT_EQ(result.message, step.text) << step.what;
    }
    const ordered_json& ann = store.users["ann@example.com"];
    // The count is 4: the unverified login, the verified login, the correct current password in
    // update_password, and the login with the new password. The wrong-password attempts add
    // nothing.
    EXPECT_EQ(ann["login_count"], 4) << "refused logins count nothing, the password change's check counts";
    EXPECT_EQ(ann["verified"], true) << "a refused field keeps its value";
    EXPECT_EQ(ann["Verified"], false);
    EXPECT_EQ(store.users.size(), 3u);
}

// Checks the verification flag, its time, and the account data copy, including unknown addresses.
TEST_F(RosterbookTest, VerificationAndUserDataQueries)
{
    UserDatabase store = open_store();
    ASSERT_TRUE(store.create_user("ann@example.com", "Ann", "pw").ok);
    EXPECT_FALSE(store.is_verified("ann@example.com"));
    // A new account reports verified false, a null time, and its own address under "email".
    EXPECT_EQ(store.get_verification_status("ann@example.com").value(),
              ordered_json::parse(R"({"verified": false, "verification_time": null, "email": "ann@example.com"})"));

    // Five microseconds are written zero-padded to six digits, as ".000005".
    m_clock.set(local_time(2024, 3, 7, 9, 0, 0, 5));
    EXPECT_TRUE(store.mark_verified("ann@example.com"));
    EXPECT_TRUE(store.is_verified("ann@example.com"));
    EXPECT_EQ(store.get_verification_status("ann@example.com").value()["verification_time"], "2024-03-07T09:00:00.000005");
    m_clock.set(local_time(2024, 3, 8, 9, 0, 0));
    // Marking an already verified account returns true again and overwrites the time. The second
    // store reads the new time back from the file.
    EXPECT_TRUE(store.mark_verified("ann@example.com"));
    EXPECT_EQ(open_store().get_verification_status("ann@example.com").value()["verification_time"], "2024-03-08T09:00:00")
        << "marking again replaces the time, and it is saved";

    const ordered_json data = store.get_user_data("ann@example.com").value();
    EXPECT_FALSE(data.contains("password"));
    // The copy holds the stored fields except the password: name, created_at, verified,
    // verification_time, last_login, login_count, doc_count and user_settings. That is eight
    // fields, in file order starting with name.
    EXPECT_EQ(data.size(), 8u);
    EXPECT_EQ(data.begin().key(), "name");

    // Every query on an unknown address returns false or an empty optional.
    EXPECT_FALSE(store.mark_verified("bob@example.com"));
    EXPECT_FALSE(store.is_verified("bob@example.com"));
    EXPECT_FALSE(store.get_verification_status("bob@example.com").has_value());
    EXPECT_FALSE(store.get_user_data("bob@example.com").has_value());
}

// A stored hash is 64 lowercase hex digits, a colon, then 32 hex digits of salt.
TEST_F(RosterbookTest, PasswordHashForm)
{
    UserDatabase store = open_store();
    const std::regex form("[0-9a-f]{64}:[0-9a-f]{32}");
    const std::string first = store.hash_password("same");
    const std::string second = store.hash_password("same");
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    // substr(65) is the salt after the colon and substr(0, 64) the digest. Both differ between two
    // hashes of the same password.
    EXPECT_NE(first.substr(65), second.substr(65)) << "a fresh salt for every hash";
    EXPECT_NE(first.substr(0, 64), second.substr(0, 64));
    EXPECT_TRUE(store.check_password(first, "same"));
    EXPECT_FALSE(store.check_password(first, "Same"));

    // These are refused: empty text, no colon, extra colon fields, a trailing field, and a correct
    // digest written in uppercase hex.
    const std::vector<std::string> not_matching = {
        "", "nocolon", "a:b:c", std::string(CURRENT_SECRET_HASH) + ":x",
        "F96A4B7ADF8ADF97E22B10A125E43DEC6533EC64B5982567869D2C0511B3F3F5:00112233445566778899aabbccddeeff"};
    for (const std::string& stored : not_matching)
        EXPECT_FALSE(store.check_password(stored, "secret")) << stored;
    // The stored constant of the current form verifies against "secret".
    EXPECT_TRUE(store.check_password(CURRENT_SECRET_HASH, "secret"));
}

// Loads one account with the older hash and one with the current hash, both for the password
// "secret".
TEST_F(RosterbookTest, OlderSingleHashVerifiesOnceAndIsReplacedBySlowHash)
{
    write_users({{"old@example.com", {{"name", "Old"}, {"password", LEGACY_SECRET_HASH}, {"verified", true}}},
                 {"new@example.com", {{"name", "New"}, {"password", CURRENT_SECRET_HASH}}}});
    UserDatabase store = open_store();
    // A refused login leaves the older hash untouched.
    EXPECT_FALSE(store.authenticate("old@example.com", "wrong").ok);
    EXPECT_EQ(store.users["old@example.com"]["password"], LEGACY_SECRET_HASH);

    const ResultPair login = store.authenticate("old@example.com", "secret");
    EXPECT_TRUE(login.ok);
    EXPECT_EQ(login.message, "Authentication successful");
    // A separate store reads the file, which shows that the re-hash was saved, not only held in
    // memory.
    const std::string rehashed = UserDatabase({m_folder.path(), m_clock.clock()}).users["old@example.com"]["password"];
    EXPECT_NE(rehashed, LEGACY_SECRET_HASH) << "the saved file holds the new hash";
    // The length is 97: 64 digest digits, the colon and 32 salt digits.
    EXPECT_EQ(rehashed.size(), 97u);
    EXPECT_TRUE(store.check_password(rehashed, "secret"));
    EXPECT_NE(rehashed.substr(65), "00112233445566778899aabbccddeeff") << "re-hashed with a fresh salt";

    EXPECT_TRUE(store.authenticate("old@example.com", "secret").ok);
    // A hash already in the current form is not rewritten on later logins.
    EXPECT_EQ(store.users["old@example.com"]["password"], rehashed) << "the new hash is of the current form";
    EXPECT_TRUE(store.authenticate("new@example.com", "secret").ok);
    EXPECT_EQ(store.users["new@example.com"]["password"], CURRENT_SECRET_HASH) << "a current hash is kept";
}

// Hand-written records lack fields or hold values of unexpected types.
TEST_F(RosterbookTest, HandMadeRecordsWithMissingOrOddFields)
{
    write_users({{"bare@example.com", {{"name", "Bare"}, {"password", CURRENT_SECRET_HASH}}},
                 {"odd@example.com", {{"password", CURRENT_SECRET_HASH}, {"login_count", "seven"}}},
                 {"nopass@example.com", {{"name", "No"}}},
                 {"numpass@example.com", {{"password", 12}}}});
    UserDatabase store = open_store();
    // A record with no verified field counts as unverified. Its first login still creates
    // login_count as 1.
    EXPECT_FALSE(store.is_verified("bare@example.com"));
    EXPECT_EQ(store.authenticate("bare@example.com", "secret").message, "Account not verified");
    EXPECT_EQ(store.users["bare@example.com"]["login_count"], 1);
    EXPECT_TRUE(store.authenticate("odd@example.com", "secret").ok);
    // The string "seven" is read as 0, so the login stores 1.
    EXPECT_EQ(store.users["odd@example.com"]["login_count"], 1) << "a count that is no integer counts as 0";
    // A record with no password, or a non-string one, is refused like a wrong password, and no
    // last_login is written.
    for (const char* email : {"nopass@example.com", "numpass@example.com"}) {
        EXPECT_EQ(store.authenticate(email, "secret").message, "Invalid email or password") << email;
        EXPECT_FALSE(store.users[email].contains("last_login")) << email;
    }
}

// For each kind of unreadable content, the store starts empty and keeps the old bytes in a side
// file.
TEST_F(RosterbookTest, FileThatCannotBeLoadedIsSetAsideNotOverwritten)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"ann@example.com\": {\"password\": \"hunter#2"},
        {"not an object", "[1, 2]"},
        {"a record that is no object", "{\"ann@example.com\": 5}"},
        {"not UTF-8", "{\"\xff\": {}}"},
    };
    for (const Case& c : cases) {
        // Each case uses its own folder, so side files from earlier cases cannot be counted.
        TempFolder folder;
        write_bytes(folder / "data" / "rosterbook.json", c.bytes);
        ::testing::internal::CaptureStdout();
        UserDatabase store({folder.path(), m_clock.clock()});
        const std::string console = ::testing::internal::GetCapturedStdout();
        // The console line starts with "Error loading user database: ".
        EXPECT_EQ(console.rfind("Error loading user database: ", 0), 0u) << c.what << ": " << console;
        // The message quotes the file's path, whose random parts never hold a "#".
        EXPECT_EQ(console.find("hunter#2"), std::string::npos) << c.what << ": the file's contents are not echoed";
        EXPECT_TRUE(store.users.empty()) << c.what;

        // After the first save there is exactly one side file, named with ".unreadable-" and the
        // clock time to the second. It holds the original bytes unchanged, and the new file holds
        // the new account.
        ASSERT_TRUE(store.create_user("bob@example.com", "Bob", "pw").ok) << c.what;
        const auto kept = files_starting_with(folder / "data", "rosterbook.json.unreadable-20240305-101500");
        ASSERT_EQ(kept.size(), 1u) << c.what;
        EXPECT_EQ(read_bytes(kept.front()), c.bytes) << c.what;
        EXPECT_TRUE(ordered_json::parse(read_bytes(folder / "data" / "rosterbook.json")).contains("bob@example.com"));
    }
}

// A failed save takes back the account that was just created, while other changes stay pending.
TEST_F(RosterbookTest, AccountThatCannotBeSavedIsNotCreated)
{
    UserDatabase store = open_store();
    // Opened before the failure so it can write to the file once the folder is back.
    UserDatabase other_window = open_store();
    ASSERT_TRUE(store.create_user("ann@example.com", "Ann", "pw").ok);
    // A file in the data folder's place: neither the lock nor the file can be written, whoever runs the test.
    const fs::path data = m_folder / "data";
    // The data folder is moved away and a plain file takes its name.
    fs::rename(data, m_folder / "moved-data");
    write_bytes(data, "a file where the folder belongs");

    ::testing::internal::CaptureStdout();
    // The failed save both returns its error text and prints it.
    const ResultPair created = store.create_user("bob@example.com", "Bob", "pw");
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(created.ok);
    EXPECT_EQ(created.message.rfind("Error saving user database: ", 0), 0u) << created.message;
    EXPECT_EQ(console.rfind("Error saving user database: ", 0), 0u) << console;
    // The failed create is undone in memory as well.
    EXPECT_FALSE(store.users.contains("bob@example.com")) << "an account that is not on disk would vanish at restart";
    EXPECT_TRUE(store.users.contains("ann@example.com"));

    // Other changes keep their reported success and stay in memory until a save succeeds, and are then
    // written on top of what another window wrote meanwhile.
    EXPECT_TRUE(store.mark_verified("ann@example.com"));
    // Restores the real data folder.
    fs::remove(data);
    fs::rename(m_folder / "moved-data", data);
    // The other store writes its own account first.
    ASSERT_TRUE(other_window.create_user("cem@example.com", "Cem", "pw").ok);
    // This save writes ann's unsaved verification and the new doc_count on top of cem's record.
    // The rejected bob stays absent.
    EXPECT_TRUE(store.update_user_data("ann@example.com", "doc_count", 3).ok);
    const ordered_json saved = ordered_json::parse(read_bytes(users_file()));
    EXPECT_EQ(saved["ann@example.com"]["verified"], true);
    EXPECT_EQ(saved["ann@example.com"]["doc_count"], 3);
    EXPECT_TRUE(saved.contains("cem@example.com"));
    EXPECT_FALSE(saved.contains("bob@example.com"));
    EXPECT_TRUE(files_starting_with(data, ".rosterbook").empty()) << "no temporary file is left";
}

// Two windows (or two instances of the program) each hold a store on one file.
TEST_F(RosterbookTest, TwoProcessesRegisteringAtOnceKeepEveryAccount)
{
    // run_in_processes runs the lambda in two processes, each with its own store on the same
    // folder, and reports whether all of them returned true.
    const fs::path folder = m_folder.path();
    const bool all_created = run_in_processes(2, [&](int process) {
        // An empty clock option is passed, since no times are checked here.
        UserDatabase store({folder, {}});
        for (int i = 0; i < 50; ++i)
            if (!store.create_user("p" + std::to_string(process) + "-" + std::to_string(i) + "@example.com", "P",
                                   "pw")
                     .ok)
                return false;
        return true;
    });
    EXPECT_TRUE(all_created);
    // 2 processes times 50 accounts gives 100. Fewer would mean one save overwrote the other's
    // accounts.
    EXPECT_EQ(open_store().users.size(), 100u);
}

// Each operation works from the file's current contents, not from the store's older copy.
TEST_F(RosterbookTest, EveryChangeStartsFromWhatAnotherStoreWrote)
{
    UserDatabase first = open_store();
    UserDatabase second = open_store();
    ASSERT_TRUE(first.create_user("ann@example.com", "Ann", "pw").ok);
    // The second store sees the account created by the first and refuses the duplicate.
    EXPECT_EQ(second.create_user("ann@example.com", "Ann again", "x").message, "Email already registered");
    EXPECT_EQ(second.authenticate("ann@example.com", "pw").message, "Account not verified")
        << "a login finds an account made in the other window";
    ASSERT_TRUE(second.create_user("bob@example.com", "Bob", "pw").ok);
    // The first store finds bob, whom the second store created.
    EXPECT_TRUE(first.mark_verified("bob@example.com"));

    const ordered_json saved = ordered_json::parse(read_bytes(users_file()));
    EXPECT_EQ(saved["ann@example.com"]["login_count"], 1);
    EXPECT_EQ(saved["bob@example.com"]["verified"], true);
    // After its last write, the first store's memory equals the file.
    EXPECT_EQ(first.users, saved) << "the store holds the file as it last wrote it";
}

// Each path that is not a regular file makes the store start empty, set the path aside, and write
// a new file.
TEST_F(RosterbookTest, SomethingOtherThanAFileIsRefusedAtOnceAndSetAside)
{
    // things_that_are_not_files supplies a label and a way to create each kind of object at the
    // path.
    for (const NotAFile& thing : things_that_are_not_files()) {
        TempFolder folder;
        fs::create_directories(folder / "data");
        const fs::path file = folder / "data" / "rosterbook.json";
        thing.make(file);
        std::optional<UserDatabase> store;
        ::testing::internal::CaptureStdout();
        // finishes_promptly reports whether building the store returned without waiting on the
        // path.
        const bool prompt = finishes_promptly([&] { store.emplace(UserDatabaseOptions{folder.path(), m_clock.clock()}); },
                                              file);
        const std::string console = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(prompt) << thing.what << ": the store waited on it";
        // The console message names the path, followed by " is ".
        EXPECT_EQ(console.rfind("Error loading user database: " + file.string() + " is ", 0), 0u)
            << thing.what << ": " << console;
        EXPECT_TRUE(store->users.empty()) << thing.what;
        // The path is already set aside after loading, before any save.
        EXPECT_EQ(files_starting_with(folder / "data", "rosterbook.json.unreadable-").size(), 1u) << thing.what;
        // A save then writes a regular file at the original path.
        ASSERT_TRUE(store->create_user("bob@example.com", "Bob", "pw").ok) << thing.what;
        EXPECT_TRUE(ordered_json::parse(read_bytes(file)).contains("bob@example.com")) << thing.what;
    }
}

// The file is read in one pass: its order is kept, and a key written twice keeps its first place and its
// last value, past the size where the reader indexes the keys.
TEST_F(RosterbookTest, LargeFileReadsInItsOrder)
{
    // Forty keys written from u39 down to u0, then u30 once more with a new value.
    std::string text = "{";
    for (int i = 0; i < 40; ++i)
        text += "\"u" + std::to_string(39 - i) + "@example.com\": {\"name\": \"" + std::to_string(i) + "\"}, ";
    text += "\"u30@example.com\": {\"name\": \"again\"}}";
    write_bytes(users_file(), text);
    UserDatabase store = open_store();
    ASSERT_EQ(store.users.size(), 40u);
    EXPECT_EQ(store.users.begin().key(), "u39@example.com");
    // u30 is tenth (i = 9 gives 39 - 9 = 30). It keeps its first place while taking the last
    // value, "again".
    EXPECT_EQ(std::next(store.users.begin(), 9).key(), "u30@example.com");
    EXPECT_EQ(store.users["u30@example.com"]["name"], "again");
    // The last key is u0, so the order stays as written rather than sorted.
    EXPECT_EQ(std::prev(store.users.end()).key(), "u0@example.com");
}

// When a file takes the data folder's name, building the store throws
// std::filesystem::filesystem_error.
TEST(RosterbookFolder, DataFolderCannotBeMade)
{
    TempFolder folder;
    write_bytes(folder / "data", "a file where the folder belongs");
    EXPECT_THROW(UserDatabase({folder.path(), {}}), fs::filesystem_error);
}

}  // namespace
