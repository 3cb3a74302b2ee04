// One QApplication per GUI test binary, offscreen unless a display is asked for.
#include "tests/support/test_isolation.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    install_test_isolation();
    return test_run_exit_code(RUN_ALL_TESTS());
}
