#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QReadWriteLock>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <array>
#include <functional>

class QNetworkRequest;

namespace tesk {

// The clients that connect to an address a caller or a lesser right gives;
// each has an allow list of its own.
enum class OutboundUse
{
    Download,
    Webhook,
    Source,
};

// The answer for one address: the address a client may connect to, or why
// it may not.
struct OutboundTarget
{
    // The address asked for, as given.
    QUrl url;
    // The checked address, the only one the client may connect to; null
    // for a host the allow list names that does not resolve here, which
    // the client asks for by name (through its proxy).
    QHostAddress address;
    // Empty when the address may be connected; else the reason, without
    // the address's user-info.
    QString refusal;

    // Never for an answer no check gave.
    bool allowed() const { return refusal.isEmpty() && !url.isEmpty(); }
};

// Decides which addresses the core's outbound clients may connect to. It
// refuses loopback, unspecified, link-local (the cloud metadata address
// among them), private, shared (carrier-grade NAT), unique-local,
// site-local, multicast, broadcast and reserved addresses, the
// IPv4-mapped, IPv4-compatible and translated IPv6 forms of these, and
// every address of this machine, unless the use's allow list names the
// network or the host; the core's own front-end ports on this machine stay
// refused whatever the list says. A name is resolved here once and every
// address it gives is checked: the client then connects to the checked
// address (pin()), so that no second resolution can lead elsewhere.
//
// Thread-safe: the settings may change while other threads check. check()
// blocks for the name's resolution. A service of the core's registry, which
// the core hands to every such client before it starts.
class OutboundPolicy : public QObject
{
    Q_OBJECT

public:
    using Resolver = std::function<QList<QHostAddress>(const QString& name)>;

    // Empty allow lists, no front-end port known, the system's resolver.
    OutboundPolicy();
    ~OutboundPolicy() override;

    // Whether every entry is an allow-list entry: an IPv4 or IPv6 address,
    // alone or with a prefix length ("10.1.0.0/16", "fd00::/8"), or a host
    // name ("scanner.example.com", matched without letter case). Blanks
    // around an entry are dropped. False with the first entry that is none
    // in refused (may be null). Pure.
    static bool isAllowList(const QStringList& entries, QString* refused = nullptr);
    // Replaces the use's allow list; entries that are none are skipped.
    void setAllowList(OutboundUse use, const QStringList& entries);
    // The ports the core's own listeners (its front end, its agents'
    // server) use, refused on every address of this machine.
    void setOwnPorts(const QList<int>& ports);

    // Whether the client of that use may fetch the address, and where it
    // connects: resolves the host (an address literal in any spelling the
    // system's resolver reads stands for itself), refuses when any address
    // it gives is refused, and else names the first. Only "http" and
    // "https" addresses with a host are checked; others are refused.
    OutboundTarget check(const QUrl& url, OutboundUse use) const;
    // The reason the address on that port is refused for the use, empty
    // when it is not; hostName is the name it was resolved from (may be
    // empty).
    QString refusalOf(const QHostAddress& address, int port, OutboundUse use, const QString& hostName = {}) const;

    // Points the request at the checked address: its URL gets the address
    // as host, "Host" and the TLS peer name keep the asked host, HTTP/2 is
    // off (its authority would name the address) and the network layer
    // follows no redirect. Set the request's other parts before. A target
    // without an address keeps its URL.
    static void pin(QNetworkRequest& request, const OutboundTarget& target);

private:
    friend class OutboundPolicyTestAccess;

    struct AllowList
    {
        QList<QPair<QHostAddress, int>> networks;
        QSet<QString> hosts;
    };

    void setResolver(Resolver resolver);
    bool isAllowed(const AllowList& list, const QHostAddress& address, const QString& hostName) const;

    mutable QReadWriteLock lock;
    std::array<AllowList, 3> allowLists;
    QList<int> ownPorts;
    Resolver resolver;
};

// The policy of a client nobody gave one: empty allow lists. Lives as long
// as the process.
const OutboundPolicy& strictOutboundPolicy();

} // namespace tesk
