#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// Values typed as a REST body converted from JSON types them.
inline QVariant jsonValue(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().toVariantList().value(0);
}

inline QVariantMap jsonMap(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object().toVariantMap();
}

// Names a parameterised row after its "name" field.
template<typename Row>
std::string rowName(const testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

} // namespace testsupport
