// The core as a program of its own, for the tests that run it as a child
// process: the one argument is the path of its INI file.

#include "core/runcore.h"

#include <QtCore/QCoreApplication>

#include <iostream>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::cerr << "Usage: " << argv[0] << " <configuration file>" << std::endl;
        return 1;
    }
    return tesk::core::runCore(QString::fromLocal8Bit(argv[1]));
}
