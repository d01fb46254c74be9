#include "common/foundation/util/secretmask.h"

#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

namespace tesk {

namespace {

bool isSecretKey(const QString& key)
{
    return key == QLatin1String("password") || key == QLatin1String("private_password")
           || key == QLatin1String("pin_code");
}

} // namespace

QVariant maskSecrets(const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = isSecretKey(it.key()) ? QVariant(QStringLiteral("***")) : maskSecrets(it.value());
        return map;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant& item : list)
            item = maskSecrets(item);
        return list;
    }
    default:
        return value;
    }
}

} // namespace tesk
