// AgentPool: the preferences of the DLP engine.

#include "core/agents/agentpool.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/agents/agentpool_p.h"
#include "core/engines/engineprefs.h"
#include "core/logcategory.h"

#include <mutex>

namespace tesk::core {

namespace {

using agentpool::text;

// The ids of the file types the file-type engines know; the last engine
// visited wins.
QStringList fileTypeIdsOf(const QHash<QString, protocol::AgentMsg_Status>& statuses)
{
    // Stays empty when no file-type engine reports features, and handleDLPConfig() then skips the
    // adaptation.
    QStringList ids;
    for (const protocol::AgentMsg_Status& status : statuses) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() == agentpool::FILETYPE_ENGINE && engine.has_engine_features())
                ids = engineprefs::fileTypeIds(text(engine.engine_features()));
        }
    }
    return ids;
}

} // namespace

// Publishes the preferences of the first DLP engine that passes isPrefValid(). The hash has no
// useful order, and the file-type engine may sit on another agent than the DLP engine, so the type
// ids are collected in a pass of their own first.
void AgentPool::handleDLPConfig()
{
    const QStringList fileTypeIds = fileTypeIdsOf(agentStatuses);
    // An adaptation carries over to the DLP engines visited after it.
    engineprefs::AdaptedPrefs adapted;
    for (const protocol::AgentMsg_Status& status : std::as_const(agentStatuses)) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() != agentpool::DLP_ENGINE || !engine.has_pref_schema())
                continue;
            const QString reportedSchema = text(engine.pref_schema());
            const QString reportedDefaults = text(engine.pref_default());
            TESK_LOG(Log::DEBUG, 3125, configLogCategory(), QStringLiteral("Found Wardex DLP, checking preferences"),
                     Log::createLogParameter(QStringLiteral("schema"), reportedSchema),
                     Log::createLogParameter(QStringLiteral("defaults"), reportedDefaults));
            // Without type ids, or with a schema in another form, adapted keeps what it held
            // before, which is an empty value at the start.
            if (!fileTypeIds.isEmpty() && engineprefs::isBareFieldList(reportedSchema))
                adapted = engineprefs::adaptDlpPrefs(reportedSchema, reportedDefaults,
                                                     text(engine.engine_features()), fileTypeIds);

            const QString schema = engineprefs::dlpSchemaText(adapted.schema, reportedSchema);
            const QString defaults = engineprefs::dlpDefaultsText(adapted.defaults, reportedDefaults);
            // An engine whose texts fail the check is passed over, so it cannot hide a valid one
            // visited later.
            if (!isPrefValid(schema.toStdString(), defaults.toStdString(), engineprefs::dlpEngineId(),
                             engineprefs::dlpEngineName()))
                continue;
            // All three fields change under one lock, so a reader cannot get the schema of one
            // engine with the defaults of another. The return then ends both loops.
            std::unique_lock locker(dlpPrefsLock);
            dlpPrefs = {true, jsonToList(schema), jsonToMap(defaults)};
            return;
        }
    }
    std::unique_lock locker(dlpPrefsLock);
    dlpPrefs.schema.clear();
}

bool AgentPool::isPrefValid(const std::string& schema, std::string defaults, const QString& engineId,
                            const QString& engineName)
{
    return engineprefs::isPrefValid(QByteArray::fromStdString(schema), QByteArray::fromStdString(defaults), engineId,
                                    engineName, {3126, 3127, 3128, QStringLiteral("engineName")});
}

AgentPool::DlpPrefs AgentPool::getDLPPrefs() const
{
    // Needs only this lock and returns a copy, so the caller can keep the result across later
    // status updates.
    std::shared_lock locker(dlpPrefsLock);
    return dlpPrefs;
}

} // namespace tesk::core
