#pragma once

class QByteArray;
class QNetworkRequest;

namespace tesk {

// One POST in flight; the network manager owns and frees both objects.
struct SendingStruct
{
    QNetworkRequest* request = nullptr;
    QByteArray* body = nullptr;
};

} // namespace tesk
