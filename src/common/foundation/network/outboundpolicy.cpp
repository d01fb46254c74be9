/*
 * Decides whether an outbound URL may be fetched and fixes the address the connection then uses.
 * check() turns the host into addresses, by literal or by resolver, and passes each to
 * refusalOf(), which weighs the table of refused ranges, this machine's interfaces, the own ports
 * and the allow list of the use. The resulting target goes to pin(), which rewrites the request so
 * that no second lookup happens. One read-write lock guards the allow lists, ports and resolver;
 * slow work such as name resolution and interface queries runs outside it.
 */
#include "common/foundation/network/outboundpolicy.h"

#include "common/foundation/network/urlrules.h"

#include <QtCore/QReadLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QWriteLocker>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QNetworkRequest>

namespace tesk {

namespace {

// Compile-time form of a refused network; refusedRanges() parses it into a RefusedRange.
struct Range
{
    const char* network;
    const char* kind;
    // Whether the range reaches this machine itself.
    bool local;
};

// Ordered so that the narrower kind of an address comes first.
constexpr Range REFUSED_RANGES[] = {
    {"0.0.0.0/8", "an unspecified address", true},
    {"127.0.0.0/8", "a loopback address", true},
    {"169.254.0.0/16", "a link-local address", false},
    {"10.0.0.0/8", "a private address", false},
    {"172.16.0.0/12", "a private address", false},
    {"192.168.0.0/16", "a private address", false},
    {"100.64.0.0/10", "a shared address", false},
    {"224.0.0.0/4", "a multicast address", false},
    {"255.255.255.255/32", "a broadcast address", false},
    {"240.0.0.0/4", "a reserved address", false},
    {"::/128", "an unspecified address", true},
    {"::1/128", "a loopback address", true},
    {"fe80::/10", "a link-local address", false},
    {"fec0::/10", "a site-local address", false},
    {"fc00::/7", "a unique-local address", false},
    {"ff00::/8", "a multicast address", false},
};

struct RefusedRange
{
    QPair<QHostAddress, int> network;
    QString kind;
    bool local = false;
};

const QList<RefusedRange>& refusedRanges()
{
    // Parsed once, on first use, and kept for the life of the process, so the pointers
    // refusedRange() returns stay valid.
    static const QList<RefusedRange> ranges = [] {
        QList<RefusedRange> parsed;
        for (const Range& range : REFUSED_RANGES)
            parsed.append({QHostAddress::parseSubnet(QString::fromLatin1(range.network)), QString::fromLatin1(range.kind),
                           range.local});
        return parsed;
    }();
    return ranges;
}

// The IPv4 address an IPv6 form carries: mapped (::ffff:a.b.c.d),
// compatible (::a.b.c.d) or translated (64:ff9b::a.b.c.d). Null for any other.
QHostAddress embeddedIPv4(const QHostAddress& address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return {};
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    const auto zeros = [&bytes](int from, int to) {
        for (int i = from; i < to; ++i) {
            if (bytes[i] != 0)
                return false;
        }
        return true;
    };
    // The last four bytes in host order: 64:ff9b::a00:1 ends in 0a 00 00 01, which gives
    // 0x0A000001, that is 10.0.0.1.
    const quint32 v4 = (quint32(bytes[12]) << 24) | (quint32(bytes[13]) << 16) | (quint32(bytes[14]) << 8) | bytes[15];
    const bool mapped = zeros(0, 10) && bytes[10] == 0xff && bytes[11] == 0xff;
    // "::" and "::1" are IPv6's own unspecified and loopback addresses.
    const bool compatible = zeros(0, 12) && v4 > 1;
    const bool translated = bytes[0] == 0 && bytes[1] == 0x64 && bytes[2] == 0xff && bytes[3] == 0x9b && zeros(4, 12);
    if (mapped || compatible || translated)
        return QHostAddress(v4);
    return {};
}

// The refused range the address lies in, null for none.
const RefusedRange* refusedRange(const QHostAddress& address)
{
    for (const RefusedRange& range : refusedRanges()) {
        if (address.isInSubnet(range.network.first, range.network.second))
            return &range;
    }
    return nullptr;
}

bool isOwnAddress(const QHostAddress& address)
{
    // Queried on each call, so an address the machine gains or loses while running is taken into
    // account.
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    for (const QHostAddress& local : own) {
        if (address.isEqual(local, QHostAddress::TolerantConversion))
            return true;
    }
    return false;
}

// Brings list entries and asked hosts to one spelling, so that "Example.COM." and "example.com"
// compare equal.
QString normalisedHostName(const QString& name)
{
    QString host = name.trimmed().toLower();
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

// Expects a name already in lower case. Each label has 1 to 63 characters (1 + 61 + 1) and neither
// starts nor ends with a hyphen; the whole has at most 253, and an empty text fails.
bool isHostName(const QString& text)
{
    static const QRegularExpression shape(
        QStringLiteral("^(?=.{1,253}$)([a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?)(\\.[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?)*$"));
    return shape.match(text).hasMatch();
}

// An allow-list entry as a network; false for a host name or an entry that
// is none.
bool parseNetwork(const QString& entry, QPair<QHostAddress, int>& network)
{
    if (entry.contains(QLatin1Char('/'))) {
        network = QHostAddress::parseSubnet(entry);
        // parseSubnet reports a failure as a null address with length -1. Networks with a scope id
        // are turned down, as are single addresses below.
        return !network.first.isNull() && network.second >= 0 && network.first.scopeId().isEmpty();
    }
    QHostAddress address;
    if (!address.setAddress(entry) || !address.scopeId().isEmpty())
        return false;
    network = {address, address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
    return true;
}

QList<QHostAddress> systemResolver(const QString& name)
{
    return QHostInfo::fromName(name).addresses();
}

int effectivePort(const QUrl& url)
{
    // The port decides the own-port rule, so a URL without one counts with its scheme's default.
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

} // namespace

OutboundPolicy::OutboundPolicy()
    : resolver(systemResolver)
{
}

OutboundPolicy::~OutboundPolicy() = default;

bool OutboundPolicy::isAllowList(const QStringList& entries, QString* refused)
{
    for (const QString& given : entries) {
        const QString entry = given.trimmed();
        QPair<QHostAddress, int> network;
        if (parseNetwork(entry, network) || (!entry.contains(QLatin1Char(':')) && isHostName(normalisedHostName(entry))))
            continue;
        if (refused)
            *refused = given;
        return false;
    }
    return true;
}

void OutboundPolicy::setAllowList(OutboundUse use, const QStringList& entries)
{
    // Built before the lock is taken, so parsing holds up no check, and swapped in whole, so no
    // check sees half a list.
    AllowList list;
    for (const QString& given : entries) {
        const QString entry = given.trimmed();
        QPair<QHostAddress, int> network;
        if (parseNetwork(entry, network))
            list.networks.append(network);
        else if (isHostName(normalisedHostName(entry)))
            list.hosts.insert(normalisedHostName(entry));
    }
    const QWriteLocker locker(&lock);
    allowLists[size_t(use)] = list;
}

void OutboundPolicy::setOwnPorts(const QList<int>& ports)
{
    const QWriteLocker locker(&lock);
    ownPorts = ports;
}

void OutboundPolicy::setResolver(Resolver given)
{
    const QWriteLocker locker(&lock);
    resolver = std::move(given);
}

bool OutboundPolicy::isAllowed(const AllowList& list, const QHostAddress& address, const QString& hostName) const
{
    if (!hostName.isEmpty() && list.hosts.contains(normalisedHostName(hostName)))
        return true;
    const QHostAddress v4 = embeddedIPv4(address);
    for (const auto& [network, length] : list.networks) {
        if (address.isInSubnet(network, length) || (!v4.isNull() && v4.isInSubnet(network, length)))
            return true;
    }
    return false;
}

QString OutboundPolicy::refusalOf(const QHostAddress& address, int port, OutboundUse use, const QString& hostName) const
{
    const QString shown = address.toString();
    const QHostAddress v4 = embeddedIPv4(address);
    const RefusedRange* range = refusedRange(address);
    if (!range && !v4.isNull())
        range = refusedRange(v4);
    const bool own = isOwnAddress(address) || (!v4.isNull() && isOwnAddress(v4));

    const QReadLocker locker(&lock);
    if (ownPorts.contains(port) && (own || (range && range->local)))
        return QStringLiteral("address %1 on port %2 is this server itself").arg(shown).arg(port);
    // An address that is neither in the table nor on this machine needs no allow-list entry.
    if (!range && !own)
        return {};
    if (isAllowed(allowLists[size_t(use)], address, hostName))
        return {};
    return QStringLiteral("address %1 is %2").arg(shown, range ? range->kind : QStringLiteral("an address of this server"));
}

OutboundTarget OutboundPolicy::check(const QUrl& url, OutboundUse use) const
{
    OutboundTarget target;
    target.url = url;
    const QString host = url.host(QUrl::FullyDecoded);
    const auto refuse = [&target](const QString& why) {
        // A refused target carries no address, even if one had been set.
        target.address.clear();
        target.refusal = why;
        return target;
    };
    if (!url.isValid() || !isHttpUrl(url) || host.isEmpty())
        return refuse(QStringLiteral("Cannot fetch \"%1\": only http and https addresses with a host are fetched")
                          .arg(displayUrl(url)));

    QList<QHostAddress> addresses;
    QHostAddress literal;
    // A literal is not resolved. It also reaches refusalOf() without a host name, so only network
    // entries can admit it, not host entries.
    if (literal.setAddress(host)) {
        addresses.append(literal);
    } else {
        Resolver resolve;
        {
            const QReadLocker locker(&lock);
            // Copied so that the lookup, which may block for long, runs without the lock and does
            // not hold up the setters.
            resolve = resolver;
        }
        addresses = resolve(host);
    }
    if (addresses.isEmpty()) {
        // A name the allow list trusts may be one only a proxy knows: the
        // client asks for it by name.
        {
            const QReadLocker locker(&lock);
            // The target returned here has neither address nor refusal: allowed() is true, and
            // pin() leaves the name in the URL.
            if (literal.isNull() && allowLists[size_t(use)].hosts.contains(normalisedHostName(host)))
                return target;
        }
        return refuse(QStringLiteral("Could not resolve host \"%1\"").arg(host));
    }
    const int port = effectivePort(url);
    for (const QHostAddress& address : std::as_const(addresses)) {
        const QString why = refusalOf(address, port, use, literal.isNull() ? host : QString());
        if (!why.isEmpty())
            return refuse(QStringLiteral("Cannot connect to host \"%1\": %2").arg(host, why));
    }
    target.address = addresses.first();
    return target;
}

void OutboundPolicy::pin(QNetworkRequest& request, const OutboundTarget& target)
{
    // A redirect's target has not been through check(), so it must not be followed automatically.
    // This holds for targets without an address too.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (target.address.isNull()) {
        request.setUrl(target.url);
        return;
    }
    QUrl connected = target.url;
    QHostAddress address = target.address;
    address.setScopeId(QString());
    connected.setHost(address.toString());
    request.setUrl(connected);
    request.setRawHeader(QByteArrayLiteral("Host"),
                         target.url.authority(QUrl::FullyEncoded | QUrl::RemoveUserInfo).toUtf8());
    // Certificates name a host in its ASCII form.
    request.setPeerVerifyName(target.url.host(QUrl::FullyEncoded));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
}

const OutboundPolicy& strictOutboundPolicy()
{
    // Built on the first call. Being const, it cannot be given allow lists or ports through the
    // returned reference.
    static const OutboundPolicy policy;
    return policy;
}

} // namespace tesk
