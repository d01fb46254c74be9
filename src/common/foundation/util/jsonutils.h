#pragma once

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk {

// Typed access to JSON values. `key` names the value in the message of the
// tesk::Exception (code 0) thrown when the value has another type or is missing.
QJsonObject toJsonObject(const QString& key, const QJsonValue& value);
QJsonArray toJsonList(const QString& key, const QJsonValue& value);
QString toJsonString(const QString& key, const QJsonValue& value);
QJsonObject getJsonObject(const QJsonObject& object, const QString& key);
QJsonArray getJsonList(const QJsonObject& object, const QString& key);
QString getJsonString(const QJsonObject& object, const QString& key);

// Conversions between JSON text and variants. They never throw: text that is
// not JSON, or whose top level has the other kind, gives an empty result.
QMap<QString, QVariant> jsonToMap(const QString& json);
// Compact JSON text of the map.
QString mapToJson(const QMap<QString, QVariant>& map);
// The UTF-8 bytes of the compact JSON text of the map or the list, the same
// as QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(Compact) (and
// the array's) byte for byte, written straight from the variants. Values of
// the common types (numbers, booleans, texts, lists and maps of them) are
// written here; any other goes through Qt's conversion of that one value.
QByteArray compactJson(const QMap<QString, QVariant>& map);
QByteArray compactJson(const QList<QVariant>& list);
QList<QVariant> jsonToList(const QString& json);
// Compact JSON text of the list.
QString listToJson(const QList<QVariant>& list);

} // namespace tesk
