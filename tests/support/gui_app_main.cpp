// One QGuiApplication per test binary of widget-free code (images, fonts, the script engine), offscreen.
#include "tests/support/test_isolation.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    install_test_isolation();
    return test_run_exit_code(RUN_ALL_TESTS());
}
