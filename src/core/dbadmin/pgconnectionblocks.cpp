/*
 * Reads, checks, tries out and saves the settings for the core's PostgreSQL server. The blocks
 * that load, test or save each build a PostgresService over the shared CoreConfigLoader for a
 * single run, so they hand data to one another only through the workflow context. Checking is a
 * step of its own: neither testing nor saving calls firstInvalidField(), so a workflow that wants
 * a bad field named has to run ValidatePgConfigsBlock first. After a save, the core mode decides
 * whether a signal is sent or a restart is asked for.
 */
#include "core/dbadmin/pgconnectionblocks.h"

#include "core/config/coreconfigloader.h"
#include "core/dbadmin/dbadminoptions.h"
#include "core/optionalservice.h"
#include "core/postgres/postgresconfig.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresservice.h"

#include "common/foundation/globalasset.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace pgconnection {

const QString OUTPUT_ERR_OPTION = QStringLiteral("output_err");
const QString CURRENT_CONFIG_OPTION = QStringLiteral("currentConfig");
const QString DO_RESTART_OPTION = QStringLiteral("do_restart");
// An absent field reads as this text, which is then reported as missing.
const QString MISSING_FIELD = QStringLiteral("Missing field");

// The first unusable field of the settings, as the error text; empty when all are usable.
QString firstInvalidField(const QVariantMap& configs)
{
    // The order decides which error is reported: if host and port are both missing, only the host
    // is named.
    for (const QString& field : {postgres::KEY_DBSERVER_HOST, postgres::KEY_DBSERVER_PORT,
                                 postgres::KEY_DBSERVER_USER, postgres::KEY_DBSERVER_PASSWORD}) {
        const QVariant value = configs.value(field, MISSING_FIELD);
        const QString text = value.toString();
        // Empty text is refused as well, so a field submitted as null or blank counts as missing.
        if (text.isEmpty() || text == MISSING_FIELD)
            return QStringLiteral("Missing %1 field!").arg(field);
        // Port 0 leaves the choice to the connection library.
        const bool badPort =
            field == postgres::KEY_DBSERVER_PORT && value.toInt() <= 0 && text != QLatin1String("0");
        // A port that is no number converts to 0 and is told from a real 0 by its text: "0" and
        // "5432" pass, while "abc", "-5" and "00" do not.
        if (badPort || !value.canConvert<QString>())
            return QStringLiteral("Cannot convert %1 field value!").arg(field);
    }
    return QString();
}

bool isLocalType(const QString& type)
{
    // An exact, case-sensitive match on either spelling; "Local" does not count as local.
    return type == QLatin1String("local") || type == QLatin1String("1");
}

} // namespace pgconnection

GetPgConnectionBlock::GetPgConnectionBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool GetPgConnectionBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader)
        return false;
    PostgresService service(loader, true, false);
    QVariantMap raw;
    PostgresConfig config(&raw);
    QString error;
    QString errorDetail;
    QString filePath;
    const bool loaded = service.loadConfigFromDataFile(config, raw, error, errorDetail, filePath, false);
    const DB_CREDENTIAL& credential = config.credential;
    // Written before the result is returned, so the variable exists even after a failed load. The
    // password is left out on purpose of the map, and later steps cannot pass it on from here.
    m_context.insert(output, QVariantMap{
                                 {postgres::KEY_DBSERVER_TYPE, credential.type},
                                 {postgres::KEY_DBSERVER_HOST, credential.host},
                                 {postgres::KEY_DBSERVER_PORT, credential.port},
                                 {postgres::KEY_DBSERVER_USER, credential.user},
                                 {postgres::KEY_DBSERVER_DBNAME, credential.dbname},
                             });
    return loaded;
}

ValidatePgConfigsBlock::ValidatePgConfigsBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    dbadmin::declareConfigsOption(*this);
    workflow::declareVariableName(*this, pgconnection::OUTPUT_ERR_OPTION);
}

bool ValidatePgConfigsBlock::run()
{
    const QVariantMap configs = getBlockOptionValue(dbadmin::CONFIGS_OPTION).toMap();
    const QString outputErr = getBlockOptionValue(pgconnection::OUTPUT_ERR_OPTION).toString();
    const QString error = pgconnection::firstInvalidField(configs);
    if (error.isEmpty())
        return true;
    // Set only on failure; after a success the variable keeps whatever it held before.
    m_context.insert(outputErr, error);
    return false;
}

TestPgConnectionBlock::TestPgConnectionBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    dbadmin::declareConfigsOption(*this);
    addBlockOption(pgconnection::CURRENT_CONFIG_OPTION, workflow::BlockOption::Optional,
                   workflow::BlockOption::Reference, workflow::BlockOption::Map);
}

bool TestPgConnectionBlock::run()
{
    // A copy: the type and port filled in below reach the connection test but not the context's
    // own settings.
    QVariantMap configs = getBlockOptionValue(dbadmin::CONFIGS_OPTION).toMap();
    const QVariantMap current = getBlockOptionValue(pgconnection::CURRENT_CONFIG_OPTION).toMap();
    // Must precede the local check, which reads the type. Settings submitted without one are
    // tested as the type in "currentConfig".
    if (configs.value(postgres::KEY_DBSERVER_TYPE).toString().isEmpty())
        configs.insert(postgres::KEY_DBSERVER_TYPE, current.value(postgres::KEY_DBSERVER_TYPE));

    auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader)
        return false;
    PostgresService service(loader, true, false);
    if (pgconnection::isLocalType(configs.value(postgres::KEY_DBSERVER_TYPE).toString())) {
        // The running local server listens where the stored settings say;
        // without a database or on a shared one the submitted port stands.
        const auto* asset = optionalService<GlobalAsset>(m_context);
        // All three conditions are needed. With a submitted port of 6000 and a current one of
        // 5433, a local server in normal mode is tested on 5433; without the asset service, 6000
        // stands.
        if (asset && asset->getCoreMode() == CoreMode::NORMAL && !isSharedDbMode(dbModeType(loader->getDBMode())))
            configs.insert(postgres::KEY_DBSERVER_PORT, current.value(postgres::KEY_DBSERVER_PORT));
    }
    return service.testConnection(configs, false);
}

SavePgConnectionBlock::SavePgConnectionBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    dbadmin::declareConfigsOption(*this);
    workflow::declareVariableName(*this, pgconnection::DO_RESTART_OPTION, workflow::BlockOption::Optional);
}

bool SavePgConnectionBlock::run()
{
    const QVariantMap configs = getBlockOptionValue(dbadmin::CONFIGS_OPTION).toMap();
    const QString doRestart = getBlockOptionValue(pgconnection::DO_RESTART_OPTION).toString();
    auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader)
        return false;
    PostgresService service(loader, true, false);
    // The option is optional, and an empty name means that the workflow did not ask for the
    // answer.
    const auto setRestart = [&](bool restart) {
        if (!doRestart.isEmpty())
            m_context.insert(doRestart, restart);
    };
    // Set before saving, so a failed save, a missing asset service or another core mode leaves a
    // defined false and not an old value.
    setRestart(false);
    if (!service.saveConfigToDataFile(configs))
        return false;

    auto* asset = optionalService<GlobalAsset>(m_context);
    // The settings are already saved, so a missing asset service still counts as success; there is
    // just nothing to signal through.
    if (!asset)
        return true;
    switch (asset->getCoreMode()) {
    case CoreMode::NO_DATABASE:
        // Without a database the core is told through this signal, and the restart variable stays
        // false.
        Q_EMIT asset->savePgConfigurationDone_signal(true);
        break;
    case CoreMode::NORMAL:
        // Replaces the false set above; normal mode is the only one that reports a restart.
        setRestart(true);
        break;
    case CoreMode::MIGRATION:
        break;
    }
    return true;
}

} // namespace tesk::core
