/*
 * Ends synchronous scans on a thread of its own: the public calls emit signals, and the slots do
 * the slow work there. A time-out becomes a 408 reply and takes the same sending slot as a
 * workflow's reply, which closes the channel whether or not the write succeeded. A client that
 * went away gets no reply; its scan is cancelled and its channel deleted.
 */
#include "core/syncscan/syncfilescanresponser.h"

#include "core/download/cancelscanblock.h"
#include "core/logcategory.h"

#include "BackendMsg.pb.h"
#include "common/foundation/eventdispatcherlibev.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "communication/basechannel.h"
#include "communication/frontendtimeout.h"

#include <memory>

namespace tesk::core {

namespace {

const QString DATA_ID_KEY = QStringLiteral("data_id");
constexpr int SYNC_SCAN_TIMEOUT_CODE = 408;

// Qt lets an object be pushed only from the thread it lives in, so a channel already here is left
// alone and a second call does nothing.
void moveHere(tesk::communication::BaseChannel* channel, QThread* thread)
{
    if (channel->thread() != thread)
        channel->moveToThread(thread);
}

} // namespace

SyncFileScanResponser::SyncFileScanResponser(ServiceRegistry* registry)
    : m_registry(registry)
{
    // Queued signals need their argument types registered. Only the pointers are copied, so what
    // they point to must live until the slot runs.
    qRegisterMetaType<SyncFileScanInfo*>();
    qRegisterMetaType<tesk::communication::BaseChannel*>();
    qRegisterMetaType<protocol::BackendMsg*>();
    // Every reply moves a socket here and back out of Qt's default loop,
    // whose notifier changes each cost a wake-up write; libev's do not.
    m_thread.setEventDispatcher(new tesk::EventDispatcherLibEv);
    moveToThread(&m_thread);
    connect(this, &SyncFileScanResponser::timeout_signal, this, &SyncFileScanResponser::timeout_slot,
            Qt::QueuedConnection);
    connect(this, &SyncFileScanResponser::handleDisconnected_signal, this,
            &SyncFileScanResponser::handleDisconnected_slot, Qt::QueuedConnection);
    // Without a fixed connection type, an emit from another thread is queued, while the one in
    // timeout_slot, already on this thread, runs the sending slot before it returns.
    connect(this, &SyncFileScanResponser::sendResult_signal, this, &SyncFileScanResponser::sendResult_slot);
}

SyncFileScanResponser::~SyncFileScanResponser()
{
    // Qt deletes the dispatcher only when a started thread finishes; one
    // never started would keep it.
    if (m_thread.wait())
        delete m_thread.eventDispatcher();
}

void SyncFileScanResponser::start()
{
    m_thread.start();
}

void SyncFileScanResponser::stop()
{
    m_thread.quit();
}

void SyncFileScanResponser::handleTimeout(SyncFileScanInfo* info)
{
    // Must come before the emit: from then on the slot may already have freed the entry.
    moveHere(info->channel, &m_thread);
    Q_EMIT timeout_signal(info);
}

void SyncFileScanResponser::handleDisconnected(SyncFileScanInfo* info)
{
    Q_EMIT handleDisconnected_signal(info);
}

void SyncFileScanResponser::sendResult(tesk::communication::BaseChannel* channel, protocol::BackendMsg* message)
{
    moveHere(channel, &m_thread);
    Q_EMIT sendResult_signal(channel, message);
}

protocol::BackendMsg* SyncFileScanResponser::buildResponse(int code, const std::string& body, const bool& last,
                                                           const QMap<QString, QString>& headers)
{
    auto message = std::make_unique<protocol::BackendMsg>();
    protocol::BackendMsg::RestResponse* response = message->mutable_response();
    response->set_code(code);
    response->set_body(body);
    response->set_last(last);
    // The map yields its keys in ascending order, one header for each; an empty map adds none.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        protocol::BackendMsg::RestResponse::ResponseHeader* header = response->add_headers();
        header->set_key(it.key().toStdString());
        header->set_value(it.value().toStdString());
    }
    return message.release();
}

void SyncFileScanResponser::handleDisconnected_slot(SyncFileScanInfo* info)
{
    std::unique_ptr<SyncFileScanInfo> entry(info);
    QString error;
    CancelScanBlock::handleCancel(m_registry, {entry->dataId}, error);
    // The channel was not moved here, so its deletion is left to the thread it lives in; the entry
    // itself is freed when this slot returns.
    entry->channel->deleteLater();
}

void SyncFileScanResponser::sendResult_slot(tesk::communication::BaseChannel* channel, protocol::BackendMsg* message)
{
    bool sent = false;
    try {
        sent = channel->waitForSend(message, tesk::communication::getFrontendTimeout());
    } catch (const Exception&) {
        // A throw counts as a failed write, so that the channel is still closed and deleted below.
        sent = false;
    }
    if (!sent)
        TESK_LOG(Log::WARNING, 4476, workflowLogCategory(),
                 QStringLiteral("Synchronous scan: Cannot send message to Frontend"));
    channel->closeSocket();
    channel->deleteLater();
}

void SyncFileScanResponser::timeout_slot(SyncFileScanInfo* info)
{
    std::unique_ptr<SyncFileScanInfo> entry(info);
    const QString body = mapToJson({{DATA_ID_KEY, entry->dataId}});
    TESK_LOG(Log::INFO, 4474, workflowLogCategory(), QStringLiteral("Synchronous scan: timeout happened"),
             Log::LogParameter(QStringLiteral("dataId"), entry->dataId));
    protocol::BackendMsg* reply =
        buildResponse(SYNC_SCAN_TIMEOUT_CODE, body.toUtf8().toStdString(), true, {});
    moveHere(entry->channel, &m_thread);
    // The entry is freed on return, but its channel lives on until the sending slot's deleteLater
    // takes effect.
    Q_EMIT sendResult_signal(entry->channel, reply);
}

} // namespace tesk::core
