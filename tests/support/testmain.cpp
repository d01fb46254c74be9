#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

// Qt's event loops, sockets and threads want an application object.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
