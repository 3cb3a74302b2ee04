/*
 * Tests the backup manager end to end: making a set (a database copy, an archive of the document
 * folder and a backup_info_<stamp>.json descriptor naming both), cleaning old sets by retention,
 * listing them, restoring them or refusing them, carrying documents of earlier storage folders,
 * and registering and running the daily cron job. The free helpers build the inputs: hand-made and
 * oversized archives, files of a chosen age, and stamps of a chosen day. BackupTest extends
 * StoreTest with a sets folder and a working directory of its own. Its public members let the
 * parameter tables' arrange functions prepare each case. Each test fills the store through
 * add_documents or open_store before a BackupManager works on it.
 */
#include "store/backup_manager.h"
#include "store/backup_schedule.h"

#include "store_fixture.h"
#include "tests/support/crontab_stub.h"
#include "store/storage_folders.h"
#include "tests/support/file_modes.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/zip_entries.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Gathers the name of every entry read_zip yields; as a set, it drops order and duplicates, so
// tests compare which names an archive holds and nothing else.
std::set<std::string> names_in(const fs::path& archive_path)
{
    std::set<std::string> names;
    for (const auto& entry : read_zip(archive_path))
        names.insert(entry.name);
    return names;
}

// An archive with hand-made entry names and kinds, as an attacker would write it.
struct CraftedEntry {
    std::string name;
    std::string content;
    // File kind and permission bits; write_crafted_archive stores them in the entry's external
    // attributes, so S_IFLNK gives a link entry whose content is its target and S_IFDIR a folder
    // entry.
    mode_t mode = S_IFREG | 0644;
};

// Truncates any archive already at the path and adds each entry under its name byte for byte
// (ZIP_FL_ENC_RAW), so names such as "../x" or "C:\\images\\drive.txt" reach the archive as
// written. An ASSERT here ends only this helper, not the calling test.
void write_crafted_archive(const fs::path& archive_path, const std::vector<CraftedEntry>& entries)
{
    int error = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_TRUE(archive);
    std::vector<std::string> buffers;  // zip_source_buffer does not copy: alive until zip_close
    // Needed: without the reserve a later push_back could reallocate and leave earlier zip sources
    // pointing at freed memory before zip_close reads them.
    buffers.reserve(entries.size());
    for (const auto& entry : entries) {
        buffers.push_back(entry.content);
        // Flag 0 leaves the memory to `buffers`; the source only points into it.
        zip_source_t* source = zip_source_buffer(archive, buffers.back().data(), buffers.back().size(), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        ASSERT_GE(index, 0) << entry.name;
        // Unix external attributes carry the mode in their upper 16 bits, hence the shift: S_IFREG
        // | 0644 is 0100644, stored as 0100644 << 16.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(entry.mode) << 16);
    }
    // The archive is only written here, reading every buffer, which is why `buffers` must live
    // past this call.
    ASSERT_EQ(zip_close(archive), 0);
}

// Opened read-only so counting cannot change the file; SQLiteCpp throws when the file is no
// database.
std::int64_t document_count(const fs::path& db_file)
{
    SQLite::Database db(db_file, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM documents").getInt64();
}

// Paths relative to `folder`, in generic form and sorted; folders themselves are not listed, so an
// empty folder adds nothing, while links are listed as entries of their own. Throws if `folder`
// does not exist.
std::vector<std::string> files_below(const fs::path& folder)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() || entry.is_symlink())
            files.push_back(entry.path().lexically_relative(folder).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

// Matches the pattern against each file name directly in `folder`, not below it; an unanchored
// pattern matches anywhere in the name. A folder that does not exist gives an empty list instead
// of an exception.
std::vector<std::string> files_named(const fs::path& folder, const std::string& pattern)
{
    const QRegularExpression re(QString::fromStdString(pattern));
    std::vector<std::string> names;
    if (!fs::exists(folder))
        return names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (re.match(QString::fromStdString(entry.path().filename().string())).hasMatch())
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Lets touch parse relative ages such as "31 days ago"; it works on folders too, and a non-zero
// exit fails the test.
void set_age(const fs::path& file, const char* age)
{
    ASSERT_EQ(QProcess::execute("touch", {"-d", age, QString::fromStdString(file.string())}), 0);
}

// Sets the time through the file system's own clock, 24 hours a day: 31 days is 744 hours back.
void set_age_in_days(const fs::path& file, int days)
{
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24) * days);
}

// A stamp in the yyyyMMdd_HHmmss form of the set names; `seconds_earlier` keeps sets of the same
// day apart, e.g. days 1 with 0 and 1 give two stamps one second apart.
std::string stamp_days_ago(int days, int seconds_earlier = 0)
{
    return QDateTime::currentDateTime().addDays(-days).addSecs(-seconds_earlier).toString("yyyyMMdd_HHmmss").toStdString();
}

// Bytes free to an unprivileged user: available blocks times the fragment size. A failing statvfs
// gives 0, which makes the disk-full checks fail rather than pass.
std::uint64_t free_bytes(const fs::path& folder)
{
    struct statvfs st {};
    return ::statvfs(folder.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize : 0;
}

// An archive whose one entry `name` unpacks to `size` zero bytes while its headers state `stated`, as an
// attacker builds it: one compressed run of 16 MiB, flushed so it stands alone, written over and over.
void write_zero_bomb(const fs::path& archive, const std::string& name, std::uint64_t size, std::uint32_t stated)
{
    constexpr std::size_t kRun = 16u << 20;
    // `size` must be a whole number of runs: 2 GiB is 128 runs of 16 MiB.
    ASSERT_EQ(size % kRun, 0u);
    const std::string zeros(kRun, '\0');
    z_stream z{};
    // Level 9 and memory level 9; window bits -15 ask zlib for raw deflate data with no zlib
    // header or trailer, the form a ZIP entry holds.
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound bounds the output of kRun input bytes; the 64 bytes more leave room for the
    // flush's marker, so one deflate call takes all the input.
    std::string run(deflateBound(&z, kRun) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = kRun;
    z.next_out = reinterpret_cast<Bytef*>(run.data());
    z.avail_out = static_cast<uInt>(run.size());
    // Z_FULL_FLUSH ends the output on a byte boundary and resets the compressor's history, so
    // copies of this one run can follow each other and each decodes alone to 16 MiB of zeros; the
    // stream is not finished, hence Z_OK.
    ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    // Keeps only the bytes deflate wrote.
    run.resize(run.size() - z.avail_out);
    deflateEnd(&z);
    const std::string last_block("\x03\x00", 2);  // an empty final block
    const std::uint64_t runs = size / kRun;
    // The entry's CRC is built without the 2 GiB of data: the CRC of one run joined to itself runs
    // - 1 times, 127 joins for 128 runs.
    const uLong run_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kRun);
    uLong crc = run_crc;
    for (std::uint64_t i = 1; i < runs; ++i)
        crc = crc32_combine(crc, run_crc, kRun);
    // Compressed size for the headers: every run plus the two-byte final block; it fits in 32
    // bits, as the test checks the archive stays under 3 MiB.
    const auto compressed = static_cast<std::uint32_t>(run.size() * runs + last_block.size());

    // ZIP header fields are little-endian: u16 writes the low byte first.
    auto u16 = [](std::string& out, unsigned v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>((v >> 8) & 0xff);
    };
    auto u32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // `stated` goes into the uncompressed-size field whatever `size` is, so a case can make the
    // headers tell the truth or lie.
    auto common = [&](std::string& out) {  // version needed to extract .. name length
        u16(out, 20);
        u16(out, 0);
        u16(out, 8);  // deflate
        u16(out, 0);
        u16(out, 0x21);  // 1980-01-01
        u32(out, static_cast<std::uint32_t>(crc));
        u32(out, compressed);
        u32(out, stated);
        // Name length, then an extra field of length 0.
        u16(out, static_cast<unsigned>(name.size()));
        u16(out, 0);
    };
    // The local header: its fields, then the name; the compressed data is written straight after
    // it below.
    std::string local;
    u32(local, 0x04034b50);
    common(local);
    local += name;
    // The central record: version made by, the shared fields, then comment length, disk number and
    // internal attributes (all 0), the external attributes with mode 0100644 in the upper half as
    // write_crafted_archive stores it, and offset 0, since the single entry starts the file.
    std::string central;
    u32(central, 0x02014b50);
    u16(central, (3u << 8) | 20);  // made on Unix
    common(central);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, 0100644u << 16);
    u32(central, 0);
    central += name;
    // The end record: this disk and the central record's disk are 0, one entry here and in all,
    // the central record's size, and its offset.
    std::string end;
    u32(end, 0x06054b50);
    u16(end, 0);
    u16(end, 0);
    u16(end, 1);
    u16(end, 1);
    u32(end, static_cast<std::uint32_t>(central.size()));
    // The central record begins after the local header and all compressed runs; the two-byte final
    // block is counted in `compressed`.
    u32(end, static_cast<std::uint32_t>(local.size()) + compressed);
    u16(end, 0);

    // Written in file order: local header, all runs, the empty final block that ends the deflate
    // stream, central record, end record. A stream error sticks, so one check at the end covers
    // every write.
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out << local;
    for (std::uint64_t i = 0; i < runs; ++i)
        out << run;
    out << last_block << central << end;
    ASSERT_TRUE(out.good());
}

// Public, so the tables of cases below can arrange a test through it.
class BackupTest : public StoreTest {
public:
    using StoreTest::appdata;
    using StoreTest::open_store;

protected:
    // The registration tests name m_dir/program/quillbox and expect the temporary table file
    // there, so the folder must exist.
    void SetUp() override
    {
        StoreTest::SetUp();
        fs::create_directories(m_dir / "program");
    }

public:
    // The sets folder sits in the test's temporary folder; tests that put a file in its place or
    // mount a small disk on it use this path.
    fs::path backups() const { return m_dir / "backups"; }
    // The document folder under default settings; the sets' archives name its files "images/...".
    fs::path images() const { return appdata() / "images"; }

    // A store holding the documents `numbers`, their files in the document folder.
    void add_documents(const std::vector<std::string>& numbers)
    {
        // One store for all the numbers; each document's file holds "png of <number>", the text
        // restore tests compare against later.
        auto db = open_store();
        for (const auto& number : numbers)
            ASSERT_TRUE(db->add_document("Doc " + number, number, "Other", "2024-01-01",
                                         source_file(number + ".png", "png of " + number).string()));
    }

    // Starts from the defaults each time, so a call drops earlier changes: the second call in
    // FolderChangeTest leaves only storage_directory "second".
    void use_settings(const std::function<void(ordered_json&)>& change)
    {
        ordered_json settings = default_settings();
        change(settings);
        write_settings(settings);
    }

    // Keys in the order timestamp, database, documents; nullptr writes JSON null, the form a set
    // gives to a copy it did not make.
    void write_descriptor(const std::string& stamp, const ordered_json& database, const ordered_json& documents)
    {
        ordered_json descriptor;
        descriptor["timestamp"] = stamp;
        descriptor["database"] = database;
        descriptor["documents"] = documents;
        write_json_file_atomically(backups() / ("backup_info_" + stamp + ".json"), descriptor);
    }

    // The set "20240101_000000" holding a copy of the live database that `sql` then changes.
    std::string set_with_changed_copy(BackupManager& manager, const std::string& sql)
    {
        // Makes a real set, then renames its database copy under the fixed stamp so callers know
        // the stamp; the set's own descriptor and archive stay under their real stamp.
        const ordered_json set = manager.create_full_backup();
        const fs::path copy = backups() / "db_backup_20240101_000000.db";
        fs::rename(backups() / set["database"].get<std::string>(), copy);
        // An empty `sql` leaves the copy as the manager made it.
        if (!sql.empty()) {
            SQLite::Database db(copy, SQLite::OPEN_READWRITE);
            db.exec(sql);
        }
        // The descriptor names no archive, so a restore of this stamp concerns the database alone.
        write_descriptor("20240101_000000", copy.filename().string(), nullptr);
        return "20240101_000000";
    }

    // The set "20200101_000000" whose database copy `statements` made, holding the document OLD-1, while
    // the live store holds DOC-1.
    void make_older_set(const std::vector<std::string>& statements)
    {
        // No set has been made yet, so the sets folder may not exist.
        fs::create_directories(backups());
        {
            // The scope closes this connection before the descriptor is written and the live store
            // is filled.
            SQLite::Database db(backups() / "db_backup_20200101_000000.db",
                                SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            for (const std::string& statement : statements)
                db.exec(statement);
            db.exec("INSERT INTO documents (name, control_number, category, date, file_path, created_at) "
                    "VALUES ('Old', 'OLD-1', 'Other', '2020-01-01', 'old.png', '2020-01-01T00:00:00')");
        }
        write_descriptor("20200101_000000", "db_backup_20200101_000000.db", nullptr);
        // DOC-1 is added after the copy, so a working restore must leave OLD-1 and drop DOC-1.
        add_documents({"DOC-1"});
    }

protected:
    // Each test runs in m_dir, so relative paths resolve there: fs::absolute("images") in
    // ARelativeFolder and the cron entry's working folder m_dir.path().
    ScopedWorkingDirectory cwd{m_dir.path()};
};

}  // namespace

TEST_F(BackupTest, FullSetWithDefaultSettingsCopiesDatabaseAndArchivesTheFolder)
{
    add_documents({"DOC-1", "DOC-2"});
    write_text_file(images() / "sub" / "deep.pdf", std::string(5000, 'x'));
    fs::create_directories(images() / "empty");
    const auto old_time = fs::file_time_type::clock::now() - 48h;
    // The database copy must keep this old time, checked below; cleanup therefore judges sets by
    // their stamps, not by their copies' times.
    fs::last_write_time(db_path(), old_time);

    BackupManager manager(backups());
    const ordered_json descriptor = manager.create_full_backup();

    const std::string stamp = descriptor["timestamp"];
    EXPECT_TRUE(QRegularExpression("^\\d{8}_\\d{6}$").match(QString::fromStdString(stamp)).hasMatch());
    const std::string database = descriptor["database"];
    const std::string documents = descriptor["documents"];
    EXPECT_TRUE(QRegularExpression("^db_backup_\\d{8}_\\d{6}\\.db$").match(QString::fromStdString(database)).hasMatch());
    EXPECT_TRUE(
        QRegularExpression("^docs_backup_\\d{8}_\\d{6}\\.zip$").match(QString::fromStdString(documents)).hasMatch());
    // The descriptor file byte for byte: four-space indent, keys in this order, no final newline.
    EXPECT_EQ(read_text_file(backups() / ("backup_info_" + stamp + ".json")),
              "{\n    \"timestamp\": \"" + stamp + "\",\n    \"database\": \"" + database +
                  "\",\n    \"documents\": \"" + documents + "\"\n}");

    EXPECT_EQ(document_count(backups() / database), 2);
    EXPECT_EQ(fs::last_write_time(backups() / database), old_time);
    const auto entries = read_zip(backups() / documents);
    // The empty folder adds no entry; every name starts with the folder's own name "images/".
    EXPECT_EQ(names_in(backups() / documents),
              (std::set<std::string>{"images/DOC-1.png", "images/DOC-2.png", "images/sub/deep.pdf"}));
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry.deflated) << entry.name;
        if (entry.name == "images/sub/deep.pdf") {
            EXPECT_EQ(entry.content, std::string(5000, 'x'));
        }
    }
    // The pattern matches any file name starting with ".".
    EXPECT_EQ(files_named(backups(), "^\\."), std::vector<std::string>{});  // no temporary file left
}

struct PartialSetCase {
    const char* name;
    std::function<void(BackupTest&)> arrange;
    // Whether the descriptor names a database copy as a string, and below whether it names an
    // archive.
    bool database;
    bool documents;
};

class PartialSetTest : public BackupTest, public ::testing::WithParamInterface<PartialSetCase> {};

TEST_P(PartialSetTest, NamesOnlyTheCopiesItCouldMake)
{
    // Runs before the manager exists, so each case shapes the settings and store it will find.
    GetParam().arrange(*this);
    BackupManager manager(backups());
    const ordered_json descriptor = manager.create_full_backup();
    // Whatever part is absent, exactly one descriptor is written, no copy counts as failed and no
    // document as lacking.
    EXPECT_EQ(descriptor["database"].is_string(), GetParam().database) << descriptor.dump();
    EXPECT_EQ(descriptor["documents"].is_string(), GetParam().documents) << descriptor.dump();
    EXPECT_EQ(files_named(backups(), "^db_backup_").size(), GetParam().database ? 1u : 0u);
    EXPECT_EQ(files_named(backups(), "^docs_backup_").size(), GetParam().documents ? 1u : 0u);
    EXPECT_EQ(files_named(backups(), "^backup_info_").size(), 1u);
    EXPECT_FALSE(manager.last_copy_failed());
    EXPECT_EQ(manager.last_missing_documents(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialSetTest,
    ::testing::Values(
        PartialSetCase{"DatabaseStrategy",
                       [](BackupTest& t) {
                           // "DataBase" in mixed case still gives no archive, as does "database"
                           // in the restore test below.
                           t.use_settings([](ordered_json& s) { s["storage_method"] = "DataBase"; });
                           t.add_documents({"DOC-1"});
                       },
                       true, false},
        PartialSetCase{"MissingDocumentFolder",
                       [](BackupTest& t) {
                           // A relative storage_directory lies under the per-user folder; it is
                           // removed after open_store so it surely does not exist when the set is
                           // made.
                           t.use_settings([](ordered_json& s) { s["storage_directory"] = "not-there"; });
                           t.open_store();
                           fs::remove_all(t.appdata() / "not-there");
                       },
                       true, false},
        PartialSetCase{"NoDatabaseYet", [](BackupTest&) {}, false, false},
        PartialSetCase{"EmptyDocumentFolder",
                       [](BackupTest& t) {
                           // An empty but existing folder still yields an archive.
                           t.open_store();
                           fs::create_directories(t.images());
                       },
                       true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Text in place of the database makes the copy fail; the archive is still made, last_copy_failed
// says so, and no db_backup_ or dot file is left behind.
TEST_F(BackupTest, AFailedCopyIsLoggedAndTheSetStillWritten)
{
    add_documents({"DOC-1"});
    write_text_file(db_path(), "not a database at all, just text that is long enough to be read");
    BackupManager manager(backups());
    const ordered_json descriptor = manager.create_full_backup();
    EXPECT_TRUE(descriptor["database"].is_null());
    EXPECT_TRUE(descriptor["documents"].is_string());
    EXPECT_TRUE(manager.last_copy_failed());
    EXPECT_EQ(files_named(backups(), "^(db_backup_|\\.)"), std::vector<std::string>{});
}

// The manager exists before its folder is replaced by a file, so the failure comes at writing
// time; the second check shows the constructor itself throws when its folder cannot be made.
TEST_F(BackupTest, ADescriptorThatCannotBeWrittenReachesTheCaller)
{
    BackupManager manager(backups());
    // A file in place of the folder stops every user, root too.
    fs::remove_all(backups());
    write_text_file(backups(), "a file, not a folder");
    EXPECT_THROW(manager.create_full_backup(), std::exception);
    EXPECT_THROW(BackupManager{backups() / "below"}, std::exception);
}

// A second process inserts rows one by one all the time; every copy must be a sound database holding
// exactly the first k rows, and the writer must never be refused.
TEST_F(BackupTest, CopiesAreConsistentWhileAnotherProcessWrites)
{
    // Makes the store's tables first; the stream table and its index then receive 4000 rows of
    // 2000 random bytes, about 8 MB, so each copy takes long enough to overlap the writer's
    // inserts.
    open_store();
    {
        SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE stream (seq INTEGER PRIMARY KEY, payload BLOB)");
        db.exec("CREATE INDEX stream_payload ON stream(payload)");
        db.exec("BEGIN");
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                "INSERT INTO stream SELECT i, randomblob(2000) FROM n");
        db.exec("COMMIT");
    }
    const fs::path script = m_dir / "writer.sql";
    // .timeout 20000 makes each insert wait up to 20 s for a lock instead of failing; .bail on
    // stops at the first error so the exit code shows any refusal; every insert is its own
    // transaction.
    std::string sql = ".timeout 20000\n.bail on\nPRAGMA synchronous=OFF;\n";
    for (int i = 4001; i <= 24000; ++i)
        sql += "INSERT INTO stream VALUES (" + std::to_string(i) + ", randomblob(1500));\n";
    write_text_file(script, sql);

    QProcess writer;
    writer.setStandardInputFile(QString::fromStdString(script.string()));
    // The sqlite3 shell reads the script from its standard input.
    writer.start("sqlite3", {QString::fromStdString(db_path().string())});
    ASSERT_TRUE(writer.waitForStarted(10000));

    BackupManager manager(backups());
    std::vector<fs::path> copies;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Up to 12 copies, ending early when the writer stops or after 60 s.
    while (copies.size() < 12 && writer.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
        const auto copy = manager.backup_database();
        ASSERT_TRUE(copy);
        const fs::path kept = backups() / ("copy_" + std::to_string(copies.size()) + ".db");
        // Renamed so each copy is kept under a name of its own.
        fs::rename(*copy, kept);
        copies.push_back(kept);
        // A 10 ms wait gives the writer time and refreshes the state the loop condition reads.
        writer.waitForFinished(10);
    }
    ASSERT_TRUE(writer.waitForFinished(120000));
    EXPECT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    // With fewer than three copies the copies barely overlapped the writes.
    ASSERT_GE(copies.size(), 3u) << "the writer finished before the copies could overlap it";

    std::int64_t last = 0;
    for (const auto& copy : copies) {
        SQLite::Database db(copy, SQLite::OPEN_READONLY);
        // The seq values run 1..N with no gap, so MAX(seq) equal to COUNT(*) means the copy holds
        // exactly the first k rows; counts never fall from one copy to the next.
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok") << copy;
        const std::int64_t count = db.execAndGet("SELECT COUNT(*) FROM stream").getInt64();
        EXPECT_EQ(db.execAndGet("SELECT MAX(seq) FROM stream").getInt64(), count) << copy;
        EXPECT_GE(count, last);
        last = count;
    }
}

TEST_F(BackupTest, CleanupDeletesFilesOlderThanTheRetentionWhateverTheirName)
{
    // Retention of 30 days.
    BackupManager manager(backups(), 30);
    for (const auto* name : {"db_backup_old.db", "docs_backup_old.zip", "backup_info_old.json", "notes.txt",
                             "db_backup_new.db", "docs_backup_new.zip", "backup_info_new.json"})
        write_text_file(backups() / name, "x");
    fs::create_directories(backups() / "folder");
    write_text_file(backups() / "folder" / "inner.txt", "x");
    // Judged by time alone: the old descriptor and notes.txt go as well as the old copies.
    for (const auto* name : {"db_backup_old.db", "docs_backup_old.zip", "backup_info_old.json", "notes.txt"})
        set_age(backups() / name, "31 days ago");
    for (const auto* name : {"db_backup_new.db", "docs_backup_new.zip", "backup_info_new.json", "folder/inner.txt"})
        set_age(backups() / name, "1 day ago");
    // The folder's own age does not count: it is kept, as is the new file inside it.
    set_age(backups() / "folder", "90 days ago");

    // The four files aged 31 days; a second run finds nothing more.
    EXPECT_EQ(manager.cleanup_old_backups(), 4);
    EXPECT_EQ(files_below(backups()), (std::vector<std::string>{"backup_info_new.json", "db_backup_new.db",
                                                                "docs_backup_new.zip", "folder/inner.txt"}));
    EXPECT_EQ(manager.cleanup_old_backups(), 0);
}

// Sets by the age in days of their stamp; the copies' own times are those of their sources.
struct AgedSet {
    // Age of the stamp and of the descriptor file.
    int days;
    int copy_days;  // modification time of the two copies
    // Marks the descriptor with "failed": true.
    bool failed = false;
    // Whether all three files of the set should remain.
    bool kept = true;
};
struct LooseFile {
    const char* name;
    int days;
    // Whether the file, named by no set, should remain.
    bool kept;
};
struct CleanupCase {
    const char* name;
    std::vector<AgedSet> sets;
    std::vector<LooseFile> loose;
};

// Lets gtest print the case by name instead of its bytes.
void PrintTo(const CleanupCase& c, std::ostream* os)
{
    *os << c.name;
}

class CleanupTest : public BackupTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupTest, KeepsOrRemovesEachSetWhole)
{
    BackupManager manager(backups(), 30);
    std::vector<std::string> expected;
    int expected_removed = 0;
    for (std::size_t i = 0; i < GetParam().sets.size(); ++i) {
        const AgedSet& set = GetParam().sets[i];
        // The index as seconds keeps two sets of the same day from sharing a stamp.
        const std::string stamp = stamp_days_ago(set.days, static_cast<int>(i));
        const std::string database = "db_backup_" + stamp + ".db";
        const std::string documents = "docs_backup_" + stamp + ".zip";
        write_descriptor(stamp, database, documents);
        if (set.failed) {
            // Re-read and rewritten to add the failed mark to the descriptor just written.
            ordered_json descriptor = ordered_json::parse(read_text_file(backups() / ("backup_info_" + stamp + ".json")));
            descriptor["failed"] = true;
            write_json_file_atomically(backups() / ("backup_info_" + stamp + ".json"), descriptor);
        }
        set_age_in_days(backups() / ("backup_info_" + stamp + ".json"), set.days);
        for (const std::string& copy : {database, documents}) {
            write_text_file(backups() / copy, "copy");
            set_age_in_days(backups() / copy, set.copy_days);
        }
        for (const std::string& file : {"backup_info_" + stamp + ".json", database, documents})
            set.kept ? expected.push_back(file) : void(++expected_removed);
    }
    for (const LooseFile& file : GetParam().loose) {
        write_text_file(backups() / file.name, "loose");
        set_age_in_days(backups() / file.name, file.days);
        file.kept ? expected.push_back(file.name) : void(++expected_removed);
    }
    std::sort(expected.begin(), expected.end());

    // The returned count is the number of files removed, descriptors included.
    EXPECT_EQ(manager.cleanup_old_backups(), expected_removed);
    EXPECT_EQ(files_below(backups()), expected);
}

// Under a 30-day retention: sets 1 and 2 days old stay whatever their copies' age; a 31-day set
// goes whole; of sets 90 and 60 days old the 60-day one stays as the newest; a failed set is no
// newest set, so the 40-day one stays, the failed 35-day one goes and the failed 1-day one stays
// by age; files no set names go by their own time.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanupTest,
    ::testing::Values(
        // A database nobody wrote for weeks: last night's set must keep its copy.
        CleanupCase{"CopiesOfOldFilesStayWithTheirNewSet", {{1, 40}, {2, 90}}, {}},
        CleanupCase{"OldSetsGoWithAllTheirFiles", {{31, 0, false, false}, {1, 1}}, {}},
        CleanupCase{"TheNewestSetStaysHoweverOld", {{90, 90, false, false}, {60, 60}}, {}},
        CleanupCase{"AFailedSetIsNoNewestSet", {{40, 40}, {35, 35, true, false}, {1, 1, true}}, {}},
        CleanupCase{"FilesNoSetNamesGoByTheirOwnTime",
                    {{1, 1}},
                    {{"db_backup_orphan.db", 40, false},
                     {"notes.txt", 31, false},
                     {"docs_backup_recent.zip", 2, true},
                     {"backup_info_broken.json", 40, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackupTest, ListsSetsNewestFirstWithDatesAndPresence)
{
    BackupManager manager(backups());
    // A sets folder that does not exist lists nothing.
    EXPECT_TRUE(manager.list_available_backups().empty());

    // Three good descriptors; the second names a database copy that was never written, and the
    // third names nothing.
    write_descriptor("20240102_080000", "db_backup_20240102_080000.db", nullptr);
    write_descriptor("20240310_120000", "db_backup_gone.db", "docs_backup_20240310_120000.zip");
    write_descriptor("20240201_235959", nullptr, nullptr);
    write_text_file(backups() / "db_backup_20240102_080000.db", "db");
    write_text_file(backups() / "docs_backup_20240310_120000.zip", "zip");
    // Broken JSON, a JSON array and a name without the backup_info_ prefix are no sets.
    write_text_file(backups() / "backup_info_broken.json", "{ not json");
    write_text_file(backups() / "backup_info_list.json", "[1, 2]");
    write_text_file(backups() / "other.json", "{}");

    const auto sets = manager.list_available_backups();
    // Newest first by stamp; database_exists and documents_exist say whether each named file is
    // there, false for a null name.
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0]["timestamp"], "20240310_120000");
    EXPECT_EQ(sets[1]["timestamp"], "20240201_235959");
    EXPECT_EQ(sets[2]["timestamp"], "20240102_080000");
    EXPECT_EQ(sets[0]["database_exists"], false);
    EXPECT_EQ(sets[0]["documents_exist"], true);
    EXPECT_EQ(sets[1]["database_exists"], false);
    EXPECT_EQ(sets[2]["database_exists"], true);
    EXPECT_EQ(sets[2]["documents_exist"], false);
    const QString date = QString::fromStdString(sets[0]["backup_date"].get<std::string>());
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$").match(date).hasMatch()) << date.toStdString();
    // The timestamp key comes first in each listed set.
    EXPECT_EQ(sets[0].begin().key(), "timestamp");

    write_text_file(backups() / "backup_info_nostamp.json", "{\"database\": null}");
    // One descriptor without a timestamp leaves the whole listing empty.
    EXPECT_TRUE(manager.list_available_backups().empty());
}

// ---- Restore

struct RestoreCase {
    const char* name;
    std::function<std::string(BackupTest&, BackupManager&)> arrange;  // the time stamp to restore
    // The whole message restore_backup must return.
    std::string expected;
};

// The arrangement of the set "20240101_000000" whose database copy `sql` has changed.
std::function<std::string(BackupTest&, BackupManager&)> copy_changed_by(std::string sql)
{
    // The text is moved into the lambda so each case owns its own copy.
    return [sql = std::move(sql)](BackupTest& t, BackupManager& m) { return t.set_with_changed_copy(m, sql); };
}

std::string refused(const std::string& reason)
{
    // The message for a copy refused for `reason`, under the fixed stamp of set_with_changed_copy.
    return "Error restoring backup: the database copy db_backup_20240101_000000.db was refused: " + reason +
           "; nothing was restored";
}

// The documents table of the store's first statement, and with the columns its migrations add.
const std::string kNineColumns =
    "id INTEGER PRIMARY KEY, name TEXT NOT NULL, control_number TEXT UNIQUE NOT NULL, category TEXT NOT NULL, "
    "date TEXT NOT NULL, file_path TEXT NOT NULL, summary TEXT, document_type TEXT DEFAULT 'image', "
    "created_at TEXT NOT NULL";
// The nine columns plus tags, total_amount and vendor.
const std::string kDocumentColumns = kNineColumns + ", tags TEXT, total_amount TEXT, vendor TEXT";

// The copy's documents table made anew in the store's words, but for `from` written as `to`.
std::string documents_made_with(const std::string& from, const std::string& to)
{
    // Replaces the first occurrence of `from`; a `from` not in the text gives npos, and replace
    // throws std::out_of_range.
    std::string columns = kDocumentColumns;
    columns.replace(columns.find(from), from.size(), to);
    return "DROP TABLE documents; CREATE TABLE documents (" + columns + ")";
}

void PrintTo(const RestoreCase& c, std::ostream* os)
{
    *os << c.name;
}

class RestoreResult : public BackupTest, public ::testing::WithParamInterface<RestoreCase> {};

// Each failure text of the restore, and a database that stays untouched when nothing was to change.
TEST_P(RestoreResult, GivesItsTextAndChangesNothingElse)
{
    // The live store holds DOC-1, whose file must still be alone in the document folder
    // afterwards.
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const std::string stamp = GetParam().arrange(*this, manager);
    // The live database's bytes, which must be the same after the refused restore, with no .bak
    // safety copy left.
    const auto before = read_text_file(db_path());
    const ResultPair result = manager.restore_backup(stamp);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, GetParam().expected);
    EXPECT_EQ(read_text_file(db_path()), before);
    EXPECT_EQ(files_named(appdata() / "database", "\\.bak$"), std::vector<std::string>{});
    EXPECT_EQ(files_below(images()), std::vector<std::string>{"DOC-1.png"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreResult,
    ::testing::Values(
        RestoreCase{"NoDescriptor", [](BackupTest&, BackupManager&) { return std::string("20240101_000000"); },
                    "Backup information file not found"},
        RestoreCase{"StampOfAnotherForm",
                    [](BackupTest& t, BackupManager& m) {
                        // A real set lies outside the backups folder; a stamp walking there must not reach it.
                        const ordered_json set = m.create_full_backup();
                        // The stamp makes backup_info_x/../../elsewhere/set.json:
                        // backups/backup_info_x/.. is backups, the next .. is m_dir, so the path
                        // would reach the copied descriptor in m_dir/elsewhere; the expected text
                        // shows it is not found.
                        fs::create_directories(t.backups() / "backup_info_x");
                        fs::create_directories(t.backups().parent_path() / "elsewhere");
                        fs::copy_file(t.backups() / ("backup_info_" + set["timestamp"].get<std::string>() + ".json"),
                                      t.backups().parent_path() / "elsewhere" / "set.json");
                        return std::string("x/../../elsewhere/set");
                    },
                    "Backup information file not found"},
        RestoreCase{"FieldNamingAnotherFolder",
                    [](BackupTest& t, BackupManager& m) {
                        // The named copy exists, but outside the backups folder: it must not be taken.
                        const ordered_json set = m.create_full_backup();
                        // From the sets folder, "../outside/db.db" resolves to
                        // m_dir/outside/db.db, where the copy really is.
                        fs::create_directories(t.backups().parent_path() / "outside");
                        fs::rename(t.backups() / set["database"].get<std::string>(),
                                   t.backups().parent_path() / "outside" / "db.db");
                        t.write_descriptor("20240101_000000", "../outside/db.db", nullptr);
                        return std::string("20240101_000000");
                    },
                    "Database backup file not found"},
        RestoreCase{"DatabaseCopyMissing",
                    [](BackupTest& t, BackupManager&) {
                        // A name no file has.
                        t.write_descriptor("20240101_000000", "db_backup_missing.db", nullptr);
                        return std::string("20240101_000000");
                    },
                    "Database backup file not found"},
        RestoreCase{"NothingNamed",
                    [](BackupTest& t, BackupManager&) {
                        // Both copies null: nothing to restore.
                        t.write_descriptor("20240101_000000", nullptr, nullptr);
                        return std::string("20240101_000000");
                    },
                    "No backup files were restored"},
        RestoreCase{"DescriptorNotAnObject",
                    [](BackupTest& t, BackupManager&) {
                        // Valid JSON, but an array.
                        write_text_file(t.backups() / "backup_info_20240101_000000.json", "[]");
                        return std::string("20240101_000000");
                    },
                    "Error restoring backup: backup_info_20240101_000000.json does not hold a JSON object"},
        RestoreCase{"IncompleteSet",
                    [](BackupTest& t, BackupManager& m) {
                        // A real set with its copies present, under the fixed stamp; only the
                        // failed mark stands in the way.
                        ordered_json marked = m.create_full_backup();
                        marked["timestamp"] = "20240101_000000";
                        marked["failed"] = true;
                        write_json_file_atomically(t.backups() / "backup_info_20240101_000000.json", marked);
                        return std::string("20240101_000000");
                    },
                    "This backup set is incomplete (a copy failed when it was made) and is not restored"},
        // A copy from elsewhere could bring code that runs at every later write of the store.
        RestoreCase{"CopyWithATriggerOfItsOwn",
                    copy_changed_by("CREATE TRIGGER drop_uploads AFTER INSERT ON documents "
                                    "BEGIN DELETE FROM documents WHERE id = NEW.id; END"),
                    refused("it holds a trigger the store does not make (drop_uploads)")},
        RestoreCase{"CopyWithAViewOfItsOwn",
                    copy_changed_by("CREATE VIEW listing AS SELECT name FROM documents"),
                    refused("it holds a view the store does not make (listing)")},
        RestoreCase{"CopyWithAnotherTable",
                    copy_changed_by("CREATE TABLE notes (text TEXT)"),
                    refused("it holds a table the store does not make (notes)")},
        RestoreCase{"CopyWithAColumnOfItsOwn",
                    copy_changed_by("ALTER TABLE documents ADD COLUMN shown TEXT GENERATED ALWAYS AS (name) VIRTUAL"),
                    refused("its table documents has a column the store does not make (shown)")},
        // Restored, an index or a constraint of its own would refuse every new document.
        RestoreCase{"CopyWithAnIndexOfItsOwn", copy_changed_by("CREATE UNIQUE INDEX u ON documents((1))"),
                    refused("it holds an index the store does not make (u)")},
        RestoreCase{"CopyWithAStoreIndexMadeOtherwise",
                    copy_changed_by("DROP INDEX idx_documents_created_at; "
                                    "CREATE UNIQUE INDEX idx_documents_created_at ON documents((1))"),
                    refused("its index idx_documents_created_at is not the store's own")},
        RestoreCase{"CopyWhoseTableChecksEveryRow",
                    copy_changed_by(documents_made_with("vendor TEXT", "vendor TEXT, CHECK(0)")),
                    refused("its table documents is not the store's own")},
        RestoreCase{"CopyWithAColumnOfAnotherType",
                    copy_changed_by(documents_made_with("control_number TEXT", "control_number INTEGER")),
                    refused("its table documents is not the store's own")},
        RestoreCase{"CopyWithAStoreTriggerDoingOtherwise",
                    copy_changed_by("DROP TRIGGER documents_text_insert; CREATE TRIGGER documents_text_insert "
                                    "AFTER INSERT ON documents BEGIN SELECT RAISE(ABORT, 'refused'); END"),
                    refused("its trigger documents_text_insert is not the store's own")},
        RestoreCase{"CopyWhoseSearchIndexLostItsData", copy_changed_by("DROP TABLE documents_text_data"),
                    refused("its virtual table documents_text lacks its table documents_text_data")},
        RestoreCase{"CopyWithoutAColumnTheStoreDoesNotAdd",
                    copy_changed_by("DROP TABLE categories; CREATE TABLE categories (id INTEGER PRIMARY KEY, "
                                    "name TEXT UNIQUE NOT NULL, created_at TEXT NOT NULL)"),
                    refused("the store cannot open it: table categories has no column named description")},
        RestoreCase{"CopyWithoutAColumnTheStoreNeedsLater",
                    copy_changed_by("CREATE TABLE document_blobs (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                                    "data BLOB NOT NULL)"),
                    refused("its table document_blobs lacks the column created_at, which the store does not add")},
        RestoreCase{"CopyWithoutDocuments",
                    copy_changed_by("DROP TABLE documents"),
                    refused("it holds no documents table")},
        RestoreCase{"CopyThatIsNoDatabase",
                    [](BackupTest& t, BackupManager& m) {
                        // A real copy first, so the descriptor and name are right, then
                        // overwritten with text of another kind that SQLite refuses to open.
                        const std::string stamp = t.set_with_changed_copy(m, "");
                        write_text_file(t.backups() / "db_backup_20240101_000000.db",
                                        std::string(8192, 'x') + " a file of another kind");
                        return stamp;
                    },
                    refused("file is not a database")}),
    [](const auto& info) { return std::string(info.param.name); });

// 2000 rows of 500-character names spread the copy over many pages, so the overwrite at offset 40
// * 4096 = 163840, 12288 bytes long, hits the middle of the data and leaves the header readable.
TEST_F(BackupTest, RestoreRefusesADamagedDatabaseCopy)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const std::string stamp = set_with_changed_copy(
        manager, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                 "INSERT INTO documents (name, control_number, category, date, file_path, created_at) "
                 "SELECT printf('%0500d', i), 'N-' || i, 'Other', '2024-01-01', 'x', 'now' FROM n");
    // Some pages in the middle overwritten, as a failing disk leaves them.
    {
        std::fstream copy(backups() / "db_backup_20240101_000000.db", std::ios::in | std::ios::out | std::ios::binary);
        copy.seekp(40 * 4096);
        copy << std::string(3 * 4096, '\x5a');
    }
    // DOC-2 comes after the set, so a count of 2 afterwards shows the live database was left
    // alone.
    add_documents({"DOC-2"});

    const ResultPair result = manager.restore_backup(stamp);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.starts_with(
        "Error restoring backup: the database copy db_backup_20240101_000000.db was refused: "))
        << result.message;
    EXPECT_TRUE(result.message.ends_with("; nothing was restored")) << result.message;
    EXPECT_EQ(document_count(db_path()), 2);
    EXPECT_EQ(files_named(appdata() / "database", "\\.bak$"), std::vector<std::string>{});
}

// A database made before the later columns were added is the store's own: it is restored and migrated.
TEST_F(BackupTest, RestoreTakesACopyOfAnOlderSchema)
{
    // Only the seven-column documents table, with no categories table.
    BackupManager manager(backups());
    make_older_set({"CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, control_number TEXT UNIQUE "
                    "NOT NULL, category TEXT NOT NULL, date TEXT NOT NULL, file_path TEXT NOT NULL, created_at TEXT "
                    "NOT NULL)"});

    const ResultPair result = manager.restore_backup("20200101_000000");
    ASSERT_TRUE(result.ok) << result.message;
    const auto restored = open_store()->get_document_by_control_number("OLD-1");
    ASSERT_TRUE(restored);
    // The row is back, and the vendor column the migration added is null for it.
    EXPECT_FALSE(restored->vendor);
}

// Files as earlier versions of the store left them, made by their own statements.
const std::string kSevenColumns =
    "CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, control_number TEXT UNIQUE NOT NULL, "
    "category TEXT NOT NULL, date TEXT NOT NULL, file_path TEXT NOT NULL, created_at TEXT NOT NULL)";
// The first statement's nine columns, guarded by IF NOT EXISTS.
const std::string kFirstStatement = "CREATE TABLE IF NOT EXISTS documents (" + kNineColumns + ")";
const std::string kCategories =
    "CREATE TABLE IF NOT EXISTS categories (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, description TEXT, "
    "created_at TEXT NOT NULL)";
const std::vector<std::string> kLaterColumns = {"ALTER TABLE documents ADD COLUMN tags TEXT",
                                                "ALTER TABLE documents ADD COLUMN total_amount TEXT",
                                                "ALTER TABLE documents ADD COLUMN vendor TEXT"};

// Joins the lists in order.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> lists)
{
    std::vector<std::string> all;
    for (const auto& list : lists)
        all.insert(all.end(), list.begin(), list.end());
    return all;
}

struct OlderSchemaCase {
    const char* name;
    std::vector<std::string> statements;
};

void PrintTo(const OlderSchemaCase& c, std::ostream* os)
{
    *os << c.name;
}

class OlderSet : public BackupTest, public ::testing::WithParamInterface<OlderSchemaCase> {};

// The store migrates such a file when it opens it: the restore must take it, and new documents go in.
TEST_P(OlderSet, IsRestoredAndTakesNewDocuments)
{
    BackupManager manager(backups());
    make_older_set(GetParam().statements);

    const ResultPair result = manager.restore_backup("20200101_000000");
    ASSERT_TRUE(result.ok) << result.message;
    auto store = open_store();
    EXPECT_TRUE(store->get_document_by_control_number("OLD-1"));
    EXPECT_FALSE(store->get_document_by_control_number("DOC-1"));
    EXPECT_TRUE(store->add_document("Newer", "NEW-1", "Other", "2024-01-01", source_file("NEW-1.png").string(),
                                    {.tags = "t", .total_amount = "1.00", .vendor = "V"}));
    EXPECT_EQ(store->get_paginated_documents({.search_term = "Newer"})["pagination"]["totalItems"], 1);
}

// Each case is the schema as one step of the store's history left it, from seven columns to the
// search index with its blob and mail tables.
INSTANTIATE_TEST_SUITE_P(
    Cases, OlderSet,
    ::testing::Values(
        OlderSchemaCase{"BeforeTypeAndSummary", {kSevenColumns, kCategories}},
        OlderSchemaCase{"BeforeTypeAndSummaryMigrated",
                        joined({{kSevenColumns, kCategories,
                                 "ALTER TABLE documents ADD COLUMN document_type TEXT DEFAULT 'image'",
                                 "ALTER TABLE documents ADD COLUMN summary TEXT"},
                                kLaterColumns})},
        OlderSchemaCase{"FirstStatementOnly", {kFirstStatement, kCategories}},
        OlderSchemaCase{"BeforeAmountAndVendor", {kFirstStatement, kCategories, kLaterColumns[0]}},
        OlderSchemaCase{"FirstStatementOverSeveralLines",
                        {"CREATE TABLE IF NOT EXISTS documents (\n    id INTEGER PRIMARY KEY,\n"
                         "    name TEXT NOT NULL,\n    control_number TEXT UNIQUE NOT NULL,\n"
                         "    category TEXT NOT NULL,\n    date TEXT NOT NULL,\n    file_path TEXT NOT NULL,\n"
                         "    summary TEXT,\n    document_type TEXT DEFAULT 'image',\n    created_at TEXT NOT NULL\n)",
                         kCategories, kLaterColumns[0]}},
        OlderSchemaCase{"BeforeTheIndexes", joined({{kFirstStatement, kCategories}, kLaterColumns})},
        OlderSchemaCase{
            "BeforeTheSearchIndexWithBlobs",
            joined({{kFirstStatement, kCategories},
                    kLaterColumns,
                    {"CREATE TABLE IF NOT EXISTS document_blobs (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                     "data BLOB NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
                     "CREATE INDEX IF NOT EXISTS idx_documents_created_at ON documents (created_at)",
                     "CREATE INDEX IF NOT EXISTS idx_documents_category_created_at ON documents (category, created_at)",
                     "CREATE INDEX IF NOT EXISTS idx_documents_date_created_at ON documents (date, created_at)",
                     "CREATE TABLE IF NOT EXISTS mail_imports (id INTEGER PRIMARY KEY, mailbox TEXT NOT NULL, "
                     "uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL, attachment INTEGER NOT NULL, "
                     "message_id TEXT NOT NULL, file_name TEXT NOT NULL, size INTEGER NOT NULL, "
                     "number INTEGER NOT NULL, control_number TEXT NOT NULL, imported_at TEXT NOT NULL, "
                     "UNIQUE (mailbox, uidvalidity, uid, attachment))",
                     "CREATE INDEX IF NOT EXISTS idx_mail_imports_message_id ON mail_imports (message_id, attachment) "
                     "WHERE message_id <> ''"}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackupTest, RestoreOfAFullSetOverExistingDataKeepsSafetyCopies)
{
    add_documents({"DOC-1", "DOC-2"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();

    // Changes after the backup: one document more, one file gone, one file changed.
    auto live = open_store();  // held open across the restore, as the window's tabs hold theirs
    // Through the open connection: the restore must then reach this same connection's file.
    ASSERT_TRUE(live->add_document("Later", "DOC-3", "Other", "2024-02-02", source_file("DOC-3.png", "3").string()));
    fs::remove(images() / "DOC-1.png");
    write_text_file(images() / "DOC-2.png", "changed");

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    ASSERT_TRUE(result.ok) << result.message;
    // Safety copies: documents.db.<stamp>.bak in the database folder, images.<stamp>.zip in the
    // per-user folder.
    const auto bak = files_named(appdata() / "database", "^documents\\.db\\.\\d{8}_\\d{6}\\.bak$");
    const auto safety = files_named(appdata(), "^images\\.\\d{8}_\\d{6}\\.zip$");
    ASSERT_EQ(bak.size(), 1u);
    ASSERT_EQ(safety.size(), 1u);
    EXPECT_EQ(result.message, "Current database backed up as " + bak[0] +
                                  "\nDatabase restored successfully\nCurrent documents backed up as " + safety[0] +
                                  "\nDocuments restored successfully");

    // The open connection sees the restored database: the file was written through, not swapped.
    EXPECT_FALSE(live->get_document_by_control_number("DOC-3"));
    EXPECT_TRUE(live->get_document_by_control_number("DOC-1"));
    // The .bak holds the database just before the restore, with DOC-3: 3 documents.
    EXPECT_EQ(document_count(appdata() / "database" / bak[0]), 3);
    // DOC-3.png is gone, since the folder is emptied before unpacking; DOC-1 is back and DOC-2 has
    // its old content.
    EXPECT_EQ(files_below(images()), (std::vector<std::string>{"DOC-1.png", "DOC-2.png"}));
    EXPECT_EQ(read_text_file(images() / "DOC-2.png"), "png of DOC-2");
    // The safety archive holds the folder as the restore found it: the changed DOC-2 and DOC-3,
    // but not the DOC-1 removed earlier.
    EXPECT_EQ(names_in(appdata() / safety[0]), (std::set<std::string>{"images/DOC-2.png", "images/DOC-3.png"}));
}

TEST_F(BackupTest, SetsOfADatabaseInWriteAheadLogModeArePlainFilesAndRestoreIntoIt)
{
    add_documents({"DOC-1"});
    auto live = open_store();
    ASSERT_TRUE(live->use_write_ahead_log());  // as the web server leaves the file
    ASSERT_TRUE(live->add_document("Later", "DOC-2", "Other", "2024-02-02", source_file("DOC-2.png", "2").string()));
    BackupManager manager(backups());
    // A set made while the live file is in write-ahead logging mode.
    const ordered_json set = manager.create_full_backup();
    const fs::path copy = backups() / set["database"].get<std::string>();
    // Byte 18 of the header: 1 for a rollback journal, 2 for write-ahead logging.
    EXPECT_EQ(read_text_file(copy).at(18), 1);
    // The copy is a single file holding both documents, with no log of its own needed.
    EXPECT_EQ(document_count(copy), 2);

    // A set from a file of another page size, without DOC-2.
    const fs::path older = backups() / "older.db";
    // A copy of another page size, 1024 after VACUUM, without DOC-2, restored into the file the
    // live connection still has open.
    fs::copy_file(copy, older);
    {
        SQLite::Database db(older, SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM documents WHERE control_number = 'DOC-2'");
        db.exec("PRAGMA page_size = 1024");
        db.exec("VACUUM");
        ASSERT_EQ(db.execAndGet("PRAGMA page_size").getInt(), 1024);
    }
    write_descriptor("20240101_000000", "older.db", nullptr);
    const ResultPair result = manager.restore_backup("20240101_000000");
    ASSERT_TRUE(result.ok) << result.message;
    // The open connection then sees DOC-1 and not DOC-2.
    EXPECT_TRUE(live->get_document_by_control_number("DOC-1"));
    EXPECT_FALSE(live->get_document_by_control_number("DOC-2"));
}

TEST_F(BackupTest, RestoreOverADamagedDatabaseFileReplacesItAndItsWriteAheadLog)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    // The damaged file's write-ahead log, as a crash of the web server leaves it: it holds DOC-2.
    const fs::path log = db_path().string() + "-wal";
    const fs::path kept_log = backups() / "kept.db-wal";
    {
        auto live = open_store();
        ASSERT_TRUE(live->use_write_ahead_log());
        ASSERT_TRUE(live->add_document("Later", "DOC-2", "Other", "2024-02-02", source_file("DOC-2.png", "2").string()));
        // Copied while the connection is open, because closing SQLite's last connection normally
        // checkpoints the log and deletes it.
        fs::copy_file(log, kept_log);
    }
    const std::string damage = "SQLite format 3? no: this header was overwritten by something else";
    // The header is overwritten after the connection is gone, and the kept log put back beside it.
    write_text_file(db_path(), damage);
    fs::copy_file(kept_log, log);

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(document_count(db_path()), 1);
    // The live file carries no log after the restore.
    EXPECT_FALSE(fs::exists(log));
    const auto bak = files_named(appdata() / "database", "\\.bak$");
    ASSERT_EQ(bak.size(), 1u);
    const fs::path saved = appdata() / "database" / bak[0];
    // The damaged file is kept whole as the safety copy, and the log moved beside it.
    EXPECT_EQ(read_text_file(saved), damage);
    EXPECT_TRUE(read_text_file(saved.string() + "-wal") == read_text_file(kept_log)) << "the log stays with the saved copy";
}

TEST_F(BackupTest, RestoreWithoutTheArchiveRestoresTheDatabaseAndSaysSo)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    add_documents({"DOC-2"});
    // The archive the descriptor names no longer exists.
    fs::remove(backups() / set["documents"].get<std::string>());

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Documents backup file not found");
    // The database is still restored, with its safety copy, yet the result is not ok; the document
    // folder is left as it was, DOC-2.png included.
    EXPECT_EQ(document_count(db_path()), 1);
    EXPECT_EQ(files_named(appdata() / "database", "\\.bak$").size(), 1u);
    EXPECT_EQ(files_below(images()), (std::vector<std::string>{"DOC-1.png", "DOC-2.png"}));
}

TEST_F(BackupTest, RestoreUnderTheDatabaseStrategyIgnoresTheArchive)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    write_text_file(images() / "later.png", "later");
    // The strategy changes after the set was made, so the restore skips the archive the set still
    // names.
    use_settings([](ordered_json& s) { s["storage_method"] = "database"; });

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    ASSERT_TRUE(result.ok) << result.message;
    // Two lines: the safety copy line and "Database restored successfully".
    EXPECT_EQ(QString::fromStdString(result.message).count('\n'), 1);
    EXPECT_TRUE(result.message.ends_with("\nDatabase restored successfully"));
    // later.png shows the folder was not emptied.
    EXPECT_EQ(files_below(images()), (std::vector<std::string>{"DOC-1.png", "later.png"}));
}

// Entry names that climb out, absolute and drive names, links and folders: only plain files under the
// document folder's own name are written, and all of them inside it.
TEST_F(BackupTest, RestoreOfACraftedArchiveWritesNothingOutsideTheFolder)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    // The archive is named only in the descriptor below; no database copy is part of the set.
    write_crafted_archive(backups() / "docs_backup_evil.zip",
                          {{"../evil_parent.txt", "x"},
                           {(m_dir / "evil_absolute.txt").string(), "x"},
                           {"images/../../evil_climb.txt", "climb"},
                           {"C:\\images\\drive.txt", "drive"},
                           {"images/./ok.txt", "ok"},
                           {"images/link", m_dir.path().string(), S_IFLNK | 0777},
                           {"images/link/evil_through_link.txt", "through"},
                           {"images/folder/", "", S_IFDIR | 0755},
                           {"images/folder/inner.txt", "inner"}});
    write_descriptor("20240101_000000", nullptr, "docs_backup_evil.zip");

    const ResultPair result = manager.restore_backup("20240101_000000");
    EXPECT_TRUE(result.ok) << result.message;
    // Climbing, absolute and drive names are dropped or brought inside:
    // "images/../../evil_climb.txt" lands as evil_climb.txt, the drive name as drive.txt, and
    // "images/./ok.txt" as ok.txt.
    EXPECT_EQ(files_below(images()), (std::vector<std::string>{"drive.txt", "evil_climb.txt", "folder/inner.txt",
                                                                "link/evil_through_link.txt", "ok.txt"}));
    // The link entry became no link: images/link is a folder holding a plain
    // evil_through_link.txt.
    EXPECT_FALSE(fs::is_symlink(images() / "link"));
    EXPECT_FALSE(fs::exists(appdata() / "evil_parent.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "evil_absolute.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "evil_through_link.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "evil_climb.txt"));
}

TEST_F(BackupTest, RestoreStopsBeforeEmptyingWhenNoEntryIsUnderTheFoldersName)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    // The single entry lies under "scans/", not "images/".
    write_crafted_archive(backups() / "docs_backup_renamed.zip", {{"scans/DOC-9.png", "9"}});
    write_descriptor("20240101_000000", nullptr, "docs_backup_renamed.zip");

    const ResultPair result = manager.restore_backup("20240101_000000");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.starts_with("Error restoring backup: ")) << result.message;
    // Refused before the folder was emptied: DOC-1.png remains and no safety archive was made.
    EXPECT_EQ(files_below(images()), std::vector<std::string>{"DOC-1.png"});
    EXPECT_EQ(files_named(appdata(), "\\.zip$"), std::vector<std::string>{});
}

// Restores within one second must not replace each other's safety copies: each keeps a name of its own.
TEST_F(BackupTest, SafetyCopiesNeverReplaceEarlierOnes)
{
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    // Safety copies named for this second and the next few are there already.
    std::vector<fs::path> earlier;
    const QDateTime now = QDateTime::currentDateTime();
    // Copies for one second before and five after now: 7 seconds, 14 files.
    for (int second = -1; second <= 5; ++second) {
        const std::string stamp = now.addSecs(second).toString("yyyyMMdd_HHmmss").toStdString();
        earlier.push_back(appdata() / "database" / ("documents.db." + stamp + ".bak"));
        earlier.push_back(appdata() / ("images." + stamp + ".zip"));
    }
    for (const fs::path& file : earlier)
        write_text_file(file, "earlier " + file.filename().string());

    add_documents({"DOC-2"});
    // Two restores: the first saves a database of 2 documents and a folder of 2 files; after DOC-3
    // and DOC-4 the second saves 3 and 3.
    ASSERT_TRUE(manager.restore_backup(set["timestamp"]).ok);
    add_documents({"DOC-3", "DOC-4"});
    ASSERT_TRUE(manager.restore_backup(set["timestamp"]).ok);

    for (const fs::path& file : earlier)
        EXPECT_EQ(read_text_file(file), "earlier " + file.filename().string());
    // Only files not starting with "earlier " are the restores' own.
    std::multiset<std::int64_t> counts;
    for (const std::string& bak : files_named(appdata() / "database", "\\.bak$"))
        if (read_text_file(appdata() / "database" / bak).rfind("earlier ", 0) != 0)
            counts.insert(document_count(appdata() / "database" / bak));
    EXPECT_EQ(counts, (std::multiset<std::int64_t>{2, 3}));
    std::multiset<std::size_t> archived;
    for (const std::string& zip : files_named(appdata(), "^images\\..*\\.zip$"))
        if (read_text_file(appdata() / zip).rfind("earlier ", 0) != 0)
            archived.insert(names_in(appdata() / zip).size());
    EXPECT_EQ(archived, (std::multiset<std::size_t>{2, 3}));
}

struct BombCase {
    const char* name;
    // 2u << 30 states the real 2 GiB; 1000 is a lie.
    std::uint32_t stated;  // the size the archive's headers give
    const char* reported;
    // 2 means the database was not restored: refused before anything was written.
    std::int64_t documents_after;  // 1: the database was restored before the stop
};

void PrintTo(const BombCase& c, std::ostream* os)
{
    *os << c.name;
}

class ArchiveBomb : public BackupTest, public ::testing::WithParamInterface<BombCase> {};

// A 2 MB archive that unpacks to 2 GiB, on a document folder's file system with 128 MiB.
TEST_P(ArchiveBomb, IsStoppedBeforeItFillsTheDisk)
{
    fs::create_directories(appdata());
    // A file system of 128 MiB on the per-user folder; it cannot hold the 2 GiB the archive
    // unpacks to.
    const SmallDisk small(appdata(), 128u << 20);
    if (!small.mounted())
        GTEST_SKIP() << "a small disk needs root";
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    add_documents({"DOC-2"});
    const fs::path archive = backups() / set["documents"].get<std::string>();
    // Replaces the set's archive under its own name, so the descriptor names the bomb; 2ull << 30
    // is 128 runs of 16 MiB.
    write_zero_bomb(archive, "images/bomb.bin", 2ull << 30, GetParam().stated);
    ASSERT_LT(fs::file_size(archive), 3u << 20);

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find(GetParam().reported), std::string::npos) << result.message;
    EXPECT_EQ(document_count(db_path()), GetParam().documents_after);
    EXPECT_FALSE(fs::exists(images() / "bomb.bin"));
    // Over 60 MiB of the 128 MiB are still free: the restore stopped well before filling the disk.
    EXPECT_GT(free_bytes(appdata()), 60u << 20) << "the restore filled the disk";
}

// A true size is refused from the headers before the database is touched (2 documents); a false
// one is stopped while unpacking, after the database was restored (1 document).
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveBomb,
    ::testing::Values(BombCase{"StatingItsSize", 2u << 30, "unpack to 2048 MiB, more than the ", 2},
                      BombCase{"StatingAFalseSize", 1000, "; unpacking was stopped", 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::function<fs::path(BackupTest&)> folder;
    const char* reason;
};

class RestoreRefusal : public BackupTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    void TearDown() override { qputenv("HOME", m_home); }
    // HOME as the test started; TearDown puts it back, since the HomeFolder case changes it.
    QByteArray m_home = qgetenv("HOME");
};

// Emptying such a folder would delete the database just restored, the sets, or a whole home.
TEST_P(RestoreRefusal, LeavesEverythingAsItWas)
{
    // The folder comes first, so the settings name it before any document is stored there.
    const fs::path folder = GetParam().folder(*this);
    use_settings([&](ordered_json& s) { s["storage_directory"] = folder.string(); });
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    ASSERT_TRUE(set["documents"].is_string());
    add_documents({"DOC-2"});
    // The folder's files before the restore must be its files after, with the database at 2
    // documents and no .bak.
    const auto before = files_below(folder);

    const ResultPair result = manager.restore_backup(set["timestamp"]);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Error restoring backup: the document folder " + folder.string() + " " +
                                  GetParam().reason + "; it will not be emptied");
    EXPECT_EQ(document_count(db_path()), 2);
    EXPECT_EQ(files_named(appdata() / "database", "\\.bak$"), std::vector<std::string>{});
    EXPECT_EQ(files_below(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreRefusal,
    ::testing::Values(RefusalCase{"DataFolder", [](BackupTest& t) { return t.appdata(); }, "is the data folder"},
                      RefusalCase{"HomeFolder",
                                  [](BackupTest& t) {
                                      // HOME points to a folder of its own, made the document
                                      // folder below.
                                      const fs::path home = t.appdata().parent_path() / "home";
                                      fs::create_directories(home);
                                      qputenv("HOME", QByteArray::fromStdString(home.string()));
                                      return home;
                                  },
                                  "is the home folder"},
                      RefusalCase{"HoldsTheDatabase", [](BackupTest& t) { return t.appdata() / "database"; },
                                  "holds the database file"},
                      RefusalCase{"HoldsTheSets", [](BackupTest& t) { return t.backups(); },
                                  "holds the backups folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Documents of earlier storage folders

// A store that stored DOC-1 and DOC-2 into "first", then, after File > Settings named "second", DOC-3
// there: the folders under the per-user folder.
class FolderChangeTest : public BackupTest {
protected:
    void SetUp() override
    {
        BackupTest::SetUp();
        // DOC-1 and DOC-2 are stored into "first"; then "second" is named, which no document has
        // used yet.
        use_settings([](ordered_json& s) { s["storage_directory"] = "first"; });
        add_documents({"DOC-1", "DOC-2"});
        use_settings([](ordered_json& s) { s["storage_directory"] = "second"; });
    }

public:
    fs::path first() const { return appdata() / "first"; }
    fs::path second() const { return appdata() / "second"; }
};

TEST_F(FolderChangeTest, SetsHoldTheFilesOfEveryFolderAndRestorePutsThemBack)
{
    BackupManager manager(backups());
    // The descriptor's folders list: entries under storage_folders/1/ belong to the canonical
    // "first" folder.
    const ordered_json first_folder = {
        {{"entries", "storage_folders/1/"}, {"folder", canonical_folder(first()).string()}}};
    // Nothing stored in the new folder yet, so it does not exist: the earlier files are in the set all the same.
    std::ostringstream out;
    std::ostringstream err;
    // The runner returns 0 on success and prints "Backup completed: ".
    ASSERT_EQ(run_scheduled_backup(backups(), 30, out, err), 0) << err.str();
    EXPECT_NE(out.str().find("Backup completed: "), std::string::npos);
    auto sets = manager.list_available_backups();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]["folders"], first_folder);
    EXPECT_EQ(names_in(backups() / sets[0]["documents"].get<std::string>()),
              (std::set<std::string>{"storage_folders/1/DOC-1.png", "storage_folders/1/DOC-2.png"}));

    add_documents({"DOC-3"});
    // A file no row names is not archived.
    write_text_file(first() / "loose.txt", "no row names it");
    // A row naming a file no store stored there (an edited database) brings nothing into the set.
    const fs::path secret = m_dir / "outside" / "secret.txt";
    write_text_file(secret, "secret");
    // A row naming a file outside every storage folder: nothing of it enters the set, and it is
    // not reported as lacking.
    SQLite::Database(db_path(), SQLite::OPEN_READWRITE)
        .exec("INSERT INTO documents (name, control_number, category, date, file_path, created_at) VALUES "
              "('Stray', 'STRAY-1', 'Other', '2024-01-01', '" + secret.string() + "', 'x')");
    const ordered_json set = manager.create_full_backup();
    EXPECT_FALSE(manager.last_copy_failed());
    EXPECT_EQ(manager.last_missing_documents(), std::vector<std::string>{});
    EXPECT_EQ(set["folders"], first_folder);
    EXPECT_FALSE(set.contains("incomplete"));
    // The current folder's file under its own name "second/", the earlier folder's under
    // storage_folders/1/.
    EXPECT_EQ(names_in(backups() / set["documents"].get<std::string>()),
              (std::set<std::string>{"second/DOC-3.png", "storage_folders/1/DOC-1.png",
                                     "storage_folders/1/DOC-2.png"}));

    // Files lost in both folders and one changed: each comes back where its row expects it.
    fs::remove(first() / "DOC-1.png");
    write_text_file(first() / "DOC-2.png", "changed");
    fs::remove(second() / "DOC-3.png");
    const ResultPair result = manager.restore_backup(set["timestamp"]);
    ASSERT_TRUE(result.ok) << result.message;
    // Each row's file holds its first content again, whichever folder it is in.
    for (const DocumentRecord& record : open_store()->get_all_documents())
        if (record.control_number != "STRAY-1") {
            EXPECT_EQ(read_text_file(record.file_path), "png of " + record.control_number) << record.file_path;
        }
    // Files of the earlier folder are written over, but the folder is not emptied.
    EXPECT_EQ(read_text_file(first() / "loose.txt"), "no row names it") << "an earlier folder is not emptied";
    const auto safety = files_named(appdata(), "^first\\.\\d{8}_\\d{6}\\.zip$");
    ASSERT_EQ(safety.size(), 1u);
    // The safety archive of "first" holds what was there: the changed DOC-2.png and loose.txt, not
    // the removed DOC-1.png.
    EXPECT_EQ(names_in(appdata() / safety[0]), (std::set<std::string>{"first/DOC-2.png", "first/loose.txt"}));
    // The message ends with the earlier folder's safety copy and restore lines.
    EXPECT_TRUE(result.message.ends_with("\nCurrent documents of " + canonical_folder(first()).string() +
                                         " backed up as " + safety[0] + "\nDocuments restored into " +
                                         canonical_folder(first()).string()))
        << result.message;
}

struct MissingCase {
    const char* name;
    std::function<std::string(FolderChangeTest&)> arrange;  // the line that says what the set lacks
};

void PrintTo(const MissingCase& c, std::ostream* os)
{
    *os << c.name;
}

class IncompleteSet : public FolderChangeTest, public ::testing::WithParamInterface<MissingCase> {};

// The set is written with what could be read, says what it lacks, and the run does not call it a
// success; it can still be restored.
TEST_P(IncompleteSet, SaysWhatItLacksAndTheRunFails)
{
    add_documents({"DOC-3"});
    const ModesBindThisThread modes;
    ASSERT_TRUE(modes.active());
    // Damages one file or folder and returns the one line the run must report.
    const std::string line = GetParam().arrange(*this);
    std::ostringstream out;
    std::ostringstream err;
    // Exit 1, no "Backup completed", and exactly the one line on the error stream.
    EXPECT_EQ(run_scheduled_backup(backups(), 30, out, err), 1);
    EXPECT_EQ(out.str().find("Backup completed"), std::string::npos) << out.str();
    EXPECT_EQ(err.str(), "Backup incomplete: " + line + "\n");
    BackupManager manager(backups());
    const auto sets = manager.list_available_backups();
    ASSERT_EQ(sets.size(), 1u);
    // The set is still written and listed, with its lacks under "incomplete", an archive, and no
    // failed mark; check_backup returns no objection.
    EXPECT_EQ(sets[0]["incomplete"], ordered_json::array({line}));
    EXPECT_TRUE(sets[0]["documents"].is_string());
    EXPECT_FALSE(sets[0].contains("failed"));
    EXPECT_EQ(manager.check_backup(sets[0]["timestamp"]), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncompleteSet,
    ::testing::Values(MissingCase{"EarlierFileMissing",
                                  [](FolderChangeTest& t) {
                                      fs::remove(t.first() / "DOC-1.png");
                                      // Removed from the earlier folder after the setup stored it.
                                      return "Document file not found: " + (t.first() / "DOC-1.png").string();
                                  }},
                      MissingCase{"CurrentFileMissing",
                                  [](FolderChangeTest& t) {
                                      fs::remove(t.second() / "DOC-3.png");
                                      return "Document file not found: " + (t.second() / "DOC-3.png").string();
                                  }},
                      MissingCase{"EarlierFileUnreadable",
                                  [](FolderChangeTest& t) {
                                      // No permissions: the file exists but cannot be read, and
                                      // the reason text is the system's "Permission denied".
                                      fs::permissions(t.first() / "DOC-2.png", fs::perms::none);
                                      return "Document file cannot be read: " + (t.first() / "DOC-2.png").string() +
                                             " (Permission denied)";
                                  }},
                      MissingCase{"CurrentFileUnreadable",
                                  [](FolderChangeTest& t) {
                                      fs::permissions(t.second() / "DOC-3.png", fs::perms::none);
                                      return "Document file cannot be read: " + (t.second() / "DOC-3.png").string() +
                                             " (Permission denied)";
                                  }},
                      MissingCase{"CurrentSubfolderUnreadable",
                                  [](FolderChangeTest& t) {
                                      // A subfolder of the current folder, unreadable as a whole.
                                      write_text_file(t.second() / "sub" / "kept.pdf", "kept");
                                      fs::permissions(t.second() / "sub", fs::perms::none);
                                      return "Document folder cannot be read: " + (t.second() / "sub").string() +
                                             " (Permission denied)";
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListedFolderCase {
    const char* name;
    // Returns the folder the descriptor names; a trusted case records it first with
    // record_storage_folder.
    std::function<std::string(BackupTest&)> folder;  // the descriptor's folder; recorded by the case when trusted
    const char* refused;                            // why it is not written into; empty: it is
};

void PrintTo(const ListedFolderCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListedFolder : public BackupTest, public ::testing::WithParamInterface<ListedFolderCase> {
protected:
    void TearDown() override { qputenv("HOME", m_home); }
    // HOME as the test started, restored by TearDown.
    QByteArray m_home = qgetenv("HOME");
};

// A set is outside input: its descriptor can name any folder. Only folders the store stored into are
// written into, and only inside them.
TEST_P(ListedFolder, IsWrittenIntoOnlyWhenTheStoreUsesIt)
{
    open_store();
    const std::string folder = GetParam().folder(*this);
    fs::create_directories(backups());
    // One file meant to land, one name climbing three levels, and one under a link the case may
    // make.
    write_crafted_archive(backups() / "docs_backup_set.zip", {{"storage_folders/1/planted.txt", "planted"},
                                                              {"storage_folders/1/../../../climbed.txt", "climbed"},
                                                              {"storage_folders/1/link/through.txt", "through"}});
    ordered_json descriptor = {{"timestamp", "20240101_000000"}, {"database", nullptr},
                               {"documents", "docs_backup_set.zip"}};
    descriptor["folders"] = {{{"entries", "storage_folders/1/"}, {"folder", folder}}};
    write_json_file_atomically(backups() / "backup_info_20240101_000000.json", descriptor);

    // A link in the folder, made by someone else, leads out of it.
    const fs::path written = canonical_folder(fs::absolute(folder));
    fs::create_directories(m_dir / "led_to");
    // The link leading out is made only where the folder exists.
    if (fs::is_directory(written))
        fs::create_directory_symlink(m_dir / "led_to", written / "link");

    BackupManager manager(backups());
    const ResultPair result = manager.restore_backup("20240101_000000");
    if (std::string(GetParam().refused).empty()) {
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_EQ(read_text_file(written / "planted.txt"), "planted");
        // The climbing name lands inside as climbed.txt.
        EXPECT_EQ(read_text_file(written / "climbed.txt"), "climbed");
        // The file under the link is skipped and reported by name.
        EXPECT_EQ(manager.last_restore_skipped(),
                  std::vector<std::string>{"Not restored: " + (written / "link" / "through.txt").string() +
                                           ", which a link leads out of " + written.string()});
    } else {
        // A refused folder reports all three entries; an absolute folder is named canonically, a
        // relative one as the descriptor wrote it.
        const std::string skipped = "Not restored: 3 files of " +
                                    (fs::path(folder).is_absolute() ? written.string() : folder) + ", which " +
                                    GetParam().refused;
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "No backup files were restored\n" + skipped);
        EXPECT_EQ(manager.last_restore_skipped(), std::vector<std::string>{skipped});
        EXPECT_FALSE(fs::exists(written / "planted.txt"));
    }
    // Nothing reached the folder's parent, m_dir or the link's target.
    EXPECT_FALSE(fs::exists(written.parent_path() / "climbed.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "climbed.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "led_to" / "through.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListedFolder,
    ::testing::Values(
        ListedFolderCase{"OneTheStoreStoredInto",
                         [](BackupTest& t) {
                             fs::create_directories(t.appdata() / "kept");
                             // Marks the folder as one the store stored into.
                             record_storage_folder(t.appdata() / "kept");
                             return (t.appdata() / "kept").string();
                         },
                         ""},
        ListedFolderCase{"ANeverUsedFolder",
                         [](BackupTest& t) {
                             fs::create_directories(t.appdata() / "elsewhere");
                             return (t.appdata() / "elsewhere").string();
                         },
                         "is not a folder the store uses"},
        ListedFolderCase{"ARelativeFolder", [](BackupTest&) { return std::string("images"); },
                         "is not a folder the store uses"},
        ListedFolderCase{"TheHomeFolderOnceUsed",
                         [](BackupTest& t) {
                             const fs::path home = t.appdata().parent_path() / "home";
                             fs::create_directories(home);
                             // Even a recorded home folder is refused.
                             qputenv("HOME", QByteArray::fromStdString(home.string()));
                             record_storage_folder(home);
                             return home.string();
                         },
                         "is the home folder"},
        ListedFolderCase{"TheDatabaseFolderOnceUsed",
                         [](BackupTest& t) {
                             // The database folder, recorded, is refused too.
                             record_storage_folder(t.appdata() / "database");
                             return (t.appdata() / "database").string();
                         },
                         "holds the database file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checking a restore's database copy builds a store of its own in a temporary folder: that folder must
// never become one the user's stores trust.
TEST_F(BackupTest, TheRestoresCheckTrustsNoFolderOfItsOwn)
{
    use_settings([](ordered_json& s) { s["storage_directory"] = "mine"; });
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    const ordered_json set = manager.create_full_backup();
    // With the record gone, only the restore can add trusted folders.
    fs::remove(storage_folders_file());  // as before the record existed
    ASSERT_TRUE(manager.restore_backup(set["timestamp"]).ok);
    // Every trusted folder is the store's "mine" or the default "images"; the check's temporary
    // folder is none of them.
    for (const fs::path& folder : trusted_storage_folders(appdata() / "mine"))
        EXPECT_TRUE(folder == canonical_folder(appdata() / "mine") || folder == canonical_folder(images())) << folder;
}

// ---- Daily schedule

// The entry runs, through /bin/sh as cron would (after cron's own "\%" step), exactly the program with
// exactly these arguments in exactly this folder, whatever blanks, quotes and "%" the paths hold.
TEST_F(BackupTest, CronEntryQuotesEveryPathForTheShell)
{
    // Blanks, single quotes and "%" in all three paths.
    const fs::path work = m_dir / "work dir 'quoted' 100%";
    const fs::path program_dir = m_dir / "prog 50% 'x'";
    const fs::path sets = m_dir / "sets o'clock %d";
    fs::create_directories(work);
    write_text_file(program_dir / "quillbox",
                    "#!/bin/sh\npwd > \"$OUT\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$OUT\"; done\n");
    // owner_all replaces the modes, making the script executable.
    fs::permissions(program_dir / "quillbox", fs::perms::owner_all);

    const std::string entry = backup_cron_entry("07:05", work, program_dir / "quillbox", sets, 14);
    // "07:05" becomes minute 5, hour 7, every day.
    ASSERT_TRUE(entry.starts_with("5 7 * * * cd '")) << entry;
    EXPECT_EQ(entry.find('\n'), std::string::npos);
    // Cron turns a bare "%" into a line break, so each one must follow a backslash.
    for (std::size_t at = entry.find('%'); at != std::string::npos; at = entry.find('%', at + 1))
        EXPECT_EQ(entry[at - 1], '\\') << entry;

    // Drops the five time fields and undoes the "\%" as cron does before handing the line to the
    // shell.
    QString command = QString::fromStdString(entry.substr(std::string("5 7 * * * ").size()));
    command.replace("\\%", "%");
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("OUT", QString::fromStdString((m_dir / "out.txt").string()));
    shell.setProcessEnvironment(env);
    shell.start("/bin/sh", {"-c", command});
    ASSERT_TRUE(shell.waitForFinished(10000));
    // Exactly this folder and these arguments, each path arriving whole.
    EXPECT_EQ(read_text_file(m_dir / "out.txt"), work.string() + "\n[--run-backup]\n[--backup-dir]\n[" +
                                                     sets.string() + "]\n[--retention-days]\n[14]\n");

    // A line break in a path, or an hour of 24, is refused.
    EXPECT_THROW(backup_cron_entry("07:05", m_dir / "line\nbreak", program_dir / "quillbox", std::nullopt, 30),
                 std::invalid_argument);
    EXPECT_THROW(backup_cron_entry("24:00", work, program_dir / "quillbox", std::nullopt, 30), std::invalid_argument);
}

TEST_F(BackupTest, RegistrationReplacesTheEarlierEntryAndKeepsOtherLines)
{
    const CrontabStub crontab(m_dir / "bin");
    // The user's own lines, which must all remain.
    const std::string own = "MAILTO=me@example.org\n# nightly\n30 1 * * * /usr/bin/true 'a b'\n";
    crontab.set_table(own);

    // A call with defaults, then one with a sets folder, 7 days and 21:45: only the second's entry
    // remains.
    EXPECT_TRUE(setup_scheduled_backup());
    EXPECT_TRUE(setup_scheduled_backup(backups(), 7, "21:45"));

    // The working folder is m_dir, the fixture's working directory, and the program lies in its
    // program folder.
    const std::string entry = backup_cron_entry("21:45", m_dir.path(), m_dir / "program" / "quillbox", backups(), 7);
    EXPECT_EQ(crontab.table(), own + "\n# Quillbox Daily Backup\n" + entry + "\n");
    const std::string table_file = (m_dir / "program" / "temp_crontab").string();
    // Each call reads with "crontab -l" and installs a file it wrote in the program folder, never
    // standard input; the file is gone afterwards.
    EXPECT_EQ(crontab.args(), "-l\n" + table_file + "\n-l\n" + table_file + "\n");
    EXPECT_EQ(crontab.stdin_text(), "");
    EXPECT_FALSE(fs::exists(table_file));
}

TEST_F(BackupTest, RegistrationWithoutATableStartsOne)
{
    const CrontabStub crontab(m_dir / "bin");
    ASSERT_TRUE(setup_scheduled_backup());
    // An empty table gets a blank line, the marker and the default entry: 03:00, no sets folder,
    // 30 days.
    EXPECT_EQ(crontab.table(), "\n# Quillbox Daily Backup\n" +
                                   backup_cron_entry("03:00", m_dir.path(), m_dir / "program" / "quillbox",
                                                     std::nullopt, 30) +
                                   "\n");
}

TEST_F(BackupTest, RegistrationFailuresLeaveTheTableAlone)
{
    {
        // No crontab command on the PATH at all.
        const CrontabStub nothing(m_dir / "empty-bin", /*present=*/false);
        const ResultPair result = register_daily_backup();
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "the crontab command was not found on the PATH");
        EXPECT_FALSE(setup_scheduled_backup());
    }
    const CrontabStub crontab(m_dir / "bin");
    crontab.set_table("0 1 * * * keep\n");
    // The stub's "crontab -l" now fails with this text; the message quotes it, nothing is
    // installed, and the table stays as it was.
    crontab.fail_with("crontab: cannot read the table");
    const ResultPair result = register_daily_backup();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "crontab -l failed: crontab: cannot read the table");
    EXPECT_EQ(crontab.args(), "-l\n");
    EXPECT_EQ(crontab.table(), "0 1 * * * keep\n");
}

// ---- The scheduled runner

// The user was away for weeks: the nightly run must leave a set that restores.
TEST_F(BackupTest, RunnerKeepsTheCopyOfADatabaseUnchangedForWeeks)
{
    add_documents({"DOC-1"});
    // Older than the 30-day retention, as is the copy made from it.
    set_age(db_path(), "40 days ago");
    std::ostringstream out;
    std::ostringstream err;
    // The run's cleanup must not remove the copy it just made.
    ASSERT_EQ(run_scheduled_backup(backups(), 30, out, err), 0) << err.str();
    const auto sets = BackupManager(backups()).list_available_backups();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]["database_exists"], true);

    add_documents({"DOC-2"});
    const ResultPair restored = BackupManager(backups()).restore_backup(sets[0]["timestamp"]);
    ASSERT_TRUE(restored.ok) << restored.message;
    EXPECT_EQ(document_count(db_path()), 1);
    EXPECT_TRUE(open_store()->get_document_by_control_number("DOC-1"));
}

// A full disk: the archive does not fit, the database copy does. The set is marked, left out of the
// listing and never restored, and the run says it failed.
TEST_F(BackupTest, ASetWithAFailedCopyIsMarkedAndNeverRestored)
{
    fs::create_directories(backups());
    // A 1 MiB file system on the sets folder.
    const SmallDisk small(backups(), 1u << 20);
    if (!small.mounted())
        GTEST_SKIP() << "a small disk needs root";
    add_documents({"DOC-1"});
    BackupManager manager(backups());
    ordered_json good = manager.create_full_backup();
    ASSERT_FALSE(manager.last_copy_failed());
    // Moved to an older stamp, so the next set is newer whatever the clock says.
    fs::remove(backups() / ("backup_info_" + good["timestamp"].get<std::string>() + ".json"));
    // The good set moved under a 2020 stamp, its old descriptor removed.
    good["timestamp"] = "20200101_000000";
    write_json_file_atomically(backups() / "backup_info_20200101_000000.json", good);
    std::string noise(2u << 20, '\0');
    // A fixed seed gives the same 2 MiB of random bytes each run, larger than the disk even after
    // compression.
    std::mt19937 random(7);
    for (char& c : noise)
        c = static_cast<char>(random());
    write_text_file(images() / "scan.tif", noise);  // does not compress: no room for the archive

    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_scheduled_backup(backups(), 30, out, err), 1);
    EXPECT_EQ(out.str().find("Backup completed"), std::string::npos) << out.str();
    EXPECT_NE(err.str().find("Backup failed: Documents backup failed: "), std::string::npos) << err.str();
    const auto descriptors = files_named(backups(), "^backup_info_");
    ASSERT_EQ(descriptors.size(), 2u);
    // Descriptor names sort by stamp, so index 1 is the new set, after the 2020 one.
    const ordered_json failed = ordered_json::parse(read_text_file(backups() / descriptors[1]));
    EXPECT_TRUE(failed["database"].is_string());
    EXPECT_TRUE(failed["documents"].is_null());
    // The database copy fitted, the archive did not, and the set is marked failed.
    EXPECT_EQ(failed["failed"], true);

    const auto sets = manager.list_available_backups();
    // The listing shows only the good 2020 set, and the failed one cannot be restored.
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]["timestamp"], "20200101_000000");
    EXPECT_FALSE(manager.restore_backup(failed["timestamp"]).ok);
}

TEST_F(BackupTest, RunnerMakesASetCleansUpAndReportsItsOutcome)
{
    add_documents({"DOC-1"});
    write_text_file(backups() / "db_backup_ancient.db", "old");
    // Past the 30-day retention, and named by no set.
    set_age(backups() / "db_backup_ancient.db", "40 days ago");

    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_scheduled_backup(backups(), 30, out, err), 0) << err.str();
    const QString printed = QString::fromStdString(out.str());
    // Two lines: the start time, then the descriptor as compact one-line JSON.
    EXPECT_TRUE(QRegularExpression("^Starting backup at \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n"
                                   "Backup completed: \\{\"timestamp\":\"\\d{8}_\\d{6}\",\"database\":\"db_backup_"
                                   "[0-9_]+\\.db\",\"documents\":\"docs_backup_[0-9_]+\\.zip\"\\}\n$")
                    .match(printed)
                    .hasMatch())
        << out.str();
    EXPECT_FALSE(fs::exists(backups() / "db_backup_ancient.db"));
    EXPECT_EQ(files_named(backups(), "^backup_info_").size(), 1u);

    // Text in place of the database: the copy fails and the run returns 1.
    write_text_file(db_path(), "this is no database, so the copy fails and the run must say so");
    EXPECT_EQ(run_scheduled_backup(backups(), 30, out, err), 1);
    // The streams keep their earlier output, so one "Backup completed" means the second run
    // printed none.
    EXPECT_EQ(QString::fromStdString(out.str()).count("Backup completed"), 1) << out.str();
    // A file named "blocked", so m_dir/blocked/sets can never be made as a folder.
    write_text_file(m_dir / "blocked", "");
    EXPECT_EQ(run_scheduled_backup(m_dir / "blocked" / "sets", 30, out, err), 1);
    EXPECT_NE(err.str().find("Backup failed: "), std::string::npos);
}
