#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QReadWriteLock>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkProxyFactory>

namespace tesk::core {

// The keys of the proxy settings record stored as given, and those stored
// encrypted, in the order a save merges them.
inline const QStringList PROXY_CONFIG_KEYS{QStringLiteral("enabled"), QStringLiteral("server"),
                                           QStringLiteral("port"), QStringLiteral("username")};
inline const QStringList ENCRYPTED_PROXY_CONFIG_KEYS{QStringLiteral("password"), QStringLiteral("exclusion")};

namespace Internal {
// Replaces the Base64 cipher text of "password" and "exclusion", where
// present, by their plain text under the 24-byte key. A value encrypted with
// another key turns into meaningless text; nothing is reported. Any thread.
void decryptData(const QByteArray& key, QVariantMap& config);
} // namespace Internal

// The decrypted proxy settings for readers on any thread.
class ProxyConfigCache
{
public:
    virtual ~ProxyConfigCache() = default;

    // A copy of the record, empty until the first setCacheConfig. Any thread.
    QVariantMap getCacheConfig() const;
    // Decrypts "password" and "exclusion" of config in place and keeps a
    // copy. Without a key they cannot be read: they are removed from config
    // and from the copy, so that cipher text is never shown, sent to a proxy
    // as a password or read as a bypass list. Any thread.
    void setCacheConfig(const QByteArray& key, QVariantMap& config);

private:
    mutable QReadWriteLock m_lock;
    QVariantMap m_config;
};

// Answers, for every connection the network layer opens, the configured HTTP
// proxy, or no proxy when the host matches an item of the record's bypass
// list ("exclusion", items separated by ";"): an address or CIDR item in full
// form (IPv4, or IPv6 with eight groups of four digits) is a subnet that
// address hosts are compared with; any other item is a case-sensitive
// wildcard on the host's text. Immutable after construction, so queryProxy
// may run on any thread. Owned by whoever installs it.
class ProxyFactoryTestAccess;

class ProxyFactory : public QNetworkProxyFactory
{
public:
    // From the decrypted record; "enabled" is not read.
    explicit ProxyFactory(const QVariantMap& config);
    ~ProxyFactory() override;

    // Always exactly one entry.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

private:
    friend class ProxyFactoryTestAccess;

    bool _checkWildcardBypassProxy(const QString& host) const;
    bool _checkCIDRBypassProxy(const QString& host) const;
    bool _isItemIPv4Orv6Based(const QString& item) const;

    QNetworkProxy m_proxy;
    QNetworkProxy m_noProxy;
    QList<QRegularExpression> m_hostPatterns;
    QList<QPair<QHostAddress, int>> m_subnets;
    QRegularExpression m_addressPattern;
};

} // namespace tesk::core
