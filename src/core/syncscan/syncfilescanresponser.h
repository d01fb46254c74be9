#pragma once

#include "core/syncscan/syncfilescaninfo.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QThread>

#include <string>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::protocol {
class BackendMsg;
}

namespace tesk::core {

// Writes the replies of synchronous scans and cancels the scans of clients
// that went away, on a thread of its own so that a slow client blocks neither
// the monitor nor a workflow. Entries handed over become the responder's; a
// message handed over goes to its channel, which frees it. A failed write is
// logged and the connection closed all the same. The registry is not owned.
class SyncFileScanResponser : public QObject
{
    Q_OBJECT

public:
    explicit SyncFileScanResponser(ServiceRegistry* registry);
    // Waits without limit for the thread: call stop() first.
    ~SyncFileScanResponser() override;

    void start();
    // Asks the thread to quit; does not wait.
    void stop();

    // Monitor's thread: the channel must live there.
    void handleTimeout(SyncFileScanInfo* info);
    // Any thread; the channel stays where it lives.
    void handleDisconnected(SyncFileScanInfo* info);
    // Monitor's thread: the channel must live there or here.
    void sendResult(tesk::communication::BaseChannel* channel, protocol::BackendMsg* message);

    // A new reply message, owned by the caller.
    static protocol::BackendMsg* buildResponse(int code, const std::string& body, const bool& last,
                                               const QMap<QString, QString>& headers);

Q_SIGNALS:
    void timeout_signal(tesk::core::SyncFileScanInfo* info);
    void handleDisconnected_signal(tesk::core::SyncFileScanInfo* info);
    void sendResult_signal(tesk::communication::BaseChannel* channel, tesk::protocol::BackendMsg* message);

private Q_SLOTS:
    void handleDisconnected_slot(tesk::core::SyncFileScanInfo* info);
    void sendResult_slot(tesk::communication::BaseChannel* channel, tesk::protocol::BackendMsg* message);
    void timeout_slot(tesk::core::SyncFileScanInfo* info);

private:
    ServiceRegistry* m_registry;
    QThread m_thread;
};

} // namespace tesk::core
