#include "core/postgres/dbcredential.h"

#include "core/postgres/postgresconstants.h"

namespace tesk::core {

QVariantMap DB_CREDENTIAL::toMap() const
{
    return {
        {postgres::KEY_DBSERVER_HOST, host},
        {postgres::KEY_DBSERVER_PORT, port},
        {postgres::KEY_DBSERVER_USER, user},
        {postgres::KEY_DBSERVER_PASSWORD, password},
        {postgres::KEY_DBSERVER_TYPE, type},
        {postgres::KEY_DBSERVER_DBNAME, dbname},
        {postgres::KEY_DBSERVER_TOTAL_CONNECTION, db_connection},
        {postgres::KEY_IS_NEED_UPGRADE, is_need_db_upgrade},
        {postgres::KEY_UPGRADE_V2_STATUS, upgrade_v2_status},
        {postgres::KEY_DBSERVER_PG_DATA_PATH, pg_data_path},
        {postgres::KEY_DBSERVER_INSTANCE_NAME, instance_name},
        {postgres::KEY_DBSERVER_PRIVATE_PASSWORD, private_password},
        {postgres::KEY_DBSERVER_PIN_CODE, pin_code},
        {postgres::KEY_DBSERVER_DEPLOYMENT_ID, deployment_id},
        {postgres::KEY_DBSERVER_CORE_VERSION, core_version},
        {postgres::KEY_DBSERVER_PRIVATE_USERNAME, private_username},
        {postgres::KEY_DBSERVER_RETAIN_PRIVATE_USER, retain_private_user},
    };
}

} // namespace tesk::core
