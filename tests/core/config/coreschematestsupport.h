#pragma once

#include "core/config/coreschema.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

namespace coretest {

// The bytes of a core schema resource or of a test resource; a file that
// does not open fails the test.
inline QByteArray schemaResource(const QString& path)
{
    tesk::core::initCoreSchema();
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Such a resource's JSON object; text that is not one fails the test.
inline QVariantMap schemaDocument(const QString& path)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(schemaResource(path), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << path.toStdString();
    EXPECT_TRUE(document.isObject()) << path.toStdString();
    return document.object().toVariantMap();
}

} // namespace coretest
