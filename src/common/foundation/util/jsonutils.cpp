#include "common/foundation/util/jsonutils.h"

#include "common/foundation/exception.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

namespace tesk {

namespace {

QJsonDocument parseJson(const QString& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    return error.error == QJsonParseError::NoError ? document : QJsonDocument();
}

template<typename Access>
auto getMember(const QJsonObject& object, const QString& key, Access access)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        throw Exception(QStringLiteral("Missing key in object; key='%1'").arg(key), 0);
    return access(key, it.value());
}

} // namespace

QJsonObject toJsonObject(const QString& key, const QJsonValue& value)
{
    if (!value.isObject())
        throw Exception(QStringLiteral("'%1' is not an object").arg(key), 0);
    return value.toObject();
}

QJsonArray toJsonList(const QString& key, const QJsonValue& value)
{
    if (!value.isArray())
        throw Exception(QStringLiteral("'%1' is not an list").arg(key), 0);
    return value.toArray();
}

QString toJsonString(const QString& key, const QJsonValue& value)
{
    if (!value.isString())
        throw Exception(QStringLiteral("'%1' is not a string").arg(key), 0);
    return value.toString();
}

QJsonObject getJsonObject(const QJsonObject& object, const QString& key)
{
    return getMember(object, key, toJsonObject);
}

QJsonArray getJsonList(const QJsonObject& object, const QString& key)
{
    return getMember(object, key, toJsonList);
}

QString getJsonString(const QJsonObject& object, const QString& key)
{
    return getMember(object, key, toJsonString);
}

QMap<QString, QVariant> jsonToMap(const QString& json)
{
    return parseJson(json).object().toVariantMap();
}

QString mapToJson(const QMap<QString, QVariant>& map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

QList<QVariant> jsonToList(const QString& json)
{
    return parseJson(json).array().toVariantList();
}

QString listToJson(const QList<QVariant>& list)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact));
}

} // namespace tesk
