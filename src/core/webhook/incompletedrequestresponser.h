#pragma once

#include "core/config/dbmode.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtCore/QVariant>

#include <atomic>
#include <functional>
#include <memory>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

struct ScanRequest;

// The one-shot thread that, after a restart, hands every file, batch and
// sanitized-file callback that has no final status to the delivery
// services again, starting from its stored retry count, so that the retry
// budget of a callback holds across restarts. A file goes with its result
// document as the file webhook sends it (cut to what the rule lets its
// owner see), a batch with the batch report its webhook sends, a sanitized
// output through the sanitized-file webhook. In database mode
// "impersistent" it does nothing at all.
//
// The scan database, the delivery services and the user and rule stores are
// taken from the registry as they are used, on the replay thread; they must
// outlive the thread. The owner therefore stops it (shouldStop()) and waits
// for it (QThread::wait()) before it deletes any of them; a stop ends the
// replay before the next group or record, in each phase. start() and
// shouldStop() may be called from any thread.
class InCompletedRequestResponser : public QThread
{
public:
    // The registry is not owned.
    InCompletedRequestResponser(ServiceRegistry* registry, DbModeType dbMode);
    ~InCompletedRequestResponser() override;

    // Starts the replay unless it runs; clears an earlier stop request.
    // Hides QThread::start() so that the flag is cleared first.
    void start();
    // Asks a replay that has not finished to stop; does not wait.
    void shouldStop();

protected:
    void run() override;

    // Replays the file (isBatch false) or batch callbacks of the request ids
    // (decimal), loading their records 50 at a time; consumes the list.
    virtual void _handleIncompletedRequests(QList<QString>&& ids, bool isBatch);
    // Replays every pending sanitized-file callback ("data_id", "url",
    // "retry") of the list.
    void _handleInCompletedSanitizedCallback(const QList<QVariant>& entries);

private:
    friend class InCompletedRequestResponserTestAccess;

    bool stopRequested() const { return stopFlag.load(); }

    ServiceRegistry* const registry;
    std::atomic<bool> stopFlag{false};
    const DbModeType dbMode;
    // Watchers of the tests, called on the replay thread: after a group of
    // records was loaded (the ids asked for) and after a record was handed
    // on. Unset otherwise.
    std::function<void(const QString& ids, bool isBatch)> groupLoaded;
    std::function<void(const ScanRequest& request)> recordSent;
};

} // namespace tesk::core
