#include "common/foundation/log/logger.h"

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

// Qt's event loops, sockets and threads want an application object.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    // As in the product: the logger exists before anything logs.
    Log::Logger::init();
    return RUN_ALL_TESTS();
}
