// The pages in a real browser: headless Chromium files a document through the upload page, and the
// document browser lists it and shows its details, on a phone's width as on a desktop's.
#include "tests/support/browser_driver.h"
#include "tests/webserver/web_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

using json = nlohmann::json;

namespace {

// Runs a driver script of this folder against the fixture's server: base address, chromium, a fresh
// profile folder, then `extra`. Its one JSON line, or a failure with what it wrote.
class BrowserTest : public WebServerFixture {
protected:
    // The skip check runs before the fixture's own SetUp, and m_ready is set only once it has
    // passed, so a skipped test never starts a server.
    void SetUp() override
    {
        if (!browser_driver_available())
            GTEST_SKIP() << "node or chromium is not installed";
        m_ready = true;
        WebServerFixture::SetUp();
    }

    // GoogleTest still calls TearDown after a skip in SetUp, so m_ready keeps it from tearing down
    // a server that was never started.
    void TearDown() override
    {
        if (m_ready)
            WebServerFixture::TearDown();
    }

    // The script path is built from the source folder and the base address from the fixture's
    // port. A script that does not finish, or exits nonzero, records a failure with its error
    // stream and then its output, and returns a null json. json::parse throws if the output is not
    // valid JSON.
    json drive(const char* script, const QStringList& extra = {})
    {
        const BrowserDriverRun run =
            run_browser_driver(QStringLiteral(QUILLBOX_SOURCE_DIR "/tests/webserver/") + QLatin1String(script),
                               QStringLiteral("http://127.0.0.1:%1").arg(port()), extra);
        if (!run.finished) {
            ADD_FAILURE() << script << " did not finish";
            return {};
        }
        if (run.exit_code != 0) {
            ADD_FAILURE() << script << ": " << run.err << run.out;
            return {};
        }
        return json::parse(run.out);
    }

private:
    // Set in SetUp only after the skip check has passed.
    bool m_ready = false;
};

}  // namespace

TEST_F(BrowserTest, BrowserFilesADocumentAndTheDocumentBrowserShowsIt)
{
    // A null result means drive has already recorded why, so the test stops here.
    const json seen = drive("browser_upload.js");
    ASSERT_FALSE(seen.is_null());

    // The upload page's category choices must include "Receipt".
    EXPECT_NE(std::find(seen["categories"].begin(), seen["categories"].end(), "Receipt"), seen["categories"].end());
    // The control number comes from the page and is looked up in the database, so the stored
    // record and the file on disk are checked as well as what the browser showed.
    const std::string control_number = seen["controlNumber"];
    const auto record = db->get_document_by_control_number(control_number);
    ASSERT_TRUE(record) << control_number;
    EXPECT_EQ(read_text_file(record->file_path), "%PDF-1.4 browser");

    // The row's cells are name, control number, category and date. The last cell holds the same
    // words as the details' tags, in the same order, run together with no separators.
    EXPECT_EQ(seen["row"]["cells"], json({"Browser Report", control_number, "Receipt", "2024-06-30",
                                          "financeq2quarterlystatementnorthwindtotals"}));
    const std::string id = std::to_string(record->id);
    // Both links are built from the database id, not from the control number.
    EXPECT_EQ(seen["row"]["links"], json({"/document/" + id + "/preview", "/download/" + id}));
    const json& details = seen["details"];
    EXPECT_EQ(details["name"], "Browser Report");
    EXPECT_EQ(details["control_number"], control_number);
    EXPECT_EQ(details["category"], "Receipt");
    EXPECT_EQ(details["date"], "2024-06-30");
    EXPECT_EQ(details["document_type"], "other");
    EXPECT_EQ(details["summary"], "Quarterly statement from Northwind with quarterly totals");
    EXPECT_EQ(details["tags"], "finance, q2, quarterly, statement, northwind, totals");
    // One stored document gives exactly one page.
    EXPECT_EQ(seen["pageInfo"], "Page 1 of 1 (1 document)");
}

TEST_F(BrowserTest, BrowserTakesAPhotoFromThePhonePageIntoTheUploadForm)
{
    const json seen = drive("browser_phone.js");
    ASSERT_FALSE(seen.is_null());

    EXPECT_EQ(seen["received"]["name"], "receipt.jpg");
    // Fourteen is the length of the byte string checked against the stored file below.
    EXPECT_EQ(seen["received"]["size"], 14);
    EXPECT_EQ(seen["received"]["message"], "Received receipt.jpg from the phone.");
    const auto record = db->get_document_by_control_number(seen["controlNumber"].get<std::string>());
    ASSERT_TRUE(record) << seen;
    EXPECT_EQ(record->name, "Phone Receipt");
    // The length is given explicitly because the bytes contain a zero byte, and the char pointer
    // constructor would stop there.
    EXPECT_EQ(read_text_file(record->file_path),
              std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x80\xfe\x0a", 14));
    // Handed out once: the session and its file are gone.
    const auto status = client->Get("/api/mobile/status/" + seen["sessionId"].get<std::string>());
    // A missing answer fails the test before its status is read.
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 404);
    // The temporary upload folder, relative to the working directory, may be absent or empty, but
    // must not hold a leftover file.
    EXPECT_TRUE(!std::filesystem::exists("temp_uploads") || std::filesystem::is_empty("temp_uploads"));
}

namespace {

// Eighteen tags. Their order matters: the phone test checks that the visible chips are a prefix of
// this exact order.
const std::vector<std::string> kManyTags = {
    "finance", "quarterly", "statement", "northwind", "totals", "q2", "2024", "bank", "transfer", "audit",
    "archive", "signed", "original", "tax", "deductible", "reviewed", "approved", "scanned"};

// A list as people have one: long names with and without blanks, a long category, many tags, a tag
// with no break in it, and documents with a few or no tags; twelve, one page.
void add_realistic_list(const std::function<void(const std::string& name, const std::string& category,
                                                 const std::string& date, const std::string& tags)>& add)
{
    // Joined with ", " and no leading separator, giving "finance, quarterly, statement, …".
    std::string many;
    for (const auto& tag : kManyTags)
        many += (many.empty() ? "" : ", ") + tag;
    // Only this document carries all of kManyTags. The width test asserts that some row has
    // exactly these tags.
    add("Quarterly statement of Northwind Traders for the second quarter with annex and corrections", "Bank Statement",
        "2024-06-30", many);
    add("Scan_2024-06-30_IMG_00012345678901234567_supermarket_receipt_final_version.pdf", "Receipt", "2024-06-29",
        "groceries, supermarket, food");
    // A single tag with no break opportunity tests wrapping without sideways scrolling.
    add("Pension letter", "Insurance and pension correspondence", "2024-06-28",
        "extraordinarilylongtagwithoutanybreakopportunity, pension");
    // A document with no tags at all.
    add("Electricity bill June", "Invoice", "2024-06-27", "");
    // Eight receipts dated 2024-05-10 to 2024-05-17 make twelve documents with the four above,
    // which matches the twelve rows asserted in the test.
    for (int i = 0; i < 8; ++i)
        add("Receipt " + std::to_string(i + 1), "Receipt", "2024-05-" + std::to_string(10 + i), "shop, cash");
}

// Width, height, whether the device is a phone, the screenshot's name.
struct DeviceCase {
    int width;
    int height;
    bool phone;
    const char* screenshot;
};

// GoogleTest uses this to print the parameter in failure messages, for example "390x844 phone".
void PrintTo(const DeviceCase& device, std::ostream* out)
{
    *out << device.width << "x" << device.height << (device.phone ? " phone" : " desktop");
}

class DocumentBrowserWidth : public BrowserTest, public ::testing::WithParamInterface<DeviceCase> {};

}  // namespace

TEST_P(DocumentBrowserWidth, FitsWithoutSidewaysScrollingAndKeepsButtonsAndTagsReachable)
{
    // number is incremented before each use, so the control numbers run from DOC-10000001 to
    // DOC-10000012.
    const DeviceCase device = GetParam();
    int number = 10000000;
    add_realistic_list([&](const std::string& name, const std::string& category, const std::string& date,
                           const std::string& tags) {
        NewDocumentOptions options;
        options.tags = tags;
        // Every document gets the same small file. Only name, category, date and tags vary.
        add_document(name, "DOC-" + std::to_string(++number), category, date, "scan.pdf", "%PDF-1.4", options);
    });
    // Screenshots are kept under the program folder so they can be inspected after the run.
    const auto shots = std::filesystem::path(QUILLBOX_PROGRAM_DIR) / "screenshots";
    std::filesystem::create_directories(shots);
    const auto screenshot = shots / device.screenshot;
    // The script takes width, height, a "1" or "0" phone flag and the screenshot path, after the
    // base address, chromium and profile folder.
    const json seen = drive("browser_documents_width.js",
                            {QString::number(device.width), QString::number(device.height),
                             device.phone ? QStringLiteral("1") : QStringLiteral("0"),
                             QString::fromStdString(screenshot.string())});
    ASSERT_FALSE(seen.is_null());
    // std::filesystem::file_size throws if the script wrote no screenshot at all.
    EXPECT_TRUE(std::filesystem::file_size(screenshot) > 0);

    // The page's width: the device's, less a desktop's scroll bar.
    const double width = seen["list"]["clientWidth"];
    // A width below the device's by up to 20 is allowed. For 1280 that admits 1261 through 1280.
    EXPECT_GT(width, device.width - 20);
    EXPECT_LE(width, device.width);
    EXPECT_LE(seen["list"]["scrollWidth"], width) << "the list scrolls sideways";
    EXPECT_LE(seen["withDetails"]["scrollWidth"], width) << "the details scroll sideways";
    // Turned compares against its own clientWidth, since the rotated viewport has a different
    // width.
    EXPECT_LE(seen["turned"]["scrollWidth"], seen["turned"]["clientWidth"]) << "turned, the page scrolls sideways";
    // The desktop keeps its table; the phone lists one block per document.
    EXPECT_EQ(seen["header"] == "none", device.phone) << seen["header"];

    const json& rows = seen["rows"];
    ASSERT_EQ(rows.size(), 12u) << seen;
    bool found_many = false;
    for (const json& row : rows) {
        // Rows render as table rows only on the desktop. On the phone each row is a block.
        EXPECT_EQ(row["display"] == "table-row", !device.phone) << row["display"];
        EXPECT_LE(row["nameRight"].get<double>(), width) << row["id"];
        // Each row must expose exactly three buttons.
        ASSERT_EQ(row["buttons"].size(), 3u) << row;
        for (const json& button : row["buttons"]) {
            EXPECT_GE(button["left"].get<double>(), 0) << button;
            EXPECT_LE(button["right"].get<double>(), width) << button;
            EXPECT_EQ(button["scrollX"], 0) << "reaching " << button["text"] << " scrolled sideways";
            EXPECT_TRUE(button["reachable"]) << "a tap at its centre misses " << button;
            if (device.phone) {
                // On a phone every button must be at least 40 tall.
                EXPECT_GE(button["height"].get<double>(), 40) << "too small to tap: " << button;
            }
        }
        const auto tags = row["tags"].get<std::vector<std::string>>();
        const auto visible = row["visibleTags"].get<std::vector<std::string>>();
        if (tags == kManyTags)
            found_many = true;
        // The desktop, and any row with at most two tags, shows every tag and no "+N" chip.
        // "groceries, supermarket, food" has three tags, so on the phone it takes the limited path
        // below.
        if (!device.phone || tags.size() <= 2) {
            EXPECT_EQ(visible, tags) << row;
            EXPECT_TRUE(row["more"].empty()) << row;
            continue;
        }
        // On the phone, chips wrap onto at most two lines, and the visible ones are the leading
        // tags in order.
        EXPECT_LE(row["tagLines"], 2) << row;
        ASSERT_LE(visible.size(), tags.size());
        EXPECT_TRUE(std::equal(visible.begin(), visible.end(), tags.begin())) << "the first tags show: " << row;
        if (visible.size() < tags.size()) {
            // For example, 18 tags with 7 visible must give exactly one chip reading "+11".
            EXPECT_EQ(row["more"], json({"+" + std::to_string(tags.size() - visible.size())})) << row;
        } else {
            EXPECT_TRUE(row["more"].empty()) << row;
        }
    }
    // Proves the eighteen-tag row was actually reached, so the "+N" checks had something to test.
    ASSERT_TRUE(found_many);
    // Desktops run no rotation or expansion step, and report no expansion.
    if (!device.phone) {
        EXPECT_TRUE(seen["expanded"].is_null()) << "a desktop shows every tag";
        return;
    }
    // Turned sideways the phone is wide enough for the table again, which shows every tag; turned
    // back, the chips are limited again.
    for (const json& row : seen["turned"]["rows"]) {
        EXPECT_EQ(row["display"], "table-row");
        EXPECT_EQ(row["visibleTags"], row["tags"]) << "turned: " << row;
        EXPECT_TRUE(row["more"].empty()) << "turned: " << row;
    }
    // The rows turned back are matched by index, so the page must keep the same row order after
    // rotating twice.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(seen["back"][i]["visibleTags"], rows[i]["visibleTags"]) << "turned back: " << seen["back"][i];
        EXPECT_EQ(seen["back"][i]["more"], rows[i]["more"]) << "turned back: " << seen["back"][i];
    }
    // Eighteen tags never fit two lines of a phone: "+N" holds the rest, and a tap shows them all.
    ASSERT_FALSE(seen["expanded"].is_null()) << "no +N chip on the phone";
    EXPECT_EQ(seen["afterExpand"]["visibleTags"], json(kManyTags));
    EXPECT_TRUE(seen["afterExpand"]["more"].empty());
}

// The name generator gives readable test names, Phone390 and Desktop1280, instead of numeric
// indices.
INSTANTIATE_TEST_SUITE_P(Devices, DocumentBrowserWidth,
                         ::testing::Values(DeviceCase{390, 844, true, "documents_390x844.png"},
                                           DeviceCase{1280, 800, false, "documents_1280x800.png"}),
                         [](const auto& info) { return info.param.phone ? "Phone390" : "Desktop1280"; });
