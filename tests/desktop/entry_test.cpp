/*
 * Checks parse_command_line against a table: "--run-web-server" anywhere picks server mode, and
 * the value after the first "--port" becomes the port only when it is a number. That port is
 * parsed even without server mode.
 */
#include "desktop/app_entry.h"

#include <gtest/gtest.h>

struct PortCase {
    const char* name;
    QStringList arguments;
    bool server;
    std::optional<int> port;
};

class EntryArguments : public ::testing::TestWithParam<PortCase> {};

TEST_P(EntryArguments, ChooseModeAndPort)
{
    const EntryMode mode = parse_command_line(GetParam().arguments);
    EXPECT_EQ(mode.run_web_server, GetParam().server);
    EXPECT_EQ(mode.port, GetParam().port);
}

// Each case's name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryArguments,
    ::testing::Values(
        PortCase{"ServerWithPort", {"--run-web-server", "--port", "9090"}, true, 9090},
        PortCase{"PortBeforeSwitch", {"--port", "9090", "x", "--run-web-server"}, true, 9090},
        PortCase{"PortLast", {"--run-web-server", "--port"}, true, std::nullopt},
        PortCase{"PortWord", {"--run-web-server", "--port", "high"}, true, std::nullopt},
        PortCase{"FirstPortCounts", {"--run-web-server", "--port", "x", "--port", "7"}, true, std::nullopt},
        PortCase{"WindowIgnoresPort", {"--port", "9090"}, false, 9090},
        PortCase{"Nothing", {}, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });
