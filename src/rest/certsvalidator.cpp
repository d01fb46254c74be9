#include "rest/certsvalidator.h"

#include "common/foundation/util/jsonutils.h"
#include "rest/baseconfig.h"
#include "rest/certmanager.h"
#include "rest/rule.h"

#include <QtCore/QSet>

namespace tesk::rest {

namespace {

bool isObjectValue(const QVariant& value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

bool isListValue(const QVariant& value)
{
    return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList;
}

// Why the entry is refused; empty when it is sound.
QString entryError(const QVariantMap& entry)
{
    QStringList required{CERT_NAME_KEY};
    if (entry.contains(CERT_SECRET_KEY))
        required << CERT_SECRET_KEY;
    else
        required << CERT_CERT_KEY << CERT_KEY_KEY;
    for (const QString& key : required) {
        const auto it = entry.constFind(key);
        if (it == entry.constEnd())
            return QStringLiteral("Missing key: %1").arg(key);
        if (it->typeId() != QMetaType::QString)
            return QStringLiteral("Invalid value: %1").arg(key);
    }
    return {};
}

} // namespace

CertsValidator::CertsValidator(BaseConfig* baseConfig)
    : m_baseConfig(baseConfig)
{
}

QString CertsValidator::validate(const QVariantMap& value)
{
    const auto certs = value.constFind(CERTS_KEY);
    if (certs == value.constEnd())
        return QStringLiteral("Missing key: %1").arg(CERTS_KEY);
    if (!isListValue(*certs))
        return QStringLiteral("Invalid value: %1").arg(CERTS_KEY);

    QSet<QString> names;
    for (const QVariant& element : certs->toList()) {
        if (!isObjectValue(element))
            return QStringLiteral("Invalid value: %1").arg(CERTS_KEY);
        const QVariantMap entry = element.toMap();
        const QString error = entryError(entry);
        if (!error.isEmpty())
            return error;
        const QString name = entry.value(CERT_NAME_KEY).toString();
        // A rule naming "None" allows no certificate, so no entry may be called so.
        if (name == NO_CERTIFICATE_NAME || names.contains(name))
            return QStringLiteral("Invalid value: %1").arg(CERT_NAME_KEY);
        names.insert(name);
    }

    if (m_baseConfig) {
        const QVariantMap ssl = jsonToMap(m_baseConfig->fetch(QStringLiteral("/admin/config/ssl")));
        const QString used = ssl.value(QStringLiteral("cert")).toString();
        if (ssl.value(QStringLiteral("enabled")).toBool() && !used.isEmpty() && !names.contains(used))
            return QStringLiteral("Cert is used for HTTPS");
    }
    return {};
}

} // namespace tesk::rest
