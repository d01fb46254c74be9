#include "core/syncscan/syncfilescanmonitor.h"

#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/syncscan/syncfilescanresponser.h"

#include "BackendMsg.pb.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "communication/basechannel.h"

#include <QtNetwork/QLocalSocket>
#include <QtCore/QMutexLocker>
#include <QtCore/QTimer>

namespace tesk::core {

namespace {

const QString DATA_ID_PARAMETER = QStringLiteral("data_id");
const QString WORKFLOW_ID_PARAMETER = QStringLiteral("workflow_id");
const QString DESCRIPTOR_PARAMETER = QStringLiteral("socket despcriptor");

qint64 descriptorOf(QIODevice* device)
{
    const auto* socket = qobject_cast<QLocalSocket*>(device);
    return socket ? qint64(socket->socketDescriptor()) : -1;
}

bool isConnected(QIODevice* device)
{
    const auto* socket = qobject_cast<QLocalSocket*>(device);
    return socket && socket->state() == QLocalSocket::ConnectedState;
}

} // namespace

SyncFileScanMonitor::SyncFileScanMonitor(ServiceRegistry* registry)
    : m_registry(registry)
    , m_responder(std::make_unique<SyncFileScanResponser>(registry))
{
    // Made here, not on the thread: a reply given before the thread ran its
    // start-up would otherwise be lost; it waits in the queue instead.
    connect(this, &SyncFileScanMonitor::sendResult_signal, this, &SyncFileScanMonitor::sendResult_slot,
            Qt::QueuedConnection);
}

SyncFileScanMonitor::~SyncFileScanMonitor()
{
    // The responder's destructor waits for its thread.
    m_responder.reset();
    // Left only when the thread never ran: nothing lives on it any more.
    for (SyncFileScanInfo* entry : std::as_const(m_pending)) {
        delete entry->timer;
        delete entry->channel;
        delete entry;
    }
}

void SyncFileScanMonitor::addItem(const LogInfo& info, quint64 workflowId, const QString& dataId,
                                  tesk::communication::BaseChannel* channel)
{
    channel->moveToThread(this);
    QIODevice* const socket = channel->getSocket();
    auto* entry = new SyncFileScanInfo{dataId, channel, nullptr, ++m_lastSerial};
    const qint64 descriptor = descriptorOf(socket);
    if (!isConnected(socket)) {
        TESK_LOG(Log::INFO, 4478, workflowLogCategory(), QStringLiteral("Synchronous scan: client disconnected before"),
                 Log::LogParameter(DATA_ID_PARAMETER, dataId), Log::createLogParameter(WORKFLOW_ID_PARAMETER, workflowId),
                 Log::createLogParameter(DESCRIPTOR_PARAMETER, descriptor));
        m_responder->handleDisconnected(entry);
        return;
    }

    // The timer is made here, started and released on the monitor's thread
    // in the order the events are posted.
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    timer->moveToThread(this);
    entry->timer = timer;
    const quint64 serial = entry->serial;
    connect(timer, &QTimer::timeout, this, [this, workflowId, serial] { endAsTimeout(workflowId, serial); });
    connect(channel, &tesk::communication::BaseChannel::disconnected_signal, this,
            [this, workflowId, serial] { endAsDisconnected(workflowId, serial); }, Qt::QueuedConnection);
    // The front end's cancel frame says the same as its close, which follows it.
    connect(channel, &tesk::communication::BaseChannel::messageReceived_signal, this,
            [this, workflowId, serial] { endAsDisconnected(workflowId, serial); }, Qt::QueuedConnection);

    // Until the entry leaves the table: the reply is built from the cached
    // request, which other files finishing meanwhile would otherwise evict.
    if (ScanDb* const scans = scanDb())
        scans->holdInCache(dataId);
    SyncFileScanInfo* older = nullptr;
    {
        QMutexLocker locker(&m_mutex);
        older = m_pending.take(workflowId);
        m_pending.insert(workflowId, entry);
    }
    if (older) {
        release(older);
        // The older channel lives on the monitor's thread, where it must move.
        QMetaObject::invokeMethod(
            this, [this, older] { m_responder->handleTimeout(older); }, Qt::QueuedConnection);
    }

    TESK_LOG(Log::INFO, 4477, workflowLogCategory(), QStringLiteral("Synchronous scan: channel connected, start timer"),
             Log::LogParameter(QStringLiteral("filepath"), info.filePath),
             Log::LogParameter(QStringLiteral("filename"), info.fileName),
             Log::LogParameter(QStringLiteral("downloadfrom"), info.downloadFrom),
             Log::LogParameter(DATA_ID_PARAMETER, dataId), Log::createLogParameter(WORKFLOW_ID_PARAMETER, workflowId),
             Log::createLogParameter(DESCRIPTOR_PARAMETER, descriptor));

    const int timeout = int(getTimeout());
    QMetaObject::invokeMethod(timer, [timer, timeout] { timer->start(timeout); }, Qt::QueuedConnection);
}

void SyncFileScanMonitor::sendResult(quint64 workflowId, int code, const std::string& body, const bool& last,
                                     const QMap<QString, QString>& headers)
{
    SyncFileScanInfo* const entry = take(workflowId, 0);
    if (!entry)
        return;
    Q_EMIT sendResult_signal(entry->channel, SyncFileScanResponser::buildResponse(code, body, last, headers));
    delete entry;
}

void SyncFileScanMonitor::handleTimeout(quint64 workflowId)
{
    endAsTimeout(workflowId, 0);
}

void SyncFileScanMonitor::handleClientDisconnected(quint64 workflowId)
{
    endAsDisconnected(workflowId, 0);
}

int SyncFileScanMonitor::pendingCount() const
{
    QMutexLocker locker(&m_mutex);
    return int(m_pending.size());
}

void SyncFileScanMonitor::sendResult_slot(tesk::communication::BaseChannel* channel, protocol::BackendMsg* response)
{
    m_responder->sendResult(channel, response);
}

void SyncFileScanMonitor::init()
{
    m_responder->start();
}

void SyncFileScanMonitor::deinit()
{
    QMap<quint64, SyncFileScanInfo*> left;
    {
        QMutexLocker locker(&m_mutex);
        left.swap(m_pending);
    }
    for (SyncFileScanInfo* entry : std::as_const(left)) {
        release(entry);
        entry->channel->deleteLater();
        delete entry;
    }
    m_responder->stop();
    EventLoopThread::deinit();
}

SyncFileScanInfo* SyncFileScanMonitor::take(quint64 workflowId, quint64 serial)
{
    SyncFileScanInfo* entry = nullptr;
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_pending.find(workflowId);
        if (it == m_pending.end() || (serial != 0 && it.value()->serial != serial))
            return nullptr;
        entry = it.value();
        m_pending.erase(it);
    }
    release(entry);
    return entry;
}

ScanDb* SyncFileScanMonitor::scanDb() const
{
    return m_registry ? m_registry->get<ScanDb>() : nullptr;
}

void SyncFileScanMonitor::release(SyncFileScanInfo* entry)
{
    if (ScanDb* const scans = scanDb())
        scans->releaseFromCache(entry->dataId);
    disconnect(entry->channel, &tesk::communication::BaseChannel::disconnected_signal, this, nullptr);
    disconnect(entry->channel, &tesk::communication::BaseChannel::messageReceived_signal, this, nullptr);
    QTimer* const timer = std::exchange(entry->timer, nullptr);
    if (!timer)
        return;
    if (QThread::currentThread() == timer->thread()) {
        delete timer;
        return;
    }
    // Deleted on its own thread; a firing before that finds no entry of its serial.
    QMetaObject::invokeMethod(timer, [timer] { delete timer; }, Qt::QueuedConnection);
}

void SyncFileScanMonitor::endAsTimeout(quint64 workflowId, quint64 serial)
{
    if (SyncFileScanInfo* const entry = take(workflowId, serial))
        m_responder->handleTimeout(entry);
}

void SyncFileScanMonitor::endAsDisconnected(quint64 workflowId, quint64 serial)
{
    if (SyncFileScanInfo* const entry = take(workflowId, serial))
        m_responder->handleDisconnected(entry);
}

} // namespace tesk::core
