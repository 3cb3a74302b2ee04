// The pages in a real browser: headless Chromium files a document through the upload page, and the
// document browser lists it and shows its details.
#include "tests/support/browser_driver.h"
#include "tests/webserver/web_fixture.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

TEST_F(WebServerFixture, BrowserFilesADocumentAndTheDocumentBrowserShowsIt)
{
    if (!browser_driver_available())
        GTEST_SKIP() << "node or chromium is not installed";
    const BrowserDriverRun driver = run_browser_driver(QStringLiteral(QUILLBOX_SOURCE_DIR "/tests/webserver/browser_upload.js"),
                                                       QStringLiteral("http://127.0.0.1:%1").arg(port()));
    ASSERT_TRUE(driver.finished);
    ASSERT_EQ(driver.exit_code, 0) << driver.err << driver.out;
    const std::string& out = driver.out;
    const json seen = json::parse(out);

    EXPECT_NE(std::find(seen["categories"].begin(), seen["categories"].end(), "Receipt"), seen["categories"].end());
    const std::string control_number = seen["controlNumber"];
    const auto record = db->get_document_by_control_number(control_number);
    ASSERT_TRUE(record) << control_number;
    EXPECT_EQ(read_text_file(record->file_path), "%PDF-1.4 browser");

    EXPECT_EQ(seen["row"]["cells"], json({"Browser Report", control_number, "Receipt", "2024-06-30",
                                          "financeq2quarterlystatementnorthwindtotals"}));
    const std::string id = std::to_string(record->id);
    EXPECT_EQ(seen["row"]["links"], json({"/document/" + id + "/preview", "/download/" + id}));
    const json& details = seen["details"];
    EXPECT_EQ(details["name"], "Browser Report");
    EXPECT_EQ(details["control_number"], control_number);
    EXPECT_EQ(details["category"], "Receipt");
    EXPECT_EQ(details["date"], "2024-06-30");
    EXPECT_EQ(details["document_type"], "other");
    EXPECT_EQ(details["summary"], "Quarterly statement from Northwind with quarterly totals");
    EXPECT_EQ(details["tags"], "finance, q2, quarterly, statement, northwind, totals");
    EXPECT_EQ(seen["pageInfo"], "Page 1 of 1 (1 document)");
}

TEST_F(WebServerFixture, BrowserTakesAPhotoFromThePhonePageIntoTheUploadForm)
{
    if (!browser_driver_available())
        GTEST_SKIP() << "node or chromium is not installed";
    const BrowserDriverRun driver = run_browser_driver(QStringLiteral(QUILLBOX_SOURCE_DIR "/tests/webserver/browser_phone.js"),
                                                       QStringLiteral("http://127.0.0.1:%1").arg(port()));
    ASSERT_TRUE(driver.finished);
    ASSERT_EQ(driver.exit_code, 0) << driver.err << driver.out;
    const std::string& out = driver.out;
    const json seen = json::parse(out);

    EXPECT_EQ(seen["received"]["name"], "receipt.jpg");
    EXPECT_EQ(seen["received"]["size"], 14);
    EXPECT_EQ(seen["received"]["message"], "Received receipt.jpg from the phone.");
    const auto record = db->get_document_by_control_number(seen["controlNumber"].get<std::string>());
    ASSERT_TRUE(record) << out;
    EXPECT_EQ(record->name, "Phone Receipt");
    EXPECT_EQ(read_text_file(record->file_path),
              std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x80\xfe\x0a", 14));
    // Handed out once: the session and its file are gone.
    const auto status = client->Get("/api/mobile/status/" + seen["sessionId"].get<std::string>());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 404);
    EXPECT_TRUE(!std::filesystem::exists("temp_uploads") || std::filesystem::is_empty("temp_uploads"));
}
