#pragma once

#include <QtCore/QUuid>
#include <QtCore/QVariantMap>

namespace testsupport {

// The set-up map of the dbpg module for a new database "<prefix>_<uuid>" on
// the throw-away cluster of scripts/test; empty when no cluster is known.
inline QVariantMap dbpgSetup(const QString& databasePrefix, const QString& instanceName)
{
    const QString host = qEnvironmentVariable("QUILLON_TEST_PGHOST");
    if (host.isEmpty())
        return {};
    return {
        {QStringLiteral("host"), host},
        {QStringLiteral("port"), qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
        {QStringLiteral("user"), qEnvironmentVariable("QUILLON_TEST_PGUSER")},
        {QStringLiteral("password"), qEnvironmentVariable("QUILLON_TEST_PGPASSWORD")},
        {QStringLiteral("dbname"), QString(databasePrefix + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::Id128))},
        {QStringLiteral("instance_name"), instanceName},
        {QStringLiteral("db_connection"), 2},
    };
}

} // namespace testsupport
