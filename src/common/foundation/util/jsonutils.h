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
QList<QVariant> jsonToList(const QString& json);
// Compact JSON text of the list.
QString listToJson(const QList<QVariant>& list);

} // namespace tesk
