#pragma once

#include "common/foundation/network/sendingstruct.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtNetwork/QNetworkReply>

class QNetworkAccessManager;
class QNetworkRequest;

namespace tesk {

// Sends HTTP POST requests without making the caller wait: the outcome only
// reaches the log. Requests run on the thread the manager lives on, while its
// event loop runs.
class NetworkManager : public QObject
{
    Q_OBJECT

public:
    NetworkManager();
    // Drops the requests still pending, freeing their requests and bodies.
    ~NetworkManager() override;

    // Any thread. Takes ownership of both objects and returns true at once;
    // the request starts later on the manager's thread.
    bool post(QNetworkRequest* request, QByteArray* content);

    // The HTTP-like code of a network error; -1 (logged) for the errors without one.
    static int getErrorCode(QNetworkReply::NetworkError error);

Q_SIGNALS:
    void postWithByteArray_signal(QNetworkRequest* request, QByteArray* content);

private Q_SLOTS:
    void postWithByteArray_slot(QNetworkRequest* request, QByteArray* content);
    void requestFinished_slot(QNetworkReply* in_reply);

private:
    void removeSendingStruct(QNetworkReply* reply);

    QNetworkAccessManager* m_accessManager;
    QMap<QNetworkReply*, SendingStruct> m_requests;
    // Handed over by post but not started yet; post may run on any thread.
    QMutex m_handedOverLock;
    QList<SendingStruct> m_handedOver;
};

} // namespace tesk
