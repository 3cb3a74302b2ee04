// One QCoreApplication for the whole binary: server and store code use Qt Core on their threads, and Qt frees
// its thread data only with an application object.
#include "tests/support/test_isolation.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    install_test_isolation();
    return test_run_exit_code(RUN_ALL_TESTS());
}
