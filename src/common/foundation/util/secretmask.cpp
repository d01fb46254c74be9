#include "common/foundation/util/secretmask.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <algorithm>
#include <initializer_list>

namespace tesk {

namespace {

bool isOneOf(const QString& key, std::initializer_list<QLatin1String> names)
{
    return std::any_of(names.begin(), names.end(),
                       [&](QLatin1String name) { return key.compare(name, Qt::CaseInsensitive) == 0; });
}

// Dots in a variable or audit name join flat keys; the last part decides.
QString lastSegment(const QString& name)
{
    return name.mid(name.lastIndexOf(QLatin1Char('.')) + 1);
}

template<typename IsSecret>
QVariant masked(const QVariant& value, IsSecret isSecret)
{
    switch (value.metaType().id()) {
    case QMetaType::QJsonValue:
        return masked(value.toJsonValue().toVariant(), isSecret);
    case QMetaType::QJsonObject:
    case QMetaType::QVariantHash:
    case QMetaType::QVariantMap: {
        QVariantMap map =
            value.metaType().id() == QMetaType::QJsonObject ? value.toJsonObject().toVariantMap() : value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = isSecret(it.key()) ? QVariant(SECRET_MASK) : masked(it.value(), isSecret);
        return map;
    }
    case QMetaType::QJsonArray:
    case QMetaType::QVariantList: {
        QVariantList list =
            value.metaType().id() == QMetaType::QJsonArray ? value.toJsonArray().toVariantList() : value.toList();
        for (QVariant& item : list)
            item = masked(item, isSecret);
        return list;
    }
    default:
        return value;
    }
}

// "archivepwd" alone or followed by digits: the archive passwords of
// request headers ("archivepwd1", "archivepwd2", ...).
bool isArchivePasswordKey(const QString& key)
{
    static const QLatin1String prefix("archivepwd");
    if (!key.startsWith(prefix, Qt::CaseInsensitive))
        return false;
    return std::all_of(key.cbegin() + prefix.size(), key.cend(),
                       [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

} // namespace

bool isAuditSecretKey(const QString& key)
{
    return isOneOf(key, {QLatin1String("password"), QLatin1String("api_key"), QLatin1String("client_secret"),
                         QLatin1String("private_key")});
}

bool isAuditSecretName(const QString& name)
{
    return isAuditSecretKey(lastSegment(name));
}

QVariant maskAuditSecrets(const QVariant& value)
{
    return masked(value, isAuditSecretName);
}

bool isSecretKey(const QString& key)
{
    return isAuditSecretKey(key) || isArchivePasswordKey(key)
        || isOneOf(key, {QLatin1String("private_password"), QLatin1String("pin_code"), QLatin1String("token"),
                         QLatin1String("apikey"), QLatin1String("authorization"), QLatin1String("cookie"),
                         QLatin1String("compress_password"), QLatin1String("client_id"), QLatin1String("old_password"),
                         QLatin1String("new_password"), QLatin1String("session_id"), QLatin1String("yvo-csrf-token"),
                         QLatin1String("csrf_token"), QLatin1String("download_id"), QLatin1String("code"),
                         QLatin1String("state"), QLatin1String("samlresponse"), QLatin1String("relaystate"),
                         QLatin1String("browser_key")});
}

bool isSecretName(const QString& name)
{
    return isSecretKey(lastSegment(name));
}

QVariant maskSecrets(const QVariant& value)
{
    return masked(value, isSecretKey);
}

QString withoutAddressUserInfo(const QString& text)
{
    static const QLatin1String SEPARATOR("://");
    const qsizetype schemeEnd = text.indexOf(SEPARATOR);
    if (schemeEnd <= 0)
        return text;
    const qsizetype authority = schemeEnd + SEPARATOR.size();
    qsizetype authorityEnd = authority;
    while (authorityEnd < text.size() && !QStringView(u"/?#").contains(text.at(authorityEnd)))
        ++authorityEnd;
    const qsizetype at = QStringView(text).mid(authority, authorityEnd - authority).lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return text;
    return text.left(authority) + text.mid(authority + at + 1);
}

} // namespace tesk
