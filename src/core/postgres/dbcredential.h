#pragma once

#include "core/postgres/postgresconstants.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

// The connection settings and stored flags of the core's database, as the
// credentials data file holds them. A plain value.
struct DB_CREDENTIAL
{
    QString host;
    int port = -1;
    QString user;
    QString password;
    // "local" or "1": a server this system runs; "remote" or "2": one it only connects to.
    QString type = QStringLiteral("local");
    QString dbname;
    // Total number of database connections; written to the file, never read back.
    int db_connection = 0;
    bool is_need_db_upgrade = false;
    bool upgrade_v2_status = true;
    QString pg_data_path = postgres::DEFAULT_PG_PATH;
    QString instance_name;
    QString private_password;
    QString pin_code;
    QString deployment_id;
    QString core_version;
    QString private_username;
    bool retain_private_user = false;

    // All 17 members under their data-file keys; holds secrets, never log it unmasked.
    QVariantMap toMap() const;
};

} // namespace tesk::core
