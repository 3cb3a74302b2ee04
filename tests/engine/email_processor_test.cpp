/*
 * Runs EmailProcessor against a local IMAP test server that each test fills with messages, then
 * checks what lands in a DocumentDatabase kept under a temporary per-user folder. The fixture
 * builds processors with a backup hook that counts stored documents. Its run_import helper follows
 * the dialog's order: connect, search, back up, process each message, disconnect. Tests cover
 * which attachments count as PDFs and how EMAIL-n and EMAIL-n-k control numbers are given. They
 * also cover recognition of earlier imports across runs, folders and expunges, and partial
 * failures. Other tests cover older database files, search limits, connection failures that keep
 * the password out of output, input validation and subject cleaning.
 */
#include "desktop/engine/mail/email_processor.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "tests/support/captured_output.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/mail_samples.h"
#include "tests/support/temp_folder.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

using namespace mail_samples;
namespace fs = std::filesystem;

namespace {
// 23:30 at -0800 is 07:30 UTC on 4 March, so a date taken in UTC would be a day later than the
// sender's 3 March.
const char* kWestEvening = "Date: Mon, 03 Mar 2025 23:30:00 -0800\r\n";

// The password as it crosses the wire in a SASL PLAIN log-in.
std::string sasl_plain(const std::string& user, const std::string& password)
{
    // SASL PLAIN packs an empty authorization id, the user and the password, each preceded by one
    // NUL byte. The pieces are joined as std::string with explicit lengths because the NULs would
    // end a C string.
    const std::string blob = std::string(1, '\0') + user + std::string(1, '\0') + password;
    // Base64 of that blob is what the client sends, so the tests search output for this form as
    // well as the plain password.
    return QByteArray(blob.data(), static_cast<qsizetype>(blob.size())).toBase64().toStdString();
}
}

class EmailProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own per-user and program folders, and a tmp folder is created to
        // exist for the TMPDIR override below.
        set_appdata_base(m_dir / "appdata");
        set_program_folder(m_dir / "program");
        fs::create_directories(m_dir / "tmp");
    }

    std::unique_ptr<EmailProcessor> processor(const std::string& folder = "INBOX", const std::string& host = "localhost",
                                              std::optional<std::string> password = std::nullopt, int port = 0,
                                              std::optional<std::string> ca_file = std::nullopt)
    {
        EmailProcessorOptions options;
        // Zero selects the test server's port; the connection test passes 1 to reach a port where
        // nothing listens.
        options.port = port ? port : server.port();
        // nullopt means the test server's CA, while an empty string is passed through as its own
        // choice, used below for "only the system's certificates".
        options.ca_file = ca_file.value_or(server.ca_file());
        options.settings_file = m_dir / "settings.json";
        // Records how many documents were stored at each backup, so tests can tell the backup came
        // before any import. It throws backup_error's text when one is set, to make the backup
        // fail.
        options.backup = [this] {
            backup_calls.push_back(store().get_all_documents().size());
            if (backup_error)
                throw std::runtime_error(*backup_error);
            // Shaped like a backup descriptor, but with no database or document copies named.
            return nlohmann::ordered_json{{"timestamp", "20250304_100000"}, {"database", nullptr}, {"documents", nullptr}};
        };
        // "Invoice" is the category every imported document gets, as the first test checks.
        return std::make_unique<EmailProcessor>(host, server.user(), password.value_or(server.password()), folder,
                                                "Invoice", options);
    }

    DocumentDatabase& store()
    {
        // Opened lazily, so a test can write settings.json or an older database file before the
        // store first opens them.
        if (!m_store)
            m_store = std::make_unique<DocumentDatabase>(std::nullopt, m_dir / "settings.json");
        return *m_store;
    }

    // connect, search, backup, every message, disconnect: the dialog's order.
    MessageImport run_import(EmailProcessor& p, const std::string& criteria = "ALL", long long limit = 0)
    {
        MessageImport all;
        // A failed connect gives an empty result, with no search, backup or disconnect.
        if (!p.connect())
            return all;
        const std::vector<std::string> numbers = p.search_emails(criteria, limit);
        // Backup runs only when the search found something, and always before the first message is
        // processed.
        if (!numbers.empty())
            p._backup_files();
        for (const std::string& number : numbers) {
            const MessageImport outcome = p.process_email(number);
            // Stored and failed entries keep message order, and already-imported counts are summed
            // across messages.
            all.stored.insert(all.stored.end(), outcome.stored.begin(), outcome.stored.end());
            all.failed.insert(all.failed.end(), outcome.failed.begin(), outcome.failed.end());
            all.already_imported += outcome.already_imported;
        }
        p.disconnect();
        return all;
    }

    // The entries of a run, as the dialog lists them.
    static std::vector<std::string> texts(const MessageImport& run)
    {
        std::vector<std::string> entries;
        for (const ImportedPdf& pdf : run.stored)
            entries.push_back(pdf.text());
        return entries;
    }

    std::string store_file() { return store().db_file().string(); }

    // The document's bytes, from its file or its row of the database's own table.
    std::string stored_bytes(const std::string& control_number)
    {
        const std::optional<DocumentRecord> record = store().get_document_by_control_number(control_number);
        // A missing record or an unresolvable path gives "<missing>", which no expected byte
        // string equals, so the comparison fails with a readable value.
        const std::optional<fs::path> file = record ? store().resolve_document_file(record->file_path) : std::nullopt;
        return file ? read_text_file(*file) : std::string("<missing>");
    }

    TempFolder m_dir;
    // Temporary attachment files land here, apart from other tests running at the same time.
    ScopedEnvironment m_tmpdir{"TMPDIR", (m_dir / "tmp").string()};
    DovecotServer server;
    std::vector<size_t> backup_calls;  // documents in the store at each backup
    // When set, the backup hook throws with this text.
    std::optional<std::string> backup_error;

private:
    std::unique_ptr<DocumentDatabase> m_store;
};

TEST_F(EmailProcessorTest, StoresEveryPdfOfEveryKindOfAttachmentOnceAndNothingTheSecondTime)
{
    const std::string invoice = pdf_bytes("invoice");
    const std::string resume = pdf_bytes("resume");
    const std::string scan = pdf_bytes("scan");
    const std::string inner = pdf_bytes("inner");
    const std::string menu = pdf_bytes("menu");
    const std::string first = pdf_bytes("first");
    const std::string second = pdf_bytes("second");
    const std::string rechnung = pdf_bytes("rechnung");
    // Nine messages cover the attachment forms. They are an octet-stream part named .PDF and an
    // RFC 2231 encoded filename. Then come a name given only in Content-Type with inline
    // disposition, a PDF inside an attached message, and an encoded-word filename. A text-only
    // mail, two PDFs in one mail, zip and nameless parts, and a fully encoded name complete the
    // set.
    server.add_message(message(std::string("Subject: Invoice March\r\n") + kWestEvening,
                               {text_part("hi"), pdf_part("application/octet-stream", "attachment; filename=\"Invoice.PDF\"", invoice)}));
    server.add_message(message("Subject: Quarterly: report/2025\r\nDate: Tue, 04 Mar 2025 10:00:00 +0000\r\n",
                               {pdf_part("application/pdf", "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf", resume, true)}));
    server.add_message(message("Subject: Scan\r\n", {pdf_part("application/pdf; name=\"scan.pdf\"", "inline", scan)}));
    server.add_message(message("Subject: Fwd: contract\r\nDate: Wed, 05 Mar 2025 09:00:00 +0100\r\n",
                               {text_part("forwarded"),
                                attached_message(message("Subject: contract\r\n",
                                                         {pdf_part("application/pdf", "attachment; filename=inner.pdf", inner)},
                                                         "inner"))}));
    server.add_message(message("Subject: =?utf-8?q?caf=C3=A9?= menu\r\nDate: Thu, 06 Mar 2025 12:00:00 +0000\r\n",
                               {pdf_part("application/pdf", "attachment; filename=\"=?utf-8?q?caf=C3=A9?=.pdf\"", menu)}));
    server.add_message(message("Subject: Just text\r\n", {text_part("no attachments here")}));
    server.add_message(message("Subject: Two\r\nDate: Fri, 07 Mar 2025 12:00:00 +0000\r\n",
                               {pdf_part("application/pdf", "attachment; filename=first.pdf", first),
                                pdf_part("application/pdf", "attachment; filename=second.pdf", second)}));
    server.add_message(message("Subject: Not PDFs\r\n",
                               {pdf_part("application/zip", "attachment; filename=invoice.pdf.zip", "zip"),
                                pdf_part("application/zip", "attachment; filename=\"=?utf-8?q?a.pdf.zip?=\"", "zip"),
                                pdf_part("application/pdf", "", pdf_bytes("nameless"))}));
    // The whole name one encoded word: "Rechnung März.pdf" only once decoded.
    server.add_message(message("Subject: Rechnung\r\nDate: Sat, 08 Mar 2025 12:00:00 +0000\r\n",
                               {pdf_part("application/pdf", "attachment; filename=\"=?UTF-8?B?UmVjaG51bmcgTcOkcnoucGRm?=\"",
                                         rechnung)}));

    CapturedLog log;
    auto p = processor();
    const MessageImport run = run_import(*p);

    // Control numbers follow sequence numbers: message 6 has only text and message 8 no accepted
    // PDF, so EMAIL-6 and EMAIL-8 never appear. Message 7's second PDF gets the suffix -2.
    EXPECT_EQ(texts(run), (std::vector<std::string>{"Invoice.PDF (EMAIL-1)", "r\xC3\xA9sum\xC3\xA9.pdf (EMAIL-2)",
                                                    "scan.pdf (EMAIL-3)", "inner.pdf (EMAIL-4)",
                                                    "caf\xC3\xA9.pdf (EMAIL-5)", "first.pdf (EMAIL-7)",
                                                    "second.pdf (EMAIL-7-2)", "Rechnung M\xC3\xA4rz.pdf (EMAIL-9)"}));
    EXPECT_TRUE(run.failed.empty());
    // Zero documents at the only backup shows it ran before the first store.
    EXPECT_EQ(backup_calls, std::vector<size_t>{0});  // once, before anything was stored

    struct Expected {
        const char* control_number;
        const char* name;
        std::string date;
        const std::string* bytes;
    };
    // Message 3 has no Date header, so its document is expected to carry the day of the run.
    const std::string today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    // Names come from the subject with ':' and '/' replaced by '_' and encoded words decoded; both
    // PDFs of message 7 share its name.
    const Expected expected[] = {
        {"EMAIL-1", "Invoice March", "2025-03-03", &invoice},  // the sender's own evening, not UTC's next day
        {"EMAIL-2", "Quarterly_ report_2025", "2025-03-04", &resume},
        {"EMAIL-3", "Scan", today, &scan},
        {"EMAIL-4", "Fwd_ contract", "2025-03-05", &inner},
        {"EMAIL-5", "caf\xC3\xA9 menu", "2025-03-06", &menu},
        {"EMAIL-7", "Two", "2025-03-07", &first},
        {"EMAIL-7-2", "Two", "2025-03-07", &second},
        {"EMAIL-9", "Rechnung", "2025-03-08", &rechnung},
    };
    for (const Expected& e : expected) {
        const std::optional<DocumentRecord> record = store().get_document_by_control_number(e.control_number);
        ASSERT_TRUE(record) << e.control_number;
        EXPECT_EQ(record->name, e.name);
        EXPECT_EQ(record->date, e.date) << e.control_number;
        EXPECT_EQ(record->category, "Invoice");
        EXPECT_EQ(record->document_type, "pdf");
        EXPECT_EQ(fs::path(record->file_path).filename(), std::string(e.control_number) + ".pdf");
        EXPECT_EQ(stored_bytes(e.control_number), *e.bytes) << e.control_number;
    }
    EXPECT_EQ(store().get_all_documents().size(), 8u);
    // The log keeps the name as sent.
    EXPECT_TRUE(log.contains("email_processor: Found PDF attachment: =?utf-8?q?caf=C3=A9?=.pdf"));
    EXPECT_TRUE(log.contains("email_processor: Found PDF attachment: =?UTF-8?B?UmVjaG51bmcgTcOkcnoucGRm?="));

    // Every message was read and marked seen; nothing is left in the temporary folder.
    for (const std::string& flags : server.flags())
        EXPECT_EQ(flags, "\\Seen");
    // Temporary attachment files that were not removed would show up here.
    EXPECT_TRUE(fs::is_empty(private_temp_folder()));

    // A fresh processor on the same mailbox must treat all eight PDFs as already imported and
    // store nothing.
    auto again = processor();
    const MessageImport second_run = run_import(*again);
    EXPECT_TRUE(second_run.stored.empty());
    EXPECT_TRUE(second_run.failed.empty());
    EXPECT_EQ(second_run.already_imported, 8u);
    EXPECT_EQ(store().get_all_documents().size(), 8u);
}

TEST_F(EmailProcessorTest, NewMailInAnotherFolderOrAfterAnotherClientsExpungeIsStoredOnce)
{
    server.create_folder("Archive");
    server.add_message(simple_pdf_message("Old", "old.pdf", pdf_bytes("old")));
    server.add_message(simple_pdf_message("Kept", "kept.pdf", pdf_bytes("kept")));
    // "Archived" is message 1 of Archive, the same sequence number "Old" has in INBOX.
    server.add_message(simple_pdf_message("Archived", "archived.pdf", pdf_bytes("archived")), "Archive");
    EXPECT_EQ(texts(run_import(*processor())), (std::vector<std::string>{"old.pdf (EMAIL-1)", "kept.pdf (EMAIL-2)"}));

    // Sequence number 1 again, in another folder.
    MessageImport run = run_import(*processor("Archive"));
    // Although INBOX message 1 is known, Archive's message 1 is new, so it takes the next free
    // number, EMAIL-3.
    EXPECT_EQ(texts(run), std::vector<std::string>{"archived.pdf (EMAIL-3)"});
    EXPECT_TRUE(run.failed.empty());

    // Another client removes message 1: "Kept" becomes 1 and the new mail gets number 2.
    server.expunge(1);
    server.add_message(simple_pdf_message("New", "new.pdf", pdf_bytes("new")));
    run = run_import(*processor());
    // The new mail now holds number 2, the number "Kept" had when it became EMAIL-2. It is still
    // stored, as EMAIL-4, while "Kept", now number 1, counts as already imported.
    EXPECT_EQ(texts(run), std::vector<std::string>{"new.pdf (EMAIL-4)"});
    EXPECT_TRUE(run.failed.empty());
    EXPECT_EQ(run.already_imported, 1u);
    EXPECT_EQ(stored_bytes("EMAIL-4"), pdf_bytes("new"));

    // Later runs over both folders find nothing new.
    for (const char* folder : {"INBOX", "Archive"}) {
        run = run_import(*processor(folder));
        EXPECT_TRUE(run.stored.empty()) << folder;
        EXPECT_TRUE(run.failed.empty()) << folder;
    }
    // Two from INBOX, one from Archive and one new mail: four documents.
    EXPECT_EQ(store().get_all_documents().size(), 4u);
}

TEST_F(EmailProcessorTest, TheSameMailInAnotherFolderIsKnownByItsMessageId)
{
    server.create_folder("Invoices");
    const std::string mail = "Message-ID: <bill-7@shop.example>\r\n" +
                             simple_pdf_message("Bill", "bill.pdf", pdf_bytes("bill"));
    server.add_message(mail);
    // Another mail first, so the copy has another sequence number there than the one stored.
    server.add_message(simple_pdf_message("Note", "note.pdf", pdf_bytes("note")), "Invoices");
    // An exact copy of the INBOX mail, at sequence number 2 in Invoices rather than 1.
    server.add_message(mail, "Invoices");
    // Another mail of that Message-ID holding another file is a mail of its own.
    server.add_message("Message-ID: <bill-7@shop.example>\r\n" +
                           simple_pdf_message("Bill", "bill.pdf", pdf_bytes("a longer bill")),
                       "Invoices");
    // The INBOX run stores the bill once.
    EXPECT_EQ(run_import(*processor()).stored.size(), 1u);
    const MessageImport run = run_import(*processor("Invoices"));
    // Only the exact copy counts as already imported. The note and the same-ID mail with other
    // content are stored as EMAIL-2 and EMAIL-3.
    EXPECT_EQ(run.already_imported, 1u);
    EXPECT_EQ(texts(run), (std::vector<std::string>{"note.pdf (EMAIL-2)", "bill.pdf (EMAIL-3)"}));
}

TEST_F(EmailProcessorTest, ARefusedPdfIsAFailureAndTheNextRunStoresIt)
{
    server.add_message(message("Subject: Pair\r\n", {pdf_part("application/pdf", "attachment; filename=a.pdf", pdf_bytes("a")),
                                                      pdf_part("application/pdf", "attachment; filename=b.pdf", pdf_bytes("b"))}));
    store();
    {
        SQLite::Database db(store_file(), SQLite::OPEN_READWRITE);
        // The trigger makes the database reject only the row for the message's second PDF, so one
        // attachment of a message fails while the other succeeds.
        db.exec("CREATE TRIGGER refuse_b BEFORE INSERT ON documents WHEN NEW.control_number = 'EMAIL-1-2' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    CapturedLog log;
    MessageImport run = run_import(*processor());
    EXPECT_EQ(texts(run), std::vector<std::string>{"a.pdf (EMAIL-1)"});
    // The failure is reported per PDF, with its planned control number, while the message's other
    // PDF stays stored.
    EXPECT_EQ(run.failed, std::vector<std::string>{"b.pdf (EMAIL-1-2): the document store refused it"});
    EXPECT_TRUE(log.contains("email_processor: Failed to import PDF: Pair"));
    // The refused PDF left no file behind, under its name or a temporary one.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(m_dir / "appdata" / "images"))
        files.push_back(entry.path().filename().string());
    // Only EMAIL-1.pdf is left in the images folder.
    EXPECT_EQ(files, std::vector<std::string>{"EMAIL-1.pdf"});

    SQLite::Database(store_file(), SQLite::OPEN_READWRITE).exec("DROP TRIGGER refuse_b");
    // With the trigger gone, a new run stores just the refused PDF under the same number and
    // counts the other as already imported.
    run = run_import(*processor());
    EXPECT_EQ(texts(run), std::vector<std::string>{"b.pdf (EMAIL-1-2)"});
    EXPECT_EQ(run.already_imported, 1u);
    EXPECT_EQ(stored_bytes("EMAIL-1-2"), pdf_bytes("b"));
}

TEST_F(EmailProcessorTest, AnOlderDatabaseKeepsItsRowsAndWhatItImportedIsNotStoredAgain)
{
    // A store file from before the mail record: "EMAIL-1" holds message 1's first PDF, "EMAIL-2" a
    // PDF of a message since expunged.
    fs::create_directories(m_dir / "appdata" / "database");
    fs::create_directories(m_dir / "appdata" / "images");
    const fs::path file = m_dir / "appdata" / "database" / "documents.db";
    write_text_file(m_dir / "appdata" / "images" / "EMAIL-1.pdf", pdf_bytes("first"));
    write_text_file(m_dir / "appdata" / "images" / "EMAIL-2.pdf", pdf_bytes("gone"));
    {
        SQLite::Database old(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // A documents table with no mail columns, written directly, so the store opens it as an
        // existing file.
        old.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, control_number TEXT UNIQUE NOT NULL, "
                 "category TEXT NOT NULL, date TEXT NOT NULL, file_path TEXT NOT NULL, summary TEXT, "
                 "document_type TEXT DEFAULT 'image', created_at TEXT NOT NULL, tags TEXT, total_amount TEXT, vendor TEXT)");
        for (const char* n : {"1", "2"})
            old.exec(std::string("INSERT INTO documents (name, control_number, category, date, file_path, document_type, "
                                 "created_at) VALUES ('Earlier', 'EMAIL-") + n + "', 'download', '2025-01-01', '" +
                     (m_dir / "appdata" / "images").string() + "/EMAIL-" + n + ".pdf', 'pdf', '2025-01-01T10:00:00')");
    }
    server.add_message(message("Subject: Both\r\n", {pdf_part("application/pdf", "attachment; filename=first.pdf", pdf_bytes("first")),
                                                      pdf_part("application/pdf", "attachment; filename=later.pdf", pdf_bytes("later"))}));
    server.add_message(simple_pdf_message("Since", "since.pdf", pdf_bytes("since")));

    const MessageImport run = run_import(*processor());
    // EMAIL-1 already holds message 1's "first" bytes, so only "later" is new and takes EMAIL-1-2.
    // EMAIL-2 is still held by the gone message's PDF, so message 2 gets EMAIL-3.
    EXPECT_EQ(texts(run), (std::vector<std::string>{"later.pdf (EMAIL-1-2)", "since.pdf (EMAIL-3)"}));
    EXPECT_EQ(run.already_imported, 1u);
    const std::vector<DocumentRecord> all = store().get_all_documents();
    ASSERT_EQ(all.size(), 4u);
    // The two old rows stay first, with their names and files unchanged.
    EXPECT_EQ(all[0].name, "Earlier");
    EXPECT_EQ(all[1].name, "Earlier");
    EXPECT_EQ(stored_bytes("EMAIL-1"), pdf_bytes("first"));
    EXPECT_EQ(stored_bytes("EMAIL-2"), pdf_bytes("gone"));
    // A second run stores nothing, so the old rows' imports are recognized as well as the new
    // ones.
    EXPECT_TRUE(run_import(*processor()).stored.empty());
}

TEST_F(EmailProcessorTest, AFolderOfManyMessagesIsStoredWholeThroughSeveralBatches)
{
    // 75 messages, driven through connect, search and process_email directly; the byte checks
    // below sample 1, 32, 33 and 75.
    constexpr int kCount = 75;
    for (int i = 1; i <= kCount; ++i)
        server.add_message(simple_pdf_message("Bill " + std::to_string(i), "bill.pdf", pdf_bytes(std::to_string(i))));
    auto p = processor();
    ASSERT_TRUE(p->connect());
    const std::vector<std::string> numbers = p->search_emails("ALL", 0);
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kCount));
    std::vector<std::string> entries;
    for (const std::string& number : numbers)
        for (const ImportedPdf& pdf : p->process_email(number).stored)
            entries.push_back(pdf.control_number);
    p->disconnect();
    std::vector<std::string> expected;
    for (int i = 1; i <= kCount; ++i)
        expected.push_back("EMAIL-" + std::to_string(i));
    EXPECT_EQ(entries, expected);
    // All of it over the one connection of the run.
    const std::string log = server.log();
    size_t logins = 0;
    // Counts each "Login: " in the server log; more than one would mean the processor connected
    // again during the run.
    for (size_t at = log.find("Login: "); at != std::string::npos; at = log.find("Login: ", at + 1))
        ++logins;
    EXPECT_EQ(logins, 1u) << log;
    for (int i : {1, 32, 33, 75})
        EXPECT_EQ(stored_bytes("EMAIL-" + std::to_string(i)), pdf_bytes(std::to_string(i))) << i;
    EXPECT_EQ(store().get_all_documents().size(), static_cast<size_t>(kCount));
    // A fresh run recognizes every one of the 75.
    EXPECT_EQ(run_import(*processor()).already_imported, static_cast<size_t>(kCount));
}

TEST_F(EmailProcessorTest, WithDocumentsKeptInTheDatabaseEveryPdfIsStoredThereOnce)
{
    // settings.json at the store's settings path selects storage in the database, so stored_bytes
    // reads each document from its table row.
    write_text_file(m_dir / "settings.json", "{\"storage_method\": \"database\"}");
    server.add_message(message("Subject: Pair\r\n", {pdf_part("application/pdf", "attachment; filename=a.pdf", pdf_bytes("a")),
                                                      pdf_part("application/pdf", "attachment; filename=b.pdf", pdf_bytes("b"))}));
    server.add_message(simple_pdf_message("One", "c.pdf", pdf_bytes("c")));
    EXPECT_EQ(texts(run_import(*processor())),
              (std::vector<std::string>{"a.pdf (EMAIL-1)", "b.pdf (EMAIL-1-2)", "c.pdf (EMAIL-2)"}));
    EXPECT_EQ(stored_bytes("EMAIL-1"), pdf_bytes("a"));
    EXPECT_EQ(stored_bytes("EMAIL-1-2"), pdf_bytes("b"));
    EXPECT_EQ(stored_bytes("EMAIL-2"), pdf_bytes("c"));
    // A second run stores nothing in this storage mode either.
    EXPECT_TRUE(run_import(*processor()).stored.empty());
    // The PDFs waited in the private temporary folder until the database took them, and went.
    for (const auto& entry : fs::directory_iterator(private_temp_folder()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST_F(EmailProcessorTest, LimitKeepsTheHighestSequenceNumbersInAscendingOrder)
{
    for (int i = 1; i <= 10; ++i)
        server.add_message(message("Subject: message " + std::to_string(i) + "\r\n", {text_part("body")}));
    auto p = processor();
    ASSERT_TRUE(p->connect());
    // A limit of 3 keeps the three highest sequence numbers, in ascending order.
    EXPECT_EQ(p->search_emails("ALL", 3), (std::vector<std::string>{"8", "9", "10"}));
    // Zero and negative limits both mean no limit.
    EXPECT_EQ(p->search_emails("ALL", 0).size(), 10u);
    EXPECT_EQ(p->search_emails("ALL", -1).size(), 10u);
    // The server's substring match finds both "message 1" and "message 10".
    EXPECT_EQ(p->search_emails("SUBJECT \"message 1\"", 10), (std::vector<std::string>{"1", "10"}));
    // The server appends "(MODSEQ n)" here: only sequence numbers go on into fetch URLs.
    EXPECT_EQ(p->search_emails("MODSEQ 1", 2), (std::vector<std::string>{"9", "10"}));
    EXPECT_TRUE(p->search_emails("SUBJECT caf\xC3\xA9", 10).empty());  // criteria must be ASCII
    p->disconnect();
}

TEST_F(EmailProcessorTest, ARunNeverExpungesMessagesFlaggedDeletedAndEndsWithLogout)
{
    server.add_message(simple_pdf_message("Kept", "kept.pdf", pdf_bytes("kept")));
    server.add_message(simple_pdf_message("Flagged", "flagged.pdf", pdf_bytes("flagged")));
    // Message 2 carries \Deleted before the run; an expunge would remove it and leave only one
    // flag entry.
    server.add_flag(2, "\\Deleted");

    const EmailRunResult result = processor()->process_emails("ALL", 10);
    EXPECT_EQ(result.status, "success");
    EXPECT_EQ(result.message, "Processed 2 emails, saved 2 PDF files");

    const std::vector<std::string> flags = server.flags();
    ASSERT_EQ(flags.size(), 2u) << server.log();
    EXPECT_EQ(flags[0], "\\Seen");
    // Message 2 keeps \Deleted and also gains \Seen from being fetched.
    EXPECT_NE(flags[1].find("\\Deleted"), std::string::npos);
    EXPECT_NE(flags[1].find("\\Seen"), std::string::npos);
    EXPECT_NE(server.log().find("Logged out"), std::string::npos) << server.log();
}

TEST_F(EmailProcessorTest, ConnectFailsForWrongPasswordUntrustedCertificateOrNoServerAndNeverShowsThePassword)
{
    struct Case {
        const char* what;
        std::string host;
        std::string password;
        int port;
        std::optional<std::string> ca_file = std::nullopt;
    };
    // A distinct wrong password, so any copy of it in the log or stderr can be found by search.
    const std::string wrong = "wrong-pw-Zq7";
    {
        CapturedLog log;
        CapturedStderr err;
        auto p = processor();
        ASSERT_TRUE(p->connect());
        p->disconnect();
        // A successful log-in must leave neither the plain password nor its SASL PLAIN form in
        // stderr or the log.
        for (const std::string& secret : {server.password(), sasl_plain(server.user(), server.password())}) {
            EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
            EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
        }
    }
    // The wrong password comes last: dovecot slows every later log-in from the address for seconds.
    const Case cases[] = {
        // The certificate names "localhost", not the address.
        {"certificate for another host name", "127.0.0.1", server.password(), 0},
        // The right name, but no CA the client trusts signed it.
        {"certificate of an unknown CA", "localhost", server.password(), 0, server.unrelated_ca_file()},
        {"only the system's certificates", "localhost", server.password(), 0, ""},
        {"nothing listening", "localhost", server.password(), 1},
        {"wrong password", "localhost", wrong, 0},
    };
    // Every case must fail to connect, log the connect error, and keep both forms of its password
    // out of the log and stderr.
    for (const Case& c : cases) {
        CapturedLog log;
        CapturedStderr err;
        auto p = processor("INBOX", c.host, c.password, c.port, c.ca_file);
        EXPECT_FALSE(p->connect()) << c.what;
        p->disconnect();
        EXPECT_TRUE(log.contains("email_processor: Error connecting to email server: ")) << c.what;
        for (const std::string& secret : {c.password, sasl_plain(server.user(), c.password)}) {
            EXPECT_EQ(log.text().find(secret), std::string::npos) << c.what;
            EXPECT_EQ(err.text().find(secret), std::string::npos) << c.what;
        }
    }
}

TEST_F(EmailProcessorTest, FolderNamesAsTypedRefusedFoldersFindNothingMalformedOnesFail)
{
    server.create_folder("My Folder");
    server.add_message(simple_pdf_message("In a folder with a blank", "blank.pdf", pdf_bytes("blank")), "My Folder");
    server.add_message(simple_pdf_message("Inbox mail", "inbox.pdf", pdf_bytes("inbox")));

    // The quoted name, passed as typed, selects the folder whose name has a blank.
    auto quoted = processor("\"My Folder\"");
    ASSERT_EQ(run_import(*quoted).stored.size(), 1u);
    EXPECT_EQ(stored_bytes("EMAIL-1"), pdf_bytes("blank"));

    CapturedLog log;
    auto missing = processor("No Such Folder");
    // Connecting succeeds for a folder that does not exist; the search then fails, is logged, and
    // returns no numbers.
    EXPECT_TRUE(missing->connect());
    EXPECT_TRUE(missing->search_emails().empty());
    missing->disconnect();
    EXPECT_TRUE(log.contains("email_processor: Error searching emails: "));

    // An unbalanced quote makes connect fail.
    EXPECT_FALSE(processor("\"Unclosed")->connect());
}

TEST_F(EmailProcessorTest, LineBreaksInFolderOrCriteriaNeverReachTheServer)
{
    server.create_folder("Archive");
    server.add_message(simple_pdf_message("Inbox mail", "inbox.pdf", pdf_bytes("inbox")));

    // A CR LF in the folder name would start a second command; connect refuses it instead.
    EXPECT_FALSE(processor("INBOX\r\nX1 DELETE Archive")->connect());
    // The explicit length 7 keeps the embedded NUL, which a C-string constructor would cut off.
    EXPECT_FALSE(processor(std::string("INBOX\0X", 7))->connect());
    auto p = processor();
    ASSERT_TRUE(p->connect());
    // Criteria with CR LF or a bare LF give no results rather than reaching the server.
    EXPECT_TRUE(p->search_emails("ALL\r\nX2 DELETE Archive").empty());
    EXPECT_TRUE(p->search_emails("ALL\nX3 DELETE Archive").empty());
    p->disconnect();
    // Archive still existing shows that none of the embedded DELETE commands ran.
    EXPECT_TRUE(server.folder_exists("Archive"));
}

TEST_F(EmailProcessorTest, ProcessEmailsBacksUpFirstAndReportsEachOutcome)
{
    // With an empty mailbox the run warns, yet backs up once, because process_emails backs up
    // before connecting.
    EmailRunResult result = processor()->process_emails();
    EXPECT_EQ(result.status, "warning");
    EXPECT_EQ(result.message, "No emails found matching criteria");
    EXPECT_EQ(backup_calls.size(), 1u);

    server.add_message(simple_pdf_message("One", "one.pdf", pdf_bytes("one")));
    // A failing backup ends the run with an error before any message is fetched or stored.
    backup_error = "backups folder is read-only";
    result = processor()->process_emails();
    EXPECT_EQ(result.status, "error");
    EXPECT_EQ(result.message, "Error processing emails: backups folder is read-only");
    EXPECT_TRUE(store().get_all_documents().empty());
    ASSERT_EQ(server.flags().size(), 1u);
    EXPECT_EQ(server.flags()[0].find("\\Seen"), std::string::npos);  // not even fetched

    backup_error.reset();
    // Third backup; this run stores the one PDF.
    result = processor()->process_emails();
    EXPECT_EQ(result.status, "success");
    EXPECT_EQ(result.message, "Processed 1 emails, saved 1 PDF files");
    ASSERT_EQ(result.saved_files.size(), 1u);
    EXPECT_EQ(result.saved_files[0].file_name, "one.pdf");

    // Wrong password: connect fails after the backup, which makes four backups in all.
    result = processor("INBOX", "localhost", "wrong")->process_emails();
    EXPECT_EQ(result.status, "error");
    EXPECT_EQ(result.message, "Failed to connect to email server");
    EXPECT_EQ(backup_calls.size(), 4u);  // the run without a dialog backs up before it connects
}

TEST_F(EmailProcessorTest, TheProgramsBackupSetIsMadeBeforeAnythingIsStored)
{
    // The backup reads settings.json of the working directory, as the store does.
    ScopedWorkingDirectory cwd(m_dir.path());
    server.add_message(simple_pdf_message("One", "one.pdf", pdf_bytes("one")));
    EmailProcessorOptions options;
    options.port = server.port();
    options.ca_file = server.ca_file();
    EmailProcessor p("localhost", server.user(), server.password(), "INBOX", "download", options);
    const EmailRunResult result = p.process_emails();
    EXPECT_EQ(result.message, "Processed 1 emails, saved 1 PDF files");

    std::vector<fs::path> descriptors;
    // Descriptors are named with the prefix backup_info_; rfind at position 0 tests for that
    // prefix.
    for (const auto& entry : fs::directory_iterator(m_dir / "program" / "backups"))
        if (entry.path().filename().string().rfind("backup_info_", 0) == 0)
            descriptors.push_back(entry.path());
    ASSERT_EQ(descriptors.size(), 1u);
    const auto descriptor = nlohmann::ordered_json::parse(read_text_file(descriptors[0]));
    ASSERT_TRUE(descriptor["database"].is_string()) << descriptor.dump();
    const fs::path copy = m_dir / "program" / "backups" / descriptor["database"].get<std::string>();
    // The backed-up database copy is empty while the live store has one document, so the copy was
    // taken before the PDF was stored.
    EXPECT_TRUE(DocumentDatabase(copy, m_dir / "settings.json").get_all_documents().empty());
    EXPECT_EQ(store().get_all_documents().size(), 1u);
}

TEST(EmailProcessorSubject, CleanedSubjectDecodesEncodedWordsAndReplacesFileNameCharacters)
{
    struct Case {
        std::optional<std::string> subject;
        const char* expected;
    };
    // No subject gives "No Subject". Adjacent encoded words in any charset are decoded and joined
    // without the blank between them. Characters unsafe in file names and control characters,
    // including tab and a decoded line feed, become '_'. Leading, trailing and repeated blanks are
    // kept.
    const Case cases[] = {
        {std::nullopt, "No Subject"},
        {"=?iso-8859-1?q?Re=E7u?= =?utf-8?b?w6k=?=", "Re\xC3\xA7u\xC3\xA9"},
        {"Invoice 12/2025: paid", "Invoice 12_2025_ paid"},
        {"a\\b*c?d\"e<f>g|h\ti", "a_b_c_d_e_f_g_h_i"},
        {"=?utf-8?q?line=0Abreak?=", "line_break"},
        {"  kept  as  is  ", "  kept  as  is  "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmailProcessor::_clean_subject(c.subject), c.expected) << c.subject.value_or("<none>");
}
