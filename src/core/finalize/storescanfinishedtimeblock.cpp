/*
 * Records a scan's duration: run() takes the data id and the start time from the run's variables
 * and passes the elapsed time to the scan database.
 */
#include "core/finalize/storescanfinishedtimeblock.h"

#include "core/finalize/finalizesupport.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"

namespace tesk::core {

StoreScanFinishedTimeBlock::StoreScanFinishedTimeBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

StoreScanFinishedTimeBlock::~StoreScanFinishedTimeBlock() = default;

bool StoreScanFinishedTimeBlock::run()
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const QString dataId = variables.value(DATA_ID_VARIABLE).toString();
    const quint64 started = variables.value(SCAN_START_TIMESTAMP_VARIABLE).toULongLong();
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("StoreScanFinishedTimeBlock"));
    if (!scanDb)
        return false;
    // What is stored is a length of time, not the moment the scan ended, whatever the method's
    // name suggests.
    scanDb->storeScanFinishedTime(dataId, elapsedSince(started));
    return true;
}

} // namespace tesk::core
