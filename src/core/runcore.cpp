#include "core/runcore.h"

#include "common/foundation/config/configloader.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/config/coreconfigloader.h"
#include "core/core.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace tesk::core {

namespace {

int g_signalPipeWrite = -1;

void writeSignalByte(int signal)
{
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    // A full pipe already holds a request to quit.
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipeWrite, &byte, 1);
    errno = savedErrno;
}

// Turns SIGINT and SIGTERM into a quit of the application's event loop on
// the thread that built it: the handler only writes a byte to a pipe, which a
// socket notifier of the main thread reads. The service threads block both
// signals, so the handler runs on a thread that may take them.
class QuitOnSignals
{
public:
    QuitOnSignals()
    {
        if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            throw Exception(QStringLiteral("Could not create the signal pipe: %1").arg(qt_error_string(errno)), 0);
        g_signalPipeWrite = m_pipe[1];
        m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            char bytes[16];
            while (::read(m_pipe[0], bytes, sizeof bytes) > 0) {
            }
            QCoreApplication::quit();
        });
        struct sigaction action {};
        action.sa_handler = writeSignalByte;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &m_previousInt);
        ::sigaction(SIGTERM, &action, &m_previousTerm);
    }

    ~QuitOnSignals()
    {
        ::sigaction(SIGINT, &m_previousInt, nullptr);
        ::sigaction(SIGTERM, &m_previousTerm, nullptr);
        m_notifier.reset();
        g_signalPipeWrite = -1;
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }

    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

private:
    int m_pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_previousInt {};
    struct sigaction m_previousTerm {};
};

void report(const QString& message)
{
    std::cerr << message.toStdString() << std::endl;
}

// Writes what the exception says; true when there was one.
bool reportException(const std::exception_ptr& failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        report(e.message());
    } catch (const std::exception& e) {
        report(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        report(QStringLiteral("Unknown exception"));
    }
    return true;
}

// Stops the module's threads; the first failure of the start or a thread.
std::exception_ptr stopModule(Core& core)
{
    try {
        core.stop();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace

int runCore(const QString& configPath)
{
    Log::Logger::init();
    std::unique_ptr<CoreConfigLoader> loader;
    try {
        loader = config::ConfigLoader::create<CoreConfigLoader>(configPath);
        loader->updateConfiguration();
    } catch (...) {
        reportException(std::current_exception());
        return 1;
    }

    int status = 1;
    std::exception_ptr failure;
    std::unique_ptr<Core> core;
    {
        std::unique_ptr<QuitOnSignals> quitOnSignals;
        try {
            quitOnSignals = std::make_unique<QuitOnSignals>();
            core = std::make_unique<Core>(loader.get());
            core->init();
            status = QCoreApplication::exec();
            // A start-up step that a queued signal ran has no caller to
            // throw to: the core kept what it threw and ended the loop.
            failure = core->startFailure();
        } catch (...) {
            failure = std::current_exception();
        }
        if (core) {
            // A start that failed half-way may have started threads: they
            // are stopped before the core deletes what they use.
            std::exception_ptr stopFailure = stopModule(*core);
            if (!failure)
                failure = stopFailure;
        }
        core.reset();
    }
    if (reportException(failure))
        status = 1;
    // The outputs' threads still hold the last lines, among them the
    // module's end: they are written before the process ends.
    Log::Logger::getInstance()->clearOutputs();
    return status;
}

} // namespace tesk::core
