/*
 * Prepares and applies a new database password in two steps that a workflow chains. The first
 * block overlays the requested password on the stored connection settings and leaves the resulting
 * map and a flag in the workflow context. The second takes a user and a password from its own
 * options and hands them to the configuration store. The two share no state but the context, and
 * the flag is there for the workflow to decide whether the second step is due.
 */
#include "core/dbadmin/pgpasswordblocks.h"

#include "core/config/coreconfigloader.h"
#include "core/dbadmin/dbadminoptions.h"
#include "core/logcategory.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresservice.h"

#include "common/foundation/log/logger.h"
#include "rest/configdb.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace pgpassword {

const QString NEW_PASSWORD = QStringLiteral("new_password");
const QString NEW_PASSWD_CONFIGS_OPTION = QStringLiteral("new_passwd_configs");
// Also the variable that receives the flag, whatever the option says:
// workflows read the flag under this name.
const QString IS_CHANGED_PG_PASSWORD = QStringLiteral("is_changed_pg_password");

} // namespace pgpassword

VerifyPasswdPgConnectionBlock::VerifyPasswdPgConnectionBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    dbadmin::declareConfigsOption(*this);
    workflow::declareVariableName(*this, pgpassword::NEW_PASSWD_CONFIGS_OPTION);
    workflow::declareVariableName(*this, pgpassword::IS_CHANGED_PG_PASSWORD, workflow::BlockOption::Optional);
}

bool VerifyPasswdPgConnectionBlock::run()
{
    using namespace pgpassword;
    const QVariantMap configs = getBlockOptionValue(dbadmin::CONFIGS_OPTION).toMap();
    // An option value that is no map converts to an empty one, so a malformed request ends here
    // too.
    if (!configs.contains(NEW_PASSWORD)) {
        TESK_LOG(Log::WARNING, 4454, workflowLogCategory(), QStringLiteral("Verify password failed"),
                 Log::createLogParameter(QStringLiteral("ERROR"), QStringLiteral("Invalid/Missing field")));
        return false;
    }
    const QString output = getBlockOptionValue(NEW_PASSWD_CONFIGS_OPTION).toString();
    auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader)
        return false;
    PostgresService service(loader, true, false);
    // Starting from the whole stored record keeps host, port, user and PIN code in the map, so
    // that a later save has a complete set.
    QVariantMap settings = service.getCredentialMapFromDatFile();

    // On a shared database the other cores keep using the server's password.
    const bool changeOnServer = !isSharedDbMode(dbModeType(loader->getDBMode()))
        && configs.value(IS_CHANGED_PG_PASSWORD, true).toBool();
    // On a shared database the request's own flag is not even read, so a true sent there still
    // leaves false here.
    m_context.insert(IS_CHANGED_PG_PASSWORD, changeOnServer);
    // The password moves from the request's key to the record's key, the same one
    // ChangePasswdPgConnectionBlock reads, so this map can serve as its "configs".
    settings.insert(postgres::KEY_DBSERVER_PASSWORD, configs.value(NEW_PASSWORD).toString());
    m_context.insert(output, settings);
    return true;
}

ChangePasswdPgConnectionBlock::ChangePasswdPgConnectionBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    dbadmin::declareConfigsOption(*this);
}

bool ChangePasswdPgConnectionBlock::run()
{
    const QVariantMap configs = getBlockOptionValue(dbadmin::CONFIGS_OPTION).toMap();
    auto* store = requiredService<rest::ConfigDb>(blockName());
    if (!store)
        return false;
    return store->changePasswdPgUser(configs.value(postgres::KEY_DBSERVER_USER).toString(),
                                     configs.value(postgres::KEY_DBSERVER_PASSWORD).toString());
}

} // namespace tesk::core
