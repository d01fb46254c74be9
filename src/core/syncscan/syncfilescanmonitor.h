#pragma once

#include "core/syncscan/syncfilescaninfo.h"
#include "core/syncscan/syncfilescantimeoutlistener.h"

#include "common/foundation/thread/eventloopthread.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>

#include <atomic>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

class QSocketNotifier;

namespace tesk {
class ServiceRegistry;
}

namespace tesk::protocol {
class BackendMsg;
}

namespace tesk::core {

class ScanDb;

// Keeps the client connections of synchronous scans while their workflows
// scan, one entry per workflow id, and ends each entry exactly once: by the
// workflow's reply, written on the replying run's own thread; by the wait
// time-out (408 with the data id) or by the client going away (its scan is
// cancelled), both seen on the monitor's thread through one epoll instance
// that watches each entry's connection and one timer, due at the earliest
// wait's end; or by the thread ending (no reply). addItem and sendResult take no thread hop: they set
// the watches up and take them down themselves. The mutex guards the table
// and the deadlines only. The registry is not owned.
class SyncFileScanMonitor : public EventLoopThread, public SyncFileScanTimeoutListener
{
    Q_OBJECT

public:
    explicit SyncFileScanMonitor(ServiceRegistry* registry);
    ~SyncFileScanMonitor() override;

    // Takes the channel over, right after the hold frame went out on it; any
    // thread. An entry still waiting under the same workflow id is ended as
    // a time-out first. A client already gone is logged so and its scan
    // cancelled on the monitor's thread.
    void addItem(const LogInfo& info, quint64 workflowId, const QString& dataId,
                 tesk::communication::RestChannel* channel);
    // Writes the reply to the client waiting under the workflow id on the
    // calling thread, then lets the connection go; drops the reply silently
    // when nobody waits there any more.
    void sendResult(quint64 workflowId, int code, const std::string& body, const bool& last,
                    const QMap<QString, QString>& headers);

    // Monitor's thread.
    void handleTimeout(quint64 workflowId);
    void handleClientDisconnected(quint64 workflowId);

    // How many clients wait; any thread.
    int pendingCount() const;

    // A new reply message, owned by the caller.
    static protocol::BackendMsg* buildResponse(int code, const std::string& body, const bool& last,
                                               const QMap<QString, QString>& headers);

protected:
    // Starts serving the watches.
    void init() override;
    // Ends every entry without a reply.
    void deinit() override;

private:
    // Takes the entry out when it is the one with the serial (any, when 0);
    // null otherwise. Its watches are gone when it returns.
    SyncFileScanInfo* take(quint64 workflowId, quint64 serial);
    void endAsTimeout(quint64 workflowId, quint64 serial);
    void endAsDisconnected(quint64 workflowId, quint64 serial);
    // Writes the reply (taken over) on the calling thread and ends the entry.
    void answer(SyncFileScanInfo* entry, protocol::BackendMsg* reply);
    // The 408 with the data id.
    void answerTimeout(SyncFileScanInfo* entry);
    // Cancels the scan, closes the connection and ends the entry.
    void cancel(SyncFileScanInfo* entry);
    // Removes the entry's connection watch and frees its file's hold in the cache.
    void release(SyncFileScanInfo* entry);
    // Puts the entry's wait among the deadlines, arming the timer when it
    // ends first; false when the timer cannot be set. m_mutex held.
    bool watchDeadline(SyncFileScanInfo* entry);
    // Takes the entry's wait off the deadlines. m_mutex held.
    void dropDeadline(const SyncFileScanInfo* entry);
    // Ends the waits that are due. Monitor's thread.
    void endDueWaits();
    // What the epoll instance reports, until it has nothing more. Monitor's thread.
    void serveWatches();
    // The scan database holding the waiting files; null when none is registered.
    ScanDb* scanDb() const;

    QMap<quint64, SyncFileScanInfo*> m_pending;
    // The workflow id of each entry's serial, for the watches' events.
    std::unordered_map<quint64, quint64> m_workflowOfSerial;
    mutable QMutex m_mutex;
    ServiceRegistry* m_registry;
    // Watches every waiting connection and timer; made with the object so
    // that entries added before the thread runs are watched too.
    int m_epoll = -1;
    // One timer for every wait, due at the earliest end among m_deadlines:
    // the waits are alike, so a new one mostly ends after those before it
    // and sets nothing. -1 when it could not be made.
    int m_timer = -1;
    // Each waiting entry's end and serial, earliest first.
    std::set<std::pair<qint64, quint64>> m_deadlines;
    // What m_timer is set to (CLOCK_MONOTONIC nanoseconds); the largest
    // number while it is not set.
    qint64 m_timerDue = std::numeric_limits<qint64>::max();
    // Monitor's thread.
    QSocketNotifier* m_watches = nullptr;
    std::atomic<quint64> m_lastSerial{0};
};

} // namespace tesk::core
