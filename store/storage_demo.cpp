/*
 * Runs a console demonstration of the two storage strategies and draws the sample images it
 * stores. run_storage_demo prints the plan, waits for a line, makes a QTemporaryDir and hands its
 * path to demonstrate, which builds a folder strategy and a database strategy there, saves one
 * sample through each, reads both back, prints their sizes, deletes them, prints the
 * recommendations and waits again. The other helpers only format and print; every failure is
 * thrown, and the temporary folder still goes when its QTemporaryDir is destroyed.
 */
#include "store/storage_demo.h"

#include "store/storage_options.h"

#include <QColor>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// Heading rules: 80 '=' around the titles, 40 '-' under each numbered step.
const std::string kRule80(80, '=');
const std::string kRule40(40, '-');

// The text's extent is taken as fixed, whatever the text and the font.
constexpr int kTextWidth = 100;
// Paired with the 20-pixel font: a fixed box used only to place the text near the middle.
constexpr int kTextHeight = 20;

// "arial.ttf" from the working directory when it is there; else the system's Arial, which its font
// matching resolves to a metric-compatible face or, failing that, the default font.
QFont sample_font()
{
    QFont font(QStringLiteral("Arial"));
    if (QFileInfo::exists(QStringLiteral("arial.ttf"))) {
        // addApplicationFont gives -1 when the file cannot be loaded; then, or when it names no
        // family, the Arial request stands.
        const int id = QFontDatabase::addApplicationFont(QStringLiteral("arial.ttf"));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        if (!families.isEmpty())
            font = QFont(families.first());
    }
    // Pixel size rather than point size, so the drawn height does not depend on the screen's
    // resolution.
    font.setPixelSize(20);
    return font;
}

void wait_for_enter(std::istream& in)
{
    std::string ignored;
    // End of input or a read error means nobody can press Enter, so the demo stops instead of
    // running on unattended.
    if (!std::getline(in, ignored))
        throw std::runtime_error("no console input: standard input is closed");
}

std::uintmax_t size_or_zero(const fs::path& file)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A file that is missing or cannot be sized shows as 0 bytes rather than failing the demo.
    return ec ? 0 : size;
}

std::string size_text(const std::optional<QImage>& image)
{
    // Called only after the optional was checked to hold an image.
    return "(" + std::to_string(image->width()) + ", " + std::to_string(image->height()) + ")";
}

void print_lines(std::ostream& out, std::initializer_list<const char*> lines)
{
    for (const char* line : lines)
        out << line << '\n';
}

void print_recommendations(std::ostream& out)
{
    out << '\n' << kRule80 << "\nSTORAGE STRATEGY RECOMMENDATIONS\n" << kRule80 << '\n';
    print_lines(out, {"",
                      "Filesystem Storage:",
                      "  Advantages:",
                      "  - Better performance for large files",
                      "  - Direct access to files by other applications",
                      "  - Easier integration with system tools (like printing)",
                      "  - Smaller database size (only metadata stored)",
                      "",
                      "  Disadvantages:",
                      "  - Files can get out of sync with database",
                      "  - Migration requires moving both database and files",
                      "  - Multiple components to back up",
                      "",
                      "Database Storage:",
                      "  Advantages:",
                      "  - All data in a single file (easier to backup/migrate)",
                      "  - No synchronization issues between files and metadata",
                      "  - Better data integrity (atomic transactions)",
                      "  - Simpler application logic",
                      "",
                      "  Disadvantages:",
                      "  - Slower for large files/images",
                      "  - Larger database size",
                      "  - Requires extraction for external program access",
                      "  - Higher memory usage when loading images",
                      "",
                      "Recommendation:",
                      "  - For document scanning with standard resolutions: Either method works well",
                      "  - For high-resolution scans or large volume: Filesystem storage recommended",
                      "  - For maximum portability and simple backup: Database storage recommended",
                      "",
                      "Press Enter to exit demo..."});
    out.flush();
}

// Steps 3 to 10, inside `folder`; the strategies are released when this returns, before the folder goes.
void demonstrate(const fs::path& folder, std::istream& in, std::ostream& out)
{
    // The database strategy gets `folder` as its base but keeps its blobs in db_storage.db; the
    // folder strategy writes into fs_images, which its constructor creates.
    const fs::path db_path = folder / "db_storage.db";
    const std::unique_ptr<DocumentStorageStrategy> fs_storage =
        create_storage_strategy("filesystem", folder / "fs_images");
    const std::unique_ptr<DocumentStorageStrategy> db_storage = create_storage_strategy("database", folder, db_path);

    out << "\nCreating sample images...\n";
    const QImage fs_image = create_sample_image(QStringLiteral("Filesystem Storage Test"));
    // A different text and background from the first sample, so the two saved images can be told
    // apart.
    const QImage db_image = create_sample_image(QStringLiteral("Database Storage Test"), QSize(400, 300),
                                                QStringLiteral("lightblue"));

    out << "\n1. SAVING IMAGES\n" << kRule40 << '\n';
    // The folder strategy returns the full path of the written file, the database strategy the
    // name it was saved under; each reference is what the same strategy's retrieve and delete
    // take.
    const std::string fs_ref = fs_storage->save_document(fs_image, "fs_test_image.png");
    out << "Image saved to filesystem: " << fs_ref << '\n';
    const std::string db_ref = db_storage->save_document(db_image, "db_test_image.png");
    out << "Image saved to database: " << db_ref << '\n';

    out << "\n2. RETRIEVING IMAGES\n" << kRule40 << '\n';
    {
        const auto from_fs = fs_storage->retrieve_document(fs_ref);
        out << (from_fs ? "Successfully retrieved image from filesystem: " + size_text(from_fs)
                        : std::string("Failed to retrieve image from filesystem"))
            << '\n';
        const auto from_db = db_storage->retrieve_document(db_ref);
        out << (from_db ? "Successfully retrieved image from database: " + size_text(from_db)
                        : std::string("Failed to retrieve image from database"))
            << '\n';
    }

    out << "\n3. STORAGE COMPARISON\n" << kRule40 << '\n';
    // The file's size is taken here, while the file still exists, before step 4 deletes it.
    out << "Filesystem storage:\n"
        << "  - File location: " << fs_ref << '\n'
        << "  - File size: " << size_or_zero(fs_ref) << " bytes\n"
        << "  - Direct file access: Yes\n";
    // The database file is measured while the database strategy's connection is still open.
    out << "Database storage:\n"
        << "  - Database path: " << db_path.string() << '\n'
        << "  - Database size: " << size_or_zero(db_path) << " bytes\n"
        << "  - Direct file access: No (requires extraction)\n";

    out << "\n4. DELETING IMAGES\n" << kRule40 << '\n';
    out << (fs_storage->delete_document(fs_ref) ? "Successfully deleted image from filesystem"
                                                : "Failed to delete image from filesystem")
        << '\n';
    out << (db_storage->delete_document(db_ref) ? "Successfully deleted image from database"
                                                : "Failed to delete image from database")
        << '\n';

    print_recommendations(out);
    // The second wait; the strategies are destroyed after it returns, closing the database before
    // the caller removes the folder.
    wait_for_enter(in);
}

}  // namespace

QImage create_sample_image(const QString& text, QSize size, const QString& background, const QString& text_colour)
{
    // RGB888 holds no alpha, so the fill is opaque.
    QImage image(size, QImage::Format_RGB888);
    // fromString takes names such as "lightblue" as well as "#rrggbb"; text it cannot parse gives
    // an invalid colour.
    image.fill(QColor::fromString(background));
    QPainter painter(&image);
    painter.setFont(sample_font());
    painter.setPen(QColor::fromString(text_colour));
    // Halves rounding down also for negative values: -51 gives -26, where plain integer division
    // would give -25.
    const auto half_down = [](int v) { return v >= 0 ? v / 2 : -((1 - v) / 2); };
    // For 400 by 300: x = (400 - 100) / 2 = 150 and y = (300 - 20) / 2 = 140; an image narrower
    // than 100 gives a negative x, and the text then starts left of the edge.
    const int x = half_down(size.width() - kTextWidth);
    const int y = half_down(size.height() - kTextHeight);
    // Top-left corner at (x, y), the way the text's extent is placed; the text may run past the extent.
    painter.drawText(QRect(x, y, size.width() - x, size.height() - y), Qt::AlignLeft | Qt::AlignTop, text);
    // Painting is ended before the image is returned, so the painter no longer draws into it.
    painter.end();
    return image;
}

void run_storage_demo(std::istream& in, std::ostream& out)
{
    out << kRule80 << "\nQUILLBOX STORAGE STRATEGY DEMONSTRATION\n" << kRule80 << '\n';
    print_lines(out, {"", "This demo will:", "1. Create sample images", "2. Save them using both storage strategies",
                      "3. Retrieve them to verify storage worked", "4. Delete them to clean up", "",
                      "Press Enter to continue..."});
    out.flush();
    wait_for_enter(in);

    // The folder and everything in it are removed when `folder` is destroyed at the end of this
    // function, also when demonstrate throws.
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("cannot make a temporary folder: " + folder.errorString().toStdString());
    demonstrate(fs::path(folder.path().toStdString()), in, out);
    out.flush();
}
