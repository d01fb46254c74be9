/*
 * Answers from the record in memory alone, so the reply is as recent as the last publication.
 * run() takes a copy of the record, derives the status to report in a local value and inserts the
 * whole map under the output name in one step. GlobalAsset itself is only read, which the const
 * pointer enforces.
 */
#include "core/migration/migrationstatusblock.h"

#include "core/config/coreconfigkeys.h"
#include "core/migration/migrationthread.h"
#include "core/migration/progressreply.h"
#include "core/optionalservice.h"

#include "common/foundation/globalasset.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

MigrationStatusBlock::MigrationStatusBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool MigrationStatusBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const auto* asset = optionalService<GlobalAsset>(m_context);
    if (!asset)
        return false;
    // One call serves the whole reply; asking again for each field could mix two publications,
    // such as a new percentage with an old stage.
    const MigrationStruct record = asset->getMigrationStage();
    // The tool may end without having copied everything; the record stays as published.
    const MigrationStatus status = record.status == FINISHED && record.percentage != 100 ? FAILED : record.status;
    // Only a finished record is measured by its percentage: FINISHED at 97 is sent as FAILED,
    // RUNNING at 97 stays RUNNING, and FINISHED at 100 stays FINISHED.
    m_context.insert(output, QVariantMap{
                                 {QStringLiteral("percentage"), record.percentage},
                                 {QStringLiteral("total_records"), record.totalRecords},
                                 {QStringLiteral("migrated_records"), record.migratedRecords},
                                 {QStringLiteral("remaining_time"), record.remainingTime},
                                 {QStringLiteral("db_name"), record.dbName},
                                 {QStringLiteral("stage"), record.stage},
                                 {progressreply::START_TIME, record.startTime},
                                 {progressreply::END_TIME, record.endTime},
                                 // Both names are relative to their folders already.
                                 {QStringLiteral("log_location"), corekeys::DEFAULT_MIGRATION_LOG_NAME},
                                 {progressreply::OVERALL_STATUS, progressreply::statusText(status)},
                                 {QStringLiteral("old_db_location"), MigrationThread::OLD_DB},
                                 {QStringLiteral("finish_confirmed"), record.confirmed},
                             });
    return true;
}

} // namespace tesk::core
