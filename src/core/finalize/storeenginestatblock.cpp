/*
 * Puts a picture of the engines on the scan's request when the workflow asks for one. run() tests
 * the option before it looks for its services, so a run that wants no snapshot succeeds even where
 * they are absent. engineSnapshot() makes one look-up per listed engine and groups the records by
 * engine type; run() then hands the finished map to the scan database under the run's data id.
 */
#include "core/finalize/storeenginestatblock.h"

#include "common/foundation/util/textutils.h"
#include "core/coreconstants.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"

#include <QtCore/QVariantList>

namespace tesk::core {

namespace {

const QString ENGINE_STAT_OPTION = QStringLiteral("engine_stat");
// The one value of the option that asks for a snapshot.
const QString TAKE_SNAPSHOT = QStringLiteral("1");
// The name both service look-ups pass on; it differs from what blockName() returns.
const QString STORE_ENGINE_STAT_BLOCK = QStringLiteral("StoreEngineStatBlock");

} // namespace

StoreEngineStatBlock::StoreEngineStatBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(ENGINE_STAT_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

StoreEngineStatBlock::~StoreEngineStatBlock() = default;

bool StoreEngineStatBlock::run()
{
    const QString dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    // An exact text comparison: "true" or "01" takes no snapshot either, and the block still
    // succeeds.
    if (getBlockOptionValue(ENGINE_STAT_OPTION).toString() != TAKE_SNAPSHOT)
        return true;
    auto* statusManager = requiredService<CoreStatusManager>(STORE_ENGINE_STAT_BLOCK);
    auto* scanDb = requiredService<ScanDb>(STORE_ENGINE_STAT_BLOCK);
    if (!statusManager || !scanDb)
        return false;
    scanDb->addEngineStat(dataId, engineSnapshot(*statusManager));
    return true;
}

QVariantMap StoreEngineStatBlock::engineSnapshot(const CoreStatusManager& statusManager)
{
    QVariantMap snapshot;
    for (const QString& key : statusManager.getOnlineEngineIds()) {
        bool found = false;
        const CoreEngineStatus status = statusManager.getEngineStatus(key, &found);
        if (!found)
            continue;
        // A definition time of 0 becomes an empty text instead of being converted like a real
        // time.
        const QVariantMap record{
            {QStringLiteral("eng_name"), status.engineName},
            {QStringLiteral("active"), status.active},
            {QStringLiteral("eng_ver"), status.engineVersion},
            {QStringLiteral("db_ver"), status.databaseVersion},
            {QStringLiteral("def_time"), status.definitionTime == 0
                                             ? QString()
                                             : convertTimestampFromMsecToString(status.definitionTime)},
            {QStringLiteral("eng_id"), status.id},
        };
        const QString type = engineTypeToString.value(int(status.engineType));
        // toList() gives a copy, so the longer list has to be inserted again. The first engine of
        // a type starts from an empty list.
        QVariantList records = snapshot.value(type).toList();
        records.append(record);
        snapshot.insert(type, records);
    }
    return snapshot;
}

} // namespace tesk::core
