#include "clientaddress.h"

#include <QtNetwork/QHostAddress>

namespace tesk {

QString guessCountingKey(const QString& address)
{
    const QString text = address.trimmed();
    QHostAddress host;
    if (!host.setAddress(text))
        return text;
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    if (host.protocol() == QAbstractSocket::IPv4Protocol || mapped)
        return QHostAddress(v4).toString();
    Q_IPV6ADDR bytes = host.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

} // namespace tesk
