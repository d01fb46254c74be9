#pragma once

#include "common/foundation/thread/basethread.h"

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

class HandleScanPrefThreadTestAccess;

// The one-shot thread that converts the scan preferences rules and workflow
// templates keep in an older form, once the core's modules are ready: first
// for the DLP engine (ids starting with "dlp"), then for the sanitization
// engine (ids starting with "ds"). For each it needs an engine package and a
// definition-database package of the kind in production, waits until exactly
// one engine of the type is active (at most 30 polls, 10 s apart) and runs
// the conversion block's work on this thread with a context of its own. The
// sanitization engine's stored configuration is read once, before either wait.
//
// Threads: the body runs on this thread, without an event loop of its own;
// the update pool, the status manager, the schema configuration and the
// engine kernel are looked up in the registry at each use and answer on
// their threads while this one waits. The stop is the thread's interruption
// request with quit(): a wait between polls ends at once, and once the
// request is seen no service is asked anything more (a pool that already
// stopped answers nothing either). A conversion request the engine already
// has runs to its end, bounded by the kernel's two-minute time-out; stop()
// waits for it, so the services it uses must only go after stop() returned.
// Ownership: launch() makes it without a parent; it deletes itself on the
// launching thread's event loop once finished. The registry and its services
// are not owned.
// Failures: a skipped or timed-out conversion is logged at INFO and not
// retried; a failed one is logged by the block. Nothing is thrown.
class HandleScanPrefThread : public BaseThread
{
public:
    // services: the core's registry, which must hold the update pool and the
    // status manager (and for the conversion the block's services).
    explicit HandleScanPrefThread(ServiceRegistry* services);
    ~HandleScanPrefThread() override;

    // The core's start-up: a thread that deletes itself once finished,
    // started with the caller's priority. The pointer turns null once it is
    // deleted. Call on a thread with an event loop.
    static QPointer<HandleScanPrefThread> launch(ServiceRegistry* services);
    // The core's stop, before it destroys the services: asks the thread to
    // stop and returns once it has ended (a null pointer returns at once).
    // Waits the landed second first, then, while a conversion step is still
    // under way, until that step ends (INFO 9197). On the launching thread.
    static void stop(const QPointer<HandleScanPrefThread>& thread);

protected:
    void runInternal() override;

private:
    friend class HandleScanPrefThreadTestAccess;

    struct Kind;

    // launch() with prepare run on the new object before it starts.
    static QPointer<HandleScanPrefThread> launch(ServiceRegistry* services,
                                                 const std::function<void(HandleScanPrefThread&)>& prepare);

    // Reads the sanitization engine's stored configuration into dsConfig.
    void storeDSConfig();
    void runDLP();
    void runDS();
    void runKind(const Kind& kind, const QString& engineConfig);
    // Waits one poll interval; false when the thread is asked to stop.
    bool pause();
    // Whether the registry holds the pool and the status manager; logs the
    // one that is missing (WARNING 9196).
    bool servicesPresent() const;

    ServiceRegistry* services;
    QString dsConfig;
    // The wait between polls; tests shorten it.
    int pollIntervalMs = 10000;
    // Tests only: called after each poll that found no single active engine,
    // with the engine type and the poll's number (from 1).
    std::function<void(quint32 engineType, int poll)> polled;
};

} // namespace tesk::core
