/*
 * Normalises addresses into text that can be compared: a counting key for one client, and a list
 * of networks for proxies. Both functions parse with QHostAddress and clear the host bits
 * themselves.
 */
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
    // Bytes 8 to 15 are the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

bool parseTrustedProxies(const QString& text, QStringList& networks, QString* refused)
{
    QStringList parsed;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString entry = part.trimmed();
        if (entry.isEmpty())
            continue;
        QHostAddress address;
        int length = -1;
        if (entry.contains(QLatin1Char('/'))) {
            const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(entry);
            address = subnet.first;
            length = subnet.second;
        } else if (address.setAddress(entry)) {
            length = address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
        }
        // A failed parse leaves a null address or a length of -1.
        if (address.isNull() || length < 0 || !address.scopeId().isEmpty()) {
            if (refused)
                *refused = entry;
            return false;
        }
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 mask = length == 0 ? 0 : ~quint32(0) << (32 - length);
            address.setAddress(address.toIPv4Address() & mask);
        } else {
            Q_IPV6ADDR bytes = address.toIPv6Address();
            for (int bit = length; bit < 128; ++bit)
                bytes[bit / 8] &= quint8(~(0x80u >> (bit % 8)));
            address.setAddress(bytes);
        }
        parsed.append(address.toString() + QLatin1Char('/') + QString::number(length));
    }
    // Assigned only after every entry has parsed, so a refused list changes nothing.
    networks = parsed;
    return true;
}

} // namespace tesk
