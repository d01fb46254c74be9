#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVariantMap>

#include "support/rowname.h"

#include <gtest/gtest.h>


namespace testsupport {

// Values typed as a REST body converted from JSON types them.
inline QVariant jsonValue(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().toVariantList().value(0);
}

// A text that is not JSON fails the test, so that a mistyped row cannot pass
// as an empty body.
inline QVariantMap jsonMap(const char* json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    if (*json != '\0' && error.error != QJsonParseError::NoError)
        ADD_FAILURE() << "not JSON: " << json;
    return document.object().toVariantMap();
}

// The value as compact JSON text, to compare values whatever their number
// types and to print them readably when they differ.
inline QByteArray compactJson(const QVariant& value)
{
    return QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
}

} // namespace testsupport
