#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>

namespace tesk {

class BaseThread;
class EventLoopThread;

// A named group of service threads, started as lists and stopped together.
// The threads belong to their creator; the module never deletes them.
class Module
{
public:
    explicit Module(const QString& name);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Add a thread to the normal, first-start or no-database list; each quits
    // when the application is about to quit.
    void manageThread(EventLoopThread* thread);
    void manageInitThread(EventLoopThread* thread);
    void manageNoDBThread(EventLoopThread* thread);

    // Start a list. Any started thread that finishes ends the application's
    // event loop.
    virtual void init();
    virtual void firstInit();
    virtual void noDBInit();

    void prepareToShutdown();
    // Stops every normal thread with stopOne; if one of them had failed, the
    // first failure in list order is thrown afterwards.
    void shutdown(const std::function<void(BaseThread*)>& stopOne);
    // Waits for each normal thread without limit.
    virtual void stop();
    // Waits at most about a second for each normal thread.
    virtual void kill();

private:
    friend class ModuleTestAccess;

    void manage(QList<EventLoopThread*>& list, EventLoopThread* thread);
    void start(const QList<EventLoopThread*>& list, quint64 messageId, const QString& message);

    QString m_name;
    QList<EventLoopThread*> m_threads;
    QList<EventLoopThread*> m_initThreads;
    QList<EventLoopThread*> m_noDBThreads;
};

} // namespace tesk
