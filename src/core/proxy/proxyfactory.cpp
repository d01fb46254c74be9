#include "core/proxy/proxyfactory.h"

#include "core/logcategory.h"

#include "common/foundation/log/logger.h"
#include "rest/dataencrypter.h"

#include <QtCore/QReadLocker>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtCore/QWriteLocker>

namespace tesk::core {

namespace {

const QString PASSWORD_KEY = QStringLiteral("password");
const QString EXCLUSION_KEY = QStringLiteral("exclusion");

// A whole IPv4 address, or an IPv6 one of eight four-digit groups, each with
// an optional prefix length.
const QString IP4_AND_IP6_CIDR_REGEX = QStringLiteral(
    "^(([0-9]|[0-9][0-9]|[0-1][0-9][0-9]|2[0-4][0-9]|25[0-5])(\\.)){3}"
    "([0-9]|[0-9][0-9]|[0-1][0-9][0-9]|2[0-4][0-9]|25[0-5])(\\/([0-9]|[1-2][0-9]|3[0-2]))?$"
    "|^([0-9a-fA-F]{4}:){7}[0-9a-fA-F]{4}(\\/([0-9]|[0-9][0-9]|1[0-1][0-9]|12[0-8]))?$");

// "*" any run, "?" one character, "[...]" one of the set ("[!...]" none of
// it); everything else stands for itself. Anchored at both ends.
QRegularExpression wildcardPattern(const QString& item)
{
    QString pattern;
    for (int i = 0; i < item.size(); ++i) {
        const QChar c = item.at(i);
        if (c == QLatin1Char('*')) {
            pattern += QStringLiteral(".*");
        } else if (c == QLatin1Char('?')) {
            pattern += QLatin1Char('.');
        } else if (c == QLatin1Char('[') && item.indexOf(QLatin1Char(']'), i + 2) > i) {
            const int end = item.indexOf(QLatin1Char(']'), i + 2);
            QString set = item.mid(i + 1, end - i - 1);
            QString negate;
            if (set.startsWith(QLatin1Char('!'))) {
                negate = QStringLiteral("^");
                set.remove(0, 1);
            }
            pattern += QLatin1Char('[') + negate;
            for (const QChar member : set)
                pattern += member == QLatin1Char('-') ? QString(member) : QRegularExpression::escape(QString(member));
            pattern += QLatin1Char(']');
            i = end;
        } else {
            pattern += QRegularExpression::escape(QString(c));
        }
    }
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

} // namespace

namespace Internal {

void decryptData(const QByteArray& key, QVariantMap& config)
{
    rest::DataEncrypter encrypter;
    encrypter.init(key);
    for (const QString& name : ENCRYPTED_PROXY_CONFIG_KEYS) {
        const auto value = config.find(name);
        if (value != config.end())
            *value = encrypter.decrypt(QByteArray::fromBase64(value->toByteArray()));
    }
}

} // namespace Internal

QVariantMap ProxyConfigCache::getCacheConfig() const
{
    QReadLocker lock(&m_lock);
    return m_config;
}

void ProxyConfigCache::setCacheConfig(const QByteArray& key, QVariantMap& config)
{
    if (key.isEmpty()) {
        for (const QString& name : ENCRYPTED_PROXY_CONFIG_KEYS)
            config.remove(name);
    } else {
        Internal::decryptData(key, config);
    }
    QWriteLocker lock(&m_lock);
    m_config = config;
}

ProxyFactory::ProxyFactory(const QVariantMap& config)
    : m_proxy(QNetworkProxy::HttpProxy, config.value(QStringLiteral("server")).toString(),
              quint16(config.value(QStringLiteral("port")).toUInt()),
              config.value(QStringLiteral("username")).toString(), config.value(PASSWORD_KEY).toString())
    , m_noProxy(QNetworkProxy::NoProxy)
    , m_addressPattern(IP4_AND_IP6_CIDR_REGEX)
{
    QStringList items = config.value(EXCLUSION_KEY).toString().split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // Before trimming, so that "a" and " a" both stay.
    items.removeDuplicates();
    for (const QString& part : std::as_const(items)) {
        const QString item = part.trimmed();
        if (!_isItemIPv4Orv6Based(item)) {
            m_hostPatterns.append(wildcardPattern(item));
            continue;
        }
        const qsizetype slash = item.indexOf(QLatin1Char('/'));
        const QHostAddress address(item.left(slash));
        const int length = slash >= 0 ? item.mid(slash + 1).toInt()
                                      : (address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128);
        const auto subnet = QHostAddress::parseSubnet(address.toString() + QLatin1Char('/') + QString::number(length));
        if (!subnet.first.isNull())
            m_subnets.append(subnet);
    }
}

ProxyFactory::~ProxyFactory() = default;

QList<QNetworkProxy> ProxyFactory::queryProxy(const QNetworkProxyQuery& query)
{
    const QString host = query.url().host(QUrl::FullyDecoded);
    TESK_LOG(Log::DEBUG, 4775, workflowLogCategory(), QStringLiteral("Start query proxy from factory"),
             Log::createLogParameter(QStringLiteral("host_name"), host));
    const bool bypass = _checkWildcardBypassProxy(host) || _checkCIDRBypassProxy(host);
    TESK_LOG(Log::DEBUG, 4776, workflowLogCategory(), QStringLiteral("Finish query proxy from factory"),
             Log::createLogParameter(QStringLiteral("host_name"), host));
    return {bypass ? m_noProxy : m_proxy};
}

bool ProxyFactory::_checkWildcardBypassProxy(const QString& host) const
{
    for (const QRegularExpression& pattern : m_hostPatterns) {
        if (pattern.match(host).hasMatch()) {
            TESK_LOG(Log::DEBUG, 4777, workflowLogCategory(), QStringLiteral("Wildcard matched"),
                     Log::createLogParameter(QStringLiteral("in_host"), host));
            return true;
        }
    }
    TESK_LOG(Log::DEBUG, 4778, workflowLogCategory(), QStringLiteral("Wildcard unmatched"),
             Log::createLogParameter(QStringLiteral("in_host"), host));
    return false;
}

bool ProxyFactory::_checkCIDRBypassProxy(const QString& host) const
{
    if (!_isItemIPv4Orv6Based(host))
        return false;
    const QHostAddress address(host);
    for (const auto& subnet : m_subnets) {
        if (subnet.first.protocol() == address.protocol() && address.isInSubnet(subnet)) {
            TESK_LOG(Log::DEBUG, 4779, workflowLogCategory(), QStringLiteral("Host in subnet"),
                     Log::createLogParameter(QStringLiteral("in_host"), host));
            return true;
        }
    }
    TESK_LOG(Log::DEBUG, 4780, workflowLogCategory(), QStringLiteral("Host isn't in subnet"),
             Log::createLogParameter(QStringLiteral("in_host"), host));
    return false;
}

bool ProxyFactory::_isItemIPv4Orv6Based(const QString& item) const
{
    if (m_addressPattern.match(item).hasMatch()) {
        TESK_LOG(Log::DEBUG, 4782, workflowLogCategory(), QStringLiteral("This host is IPv4 or IPv6 based"),
                 Log::createLogParameter(QStringLiteral("in_check_item"), item));
        return true;
    }
    TESK_LOG(Log::DEBUG, 4781, workflowLogCategory(), QStringLiteral("This host isn't IPv4 or IPv6 based"),
             Log::createLogParameter(QStringLiteral("in_check_item"), item));
    return false;
}

} // namespace tesk::core
