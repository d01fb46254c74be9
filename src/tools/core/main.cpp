// quillon-core: the Quillon server. Runs the core on an INI file in the
// foreground until SIGINT or SIGTERM; the exit status is runCore's.

#include "core/config/coreconfigloader.h"
#include "core/runcore.h"

#include "common/foundation/version.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <cstdlib>
#include <iostream>
#include <optional>

namespace {

void printUsage(std::ostream& out)
{
    out << "Usage: quillon-core [--config PATH]\n"
           "Runs the Quillon core in the foreground until SIGINT or SIGTERM.\n"
           "\n"
           "  --config PATH  the INI file to run on (default "
        << tesk::core::DEFAULT_CORE_CONFIGPATH.toStdString()
        << ")\n"
           "  -h, --help     print this text and exit\n"
           "  --version      print the core's version and exit\n";
}

enum class Action { Run, Help, Version };

struct Arguments
{
    Action action = Action::Run;
    QString configPath = tesk::core::DEFAULT_CORE_CONFIGPATH;
};

// Nothing when the arguments are wrong; what was wrong is on standard error.
std::optional<Arguments> parse(const QStringList& arguments)
{
    Arguments parsed;
    bool configGiven = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            parsed.action = Action::Help;
        } else if (argument == QLatin1String("--version")) {
            parsed.action = Action::Version;
        } else if (argument == QLatin1String("--config") || argument.startsWith(QLatin1String("--config="))) {
            QString path;
            if (argument.contains(u'=')) {
                path = argument.mid(argument.indexOf(u'=') + 1);
            } else if (i + 1 < arguments.size()) {
                path = arguments.at(++i);
            }
            if (path.isEmpty() || configGiven) {
                std::cerr << "quillon-core: " << (configGiven ? "--config given twice" : "--config needs a path")
                          << "\n";
                return std::nullopt;
            }
            configGiven = true;
            parsed.configPath = path;
        } else {
            std::cerr << "quillon-core: unknown argument \"" << argument.toStdString() << "\"\n";
            return std::nullopt;
        }
    }
    return parsed;
}

} // namespace

int main(int argc, char** argv)
{
    // Without TZ, the C library looks at /etc/localtime again at every
    // conversion to local time, and every log line's time took that look.
    // Named, it is read once: a changed zone applies from the next start.
    setenv("TZ", ":/etc/localtime", 0);
    QCoreApplication application(argc, argv);
    const std::optional<Arguments> arguments = parse(QCoreApplication::arguments());
    if (!arguments) {
        printUsage(std::cerr);
        return 1;
    }
    switch (arguments->action) {
    case Action::Help:
        printUsage(std::cout);
        return 0;
    case Action::Version:
        std::cout << "quillon-core " << tesk::getVersion().toStdString() << std::endl;
        return 0;
    case Action::Run:
        break;
    }
    return tesk::core::runCore(arguments->configPath);
}
