// The QR encoder checked against an independent decoder, and the LAN address discovery.
#include "tests/support/qr_decode.h"
#include "http/lan_address.h"
#include "http/qr_code.h"

#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <sched.h>
#include <stdexcept>
#include <thread>

TEST(QrCode, DecodesToTheTextAtTheAskedGeometry)
{
    // Decoding uses the zbar tools, so without them the test fails at once with the setup hint.
    ASSERT_TRUE(zbar_available()) << "scripts/setup --tests installs zbar-tools";
    const struct {
        std::string text;
        http::QrErrorCorrection level;
        int modules;  // the smallest version that holds the text
    } cases[] = {
        {"HELLO", http::QrErrorCorrection::L, 21},
        {"http://192.0.2.2:8080/mobile/upload/3f9a01bc-0d4e-4a6b-9c3e-2b7f1a5d8e90", http::QrErrorCorrection::M, 37},
        {"http://10.0.0.7:41234/upload", http::QrErrorCorrection::L, 25},
    };
    for (const auto& c : cases) {
        const QImage image = http::qr_code_image(c.text, c.level);
        // Each module is 10 pixels, and there are 4 modules of quiet zone on each side. For
        // example, 21 modules give (21 + 8) × 10 = 290 pixels.
        EXPECT_EQ(image.width(), (c.modules + 8) * 10) << c.text;
        EXPECT_EQ(image.height(), image.width());
        // The quiet zone is white, the finder pattern's corner black.
        EXPECT_EQ(qGray(image.pixel(39, 39)), 255);
        EXPECT_EQ(qGray(image.pixel(40, 40)), 0);
        const QByteArray png = http::png_bytes(image);
        EXPECT_TRUE(png.startsWith("\x89PNG"));
        // value_or("(none)") makes a failed decode show up plainly in the failure message.
        EXPECT_EQ(decode_qr_png(png).value_or("(none)"), c.text);
    }
    const std::string url = http::png_data_url(http::qr_code_image("HELLO", http::QrErrorCorrection::M));
    ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
    // "data:image/png;base64," is 22 characters, so substr(22) is just the base64 text. A decoding
    // error gives an empty array instead of partial bytes.
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(url.substr(22)),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    EXPECT_EQ(decode_qr_png(png).value_or("(none)"), "HELLO");
}

TEST(QrCode, TextsNoVersionHoldsAreRefused)
{
    // 3000 bytes are more than any version holds at level M.
    EXPECT_THROW(http::qr_code_image(std::string(3000, 'x'), http::QrErrorCorrection::M), std::invalid_argument);
    // The string holds a NUL byte in the middle, and the length 3 keeps that byte.
    EXPECT_THROW(http::qr_code_image(std::string("a\0b", 3), http::QrErrorCorrection::M), std::invalid_argument);
}

TEST(LanAddress, TheRoutedSourceAddressOrLoopback)
{
    // What the system itself names as the source towards the probe address.
    QProcess route;
    // ip's one-line output names the source address after the word "src"; the word that follows is
    // taken as the expected answer.
    route.start(QStringLiteral("ip"), {QStringLiteral("-4"), QStringLiteral("-o"), QStringLiteral("route"),
                                       QStringLiteral("get"), QString::fromLatin1(http::kDefaultLanProbeAddress)});
    // Stays loopback if ip fails, takes more than 10 s, or prints no src.
    std::string expected = "127.0.0.1";
    if (route.waitForFinished(10000) && route.exitCode() == 0) {
        const QStringList words = QString::fromUtf8(route.readAllStandardOutput()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const qsizetype src = words.indexOf(QStringLiteral("src"));
        if (src >= 0 && src + 1 < words.size())
            expected = words[src + 1].toStdString();
    }
    EXPECT_EQ(http::lan_address(), expected);

    // A loopback probe must give loopback, an unreadable probe must fall back to loopback, and an
    // empty probe must give the default answer again.
    http::set_lan_probe_address("127.0.0.1");
    EXPECT_EQ(http::lan_address(), "127.0.0.1");
    http::set_lan_probe_address("not an address");
    EXPECT_EQ(http::lan_address(), "127.0.0.1");
    http::set_lan_probe_address("");
    EXPECT_EQ(http::lan_address(), expected);
}

TEST(LanAddress, NoNetworkRouteGivesLoopback)
{
    // A thread of its own in an empty network namespace: not even the loopback interface is up there.
    std::string found;
    bool isolated = false;
    // unshare on its own thread, joined at once, so the new network namespace never reaches the
    // test's other threads.
    std::thread([&] {
        isolated = ::unshare(CLONE_NEWNET) == 0;
        if (isolated)
            found = http::lan_address();
    }).join();
    // Without the right to make a namespace, the test is skipped rather than failed.
    if (!isolated)
        GTEST_SKIP() << "no permission for a network namespace";
    EXPECT_EQ(found, "127.0.0.1");
}
