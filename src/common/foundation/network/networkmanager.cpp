/*
 * Hands POST requests from any thread to the manager's own thread through a queued signal and logs
 * the outcome. The request and its body stay owned here throughout: post parks the pair in
 * m_handedOver, postWithByteArray_slot moves it to m_requests under its reply, and
 * requestFinished_slot frees it. The mutex guards m_handedOver alone, because the slots touch
 * m_requests only on the manager's thread.
 */
#include "common/foundation/network/networkmanager.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>

namespace tesk {

namespace {

void freeSendingStruct(const SendingStruct& sending)
{
    delete sending.request;
    delete sending.body;
}

} // namespace

NetworkManager::NetworkManager()
    : m_accessManager(new QNetworkAccessManager(this))
{
    qRegisterMetaType<QNetworkRequest*>();
    qRegisterMetaType<QByteArray*>();
    connect(this, &NetworkManager::postWithByteArray_signal, this, &NetworkManager::postWithByteArray_slot,
            Qt::QueuedConnection);
    // Queued, so that a finish is handled in a later turn of the event loop, after
    // postWithByteArray_slot has filed the reply in m_requests.
    connect(m_accessManager, &QNetworkAccessManager::finished, this, &NetworkManager::requestFinished_slot,
            Qt::QueuedConnection);
}

NetworkManager::~NetworkManager()
{
    // Deleting the access manager deletes the pending replies; their finish is never handled.
    delete m_accessManager;
    for (const SendingStruct& sending : std::as_const(m_requests))
        freeSendingStruct(sending);
    m_requests.clear();
    // Posts whose start was still queued die with this object's posted events.
    for (const SendingStruct& sending : std::as_const(m_handedOver))
        freeSendingStruct(sending);
    m_handedOver.clear();
}

bool NetworkManager::post(QNetworkRequest* request, QByteArray* content)
{
    {
        QMutexLocker locker(&m_handedOverLock);
        // Recorded before the signal goes out, so that the slot finds the pair and the destructor
        // can free it if the slot never runs.
        m_handedOver.append(SendingStruct{request, content});
    }
    Q_EMIT postWithByteArray_signal(request, content);
    return true;
}

void NetworkManager::postWithByteArray_slot(QNetworkRequest* request, QByteArray* content)
{
    {
        QMutexLocker locker(&m_handedOverLock);
        m_handedOver.removeIf([&](const SendingStruct& sending) {
            return sending.request == request && sending.body == content;
        });
    }
    // Both pointers are dereferenced here, so post must be given non-null objects.
    QNetworkReply* const reply = m_accessManager->post(*request, *content);
    // Replies are keyed by their address: an entry left under a reused address would be
    // overwritten by the insert and its two objects leaked.
    removeSendingStruct(reply);
    m_requests.insert(reply, SendingStruct{request, content});
}

void NetworkManager::requestFinished_slot(QNetworkReply* in_reply)
{
    removeSendingStruct(in_reply);
    if (in_reply->error() != QNetworkReply::NoError) {
        getErrorCode(in_reply->error());
    } else {
        const int httpCode = in_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        TESK_LOG(Log::INFO, 3703, networkLogCategory(), QStringLiteral("The request has been sent"),
                 Log::LogParameter(QStringLiteral("httpCode"), QString::number(httpCode)));
    }
    // Without this a finished reply would stay in memory until the access manager is deleted.
    in_reply->deleteLater();
}

void NetworkManager::removeSendingStruct(QNetworkReply* reply)
{
    const auto it = m_requests.find(reply);
    if (it == m_requests.end())
        return;
    freeSendingStruct(it.value());
    m_requests.erase(it);
}

int NetworkManager::getErrorCode(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
        return 520;
    case QNetworkReply::HostNotFoundError:
        return 503;
    case QNetworkReply::TimeoutError:
        return 408;
    case QNetworkReply::ContentAccessDenied:
        return 403;
    case QNetworkReply::ContentNotFoundError:
        return 404;
    default:
        TESK_LOG(Log::INFO, 3963, networkLogCategory(), QStringLiteral("Request sent error"),
                 Log::createLogParameter(QStringLiteral("error"), int(error)));
        return -1;
    }
}

} // namespace tesk
