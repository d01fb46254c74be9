#pragma once

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

namespace coretest {

// The whole layout of the workflow editor's option groups, from the table
// of tabs and groups, with the "vul" tab available.
inline QVariantMap workflowGroupsGolden()
{
    QFile file(QStringLiteral(":/grupitest/golden/workflowgroups.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).toVariant().toMap();
}

} // namespace coretest
