// The storage demonstration belongs to the store; it is tested here because drawing its sample images'
// text needs the QGuiApplication this binary runs under.
#include "store/storage_demo.h"

#include "tests/support/temp_folder.h"

#include <QDir>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Splits on line ends; a final newline yields no empty last entry, so the count lines up with the
// expected list.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The demonstration's temporary folder is made under TMPDIR, here one of the test's own.
class StorageDemoTest : public ::testing::Test {
protected:
    // Keeps any existing TMPDIR so the destructor can restore it, or unset the variable when there
    // was none.
    StorageDemoTest()
    {
        if (const char* old = std::getenv("TMPDIR"))
            m_old_tmpdir = old;
        ::setenv("TMPDIR", system_temp.path().c_str(), 1);
    }
    // Runs before the members are destroyed, so TMPDIR is restored while system_temp still exists.
    ~StorageDemoTest() override
    {
        if (m_old_tmpdir)
            ::setenv("TMPDIR", m_old_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // True when the demo has removed everything it made under TMPDIR.
    bool system_temp_empty() const { return fs::is_empty(system_temp.path()); }

    TempFolder system_temp;

private:
    std::optional<std::string> m_old_tmpdir;
};

// The rules the demo prints around its headings: 80 '=' for main sections, 40 '-' for steps.
const std::string kRule80(80, '=');
const std::string kRule40(40, '-');

TEST_F(StorageDemoTest, PrintsEveryStepAndLeavesNoFolderBehind)
{
    // Two line ends for the two Enter waits; the typed text before the first one is read and
    // dropped.
    std::istringstream in("typed text is ignored\n\n");
    std::ostringstream out;
    run_storage_demo(in, out);
    // The demo's temporary folder is removed even on success, before the printed output is
    // checked.
    EXPECT_TRUE(system_temp_empty());

    // Lines with a "~" are patterns: paths and sizes vary from run to run.
    const std::vector<std::string> expected = {
        kRule80, "QUILLBOX STORAGE STRATEGY DEMONSTRATION", kRule80, "", "This demo will:", "1. Create sample images",
        "2. Save them using both storage strategies", "3. Retrieve them to verify storage worked",
        "4. Delete them to clean up", "", "Press Enter to continue...", "", "Creating sample images...", "",
        "1. SAVING IMAGES", kRule40, "~Image saved to filesystem: /.+/fs_images/fs_test_image\\.png",
        "Image saved to database: db_test_image.png", "", "2. RETRIEVING IMAGES", kRule40,
        "Successfully retrieved image from filesystem: (400, 300)",
        "Successfully retrieved image from database: (400, 300)", "", "3. STORAGE COMPARISON", kRule40,
        "Filesystem storage:", "~  - File location: /.+/fs_images/fs_test_image\\.png", "~  - File size: [1-9][0-9]* bytes",
        "  - Direct file access: Yes", "Database storage:", "~  - Database path: /.+/db_storage\\.db",
        "~  - Database size: [1-9][0-9]* bytes", "  - Direct file access: No (requires extraction)", "",
        "4. DELETING IMAGES", kRule40, "Successfully deleted image from filesystem",
        "Successfully deleted image from database", "", kRule80, "STORAGE STRATEGY RECOMMENDATIONS", kRule80, "",
        "Filesystem Storage:", "  Advantages:", "  - Better performance for large files",
        "  - Direct access to files by other applications", "  - Easier integration with system tools (like printing)",
        "  - Smaller database size (only metadata stored)", "", "  Disadvantages:",
        "  - Files can get out of sync with database", "  - Migration requires moving both database and files",
        "  - Multiple components to back up", "", "Database Storage:", "  Advantages:",
        "  - All data in a single file (easier to backup/migrate)",
        "  - No synchronization issues between files and metadata", "  - Better data integrity (atomic transactions)",
        "  - Simpler application logic", "", "  Disadvantages:", "  - Slower for large files/images",
        "  - Larger database size", "  - Requires extraction for external program access",
        "  - Higher memory usage when loading images", "", "Recommendation:",
        "  - For document scanning with standard resolutions: Either method works well",
        "  - For high-resolution scans or large volume: Filesystem storage recommended",
        "  - For maximum portability and simple backup: Database storage recommended", "",
        "Press Enter to exit demo..."};
    const std::vector<std::string> printed = lines_of(out.str());
    // ASSERT stops the test when the line count differs, before the loop indexes past printed's
    // end.
    ASSERT_EQ(printed.size(), expected.size()) << out.str();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // An entry starting with '~' is matched as a regex after the '~'; every other entry must
        // match exactly.
        if (!expected[i].empty() && expected[i][0] == '~')
            EXPECT_TRUE(std::regex_match(printed[i], std::regex(expected[i].substr(1)))) << printed[i];
        else
            EXPECT_EQ(printed[i], expected[i]) << "line " << i;
    }
    // Both references name the one temporary folder, which is gone now.
    EXPECT_EQ(fs::path(printed[16].substr(27)).parent_path().parent_path(), fs::path(printed[31].substr(19)).parent_path());
}

TEST_F(StorageDemoTest, ClosedInputFailsBeforeAnythingIsMadeAndAtTheEndAfterAllOutput)
{
    std::istringstream closed("");
    std::ostringstream out;
    // With no input, the first wait for Enter throws.
    EXPECT_THROW(run_storage_demo(closed, out), std::runtime_error);
    // The first prompt is the last line printed, and the empty TMPDIR below shows nothing was made
    // before it.
    EXPECT_EQ(lines_of(out.str()).back(), "Press Enter to continue...");
    EXPECT_TRUE(system_temp_empty());

    // Enter once, then end of input: the second wait fails after all output; the folder still goes.
    std::istringstream once("\n");
    std::ostringstream all;
    // The demo runs through every step and throws only at the final wait.
    EXPECT_THROW(run_storage_demo(once, all), std::runtime_error);
    EXPECT_EQ(lines_of(all.str()).back(), "Press Enter to exit demo...");
    // The temporary folder is removed even though the run ended in an exception.
    EXPECT_TRUE(system_temp_empty());
}

TEST(SampleImage, BackgroundFilledAndTextDrawnFromItsTopLeftCorner)
{
    // An explicit 400 by 300 size, in the RGB888 format the checks below rely on.
    const QImage image = create_sample_image("Database Storage Test", QSize(400, 300), "lightblue");
    EXPECT_EQ(image.size(), QSize(400, 300));
    EXPECT_EQ(image.format(), QImage::Format_RGB888);
    // The corner is untouched by text, so it shows the background colour asked for.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(0xAD, 0xD8, 0xE6));
    int dark_inside = 0, dark_outside = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Pixels with lightness under 100 count as drawn text; the light background never
            // does.
            if (image.pixelColor(x, y).lightness() >= 100)
                continue;
            (x >= 150 && y >= 140 && y < 170 ? dark_inside : dark_outside) += 1;
        }
    }
    // More than 50 dark pixels fall from x 150 onward, within rows 140 to 169, and none fall
    // outside that band, so the text sits in one place.
    EXPECT_GT(dark_inside, 50);
    EXPECT_EQ(dark_outside, 0);
    // The one-argument form has a white background, and (399, 299) lies inside it, as in a 400 by
    // 300 image.
    EXPECT_EQ(create_sample_image("x").pixelColor(399, 299), QColor(Qt::white));
}

}  // namespace
