/*
 * Starts lists of service threads and stops the normal one, tying their lives to the application's
 * event loop in both directions: its end asks the managed threads to quit, and a started thread's
 * end quits it. Threads must be added after the application object exists and before their list is
 * started.
 */
#include "common/foundation/thread/module.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "common/foundation/thread/eventloopthread.h"
#include "common/foundation/version.h"

#include <QtCore/QCoreApplication>

#include <google/protobuf/stubs/common.h>

namespace tesk {

Module::Module(const QString& name)
    : m_name(name)
{
    TESK_LOG(Log::INFO, 356, baseLogCategory(), QStringLiteral("==== START ===="),
             Log::LogParameter(QStringLiteral("version"), getVersion()));
}

Module::~Module()
{
    // Frees protobuf's global data, after which nothing in the process may use protobuf; destroy
    // the module after its last user.
    google::protobuf::ShutdownProtobufLibrary();
    TESK_LOG(Log::INFO, 357, baseLogCategory(), QStringLiteral("==== END ===="));
}

void Module::manage(QList<EventLoopThread*>& list, EventLoopThread* thread)
{
    list.append(thread);
    // Queued, so the quit is carried out by the thread's own event loop, behind the events already
    // posted to it.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, thread, &QThread::quit,
                     Qt::QueuedConnection);
}

void Module::manageThread(EventLoopThread* thread)
{
    manage(m_threads, thread);
}

void Module::manageInitThread(EventLoopThread* thread)
{
    manage(m_initThreads, thread);
}

void Module::manageNoDBThread(EventLoopThread* thread)
{
    manage(m_noDBThreads, thread);
}

void Module::start(const QList<EventLoopThread*>& list, quint64 messageId, const QString& message)
{
    TESK_LOG(Log::INFO, messageId, baseLogCategory(), message, Log::LogParameter(QStringLiteral("name"), m_name));
    for (EventLoopThread* thread : list) {
        // Connected first: a thread that ends at once would otherwise finish
        // unseen. The quit is queued to the main thread, so it also holds
        // when the thread ends before the event loop runs.
        QObject::connect(thread, &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit);
        thread->start(QThread::InheritPriority);
    }
}

void Module::init()
{
    start(m_threads, 158, QStringLiteral("Starting module"));
}

void Module::firstInit()
{
    start(m_initThreads, 4078, QStringLiteral("Starting first init module"));
}

void Module::noDBInit()
{
    start(m_noDBThreads, 4457, QStringLiteral("Starting no-DB init module"));
}

void Module::prepareToShutdown()
{
    TESK_LOG(Log::INFO, 4636, baseLogCategory(), QStringLiteral("Ready to shutdown Corvane Core service"));
    for (EventLoopThread* thread : std::as_const(m_threads))
        thread->requestInterruption();
}

void Module::shutdown(const std::function<void(BaseThread*)>& stopOne)
{
    prepareToShutdown();
    const auto stopAll = [&] {
        for (EventLoopThread* thread : std::as_const(m_threads))
            stopOne(thread);
    };
    // Does nothing for a thread that has not failed. If the second of three failed, its call first
    // stops all three through stopAll and then throws, so the stopAll below is not reached. A
    // failure that only appears during that last stopAll is not thrown here.
    for (EventLoopThread* thread : std::as_const(m_threads))
        thread->checkAndRethrowException(stopAll);
    stopAll();
}

void Module::stop()
{
    shutdown([](BaseThread* thread) { thread->waitForeverForQuit(); });
}

void Module::kill()
{
    // The threads are waited for one after another, so three that do not end take about three
    // seconds.
    shutdown([](BaseThread* thread) { thread->waitForQuit(); });
}

} // namespace tesk
