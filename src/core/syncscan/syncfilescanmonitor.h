#pragma once

#include "core/syncscan/syncfilescaninfo.h"
#include "core/syncscan/syncfilescantimeoutlistener.h"

#include "common/foundation/thread/eventloopthread.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>

#include <atomic>
#include <memory>
#include <string>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::protocol {
class BackendMsg;
}

namespace tesk::core {

class ScanDb;
class SyncFileScanResponser;

// Keeps the client connections of synchronous scans while their workflows
// scan, one entry per workflow id, and ends each entry exactly once: by the
// workflow's reply, by the wait time-out (408 with the data id), by the
// client going away (its scan is cancelled) or by the thread ending (no
// reply). addItem and sendResult run on executor threads, the time-outs and
// disconnects on the monitor's thread, the writes on the responder's. The
// mutex guards the table only. Owns the responder; the registry is not owned.
class SyncFileScanMonitor : public EventLoopThread, public SyncFileScanTimeoutListener
{
    Q_OBJECT

public:
    explicit SyncFileScanMonitor(ServiceRegistry* registry);
    ~SyncFileScanMonitor() override;

    // Takes the channel over (it must live on the calling thread). An entry
    // still waiting under the same workflow id is ended as a time-out first.
    void addItem(const LogInfo& info, quint64 workflowId, const QString& dataId,
                 tesk::communication::BaseChannel* channel);
    // Drops the reply silently when nobody waits under the workflow id.
    void sendResult(quint64 workflowId, int code, const std::string& body, const bool& last,
                    const QMap<QString, QString>& headers);

    // Monitor's thread.
    void handleTimeout(quint64 workflowId);
    void handleClientDisconnected(quint64 workflowId);

    // How many clients wait; any thread.
    int pendingCount() const;

Q_SIGNALS:
    void sendResult_signal(tesk::communication::BaseChannel* channel, tesk::protocol::BackendMsg* response);

private Q_SLOTS:
    void sendResult_slot(tesk::communication::BaseChannel* channel, tesk::protocol::BackendMsg* response);

protected:
    void init() override;
    void deinit() override;

private:
    // Takes the entry out when it is the one with the serial (any, when 0);
    // null otherwise. Stops its watch and releases its timer.
    SyncFileScanInfo* take(quint64 workflowId, quint64 serial);
    void endAsTimeout(quint64 workflowId, quint64 serial);
    void endAsDisconnected(quint64 workflowId, quint64 serial);
    // Stops the entry's watch, releases its timer and its file's hold in the cache.
    void release(SyncFileScanInfo* entry);
    // The scan database holding the waiting files; null when none is registered.
    ScanDb* scanDb() const;

    QMap<quint64, SyncFileScanInfo*> m_pending;
    mutable QMutex m_mutex;
    ServiceRegistry* m_registry;
    std::unique_ptr<SyncFileScanResponser> m_responder;
    std::atomic<quint64> m_lastSerial{0};
};

} // namespace tesk::core
