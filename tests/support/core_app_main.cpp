// One QCoreApplication for the whole binary: server and store code use Qt Core on their threads, and Qt frees
// its thread data only with an application object.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
