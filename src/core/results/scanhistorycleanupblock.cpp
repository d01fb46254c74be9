#include "core/results/scanhistorycleanupblock.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "rest/settingvalue.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

ScanHistoryCleanupBlock::ScanHistoryCleanupBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // A body's number may come as text.
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::Number | BlockOption::String);
}

ScanHistoryCleanupBlock::~ScanHistoryCleanupBlock() = default;

bool ScanHistoryCleanupBlock::run()
{
    const QVariant input = getBlockOptionValue(workflow::INPUT_OPTION);
    qint64 hours = 0;
    // The scan database reads 0 as "everything": only an explicit 0 may mean it.
    if (!rest::toWholeNumber(input, &hours) || hours < 0) {
        TESK_LOG(Log::WARNING, 9152, workflowLogCategory(),
                 QStringLiteral("Could not clean up the scan history: the age \"%1\" is no whole number of hours "
                                "from 0 on")
                     .arg(input.toString()));
        throw RestException(400, INVALID_CLEANUP_RANGE);
    }
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("ScanHistoryCleanupBlock"));
    if (!scanDb)
        return false;
    scanDb->cleanUpScanRequests(hours);
    return true;
}

} // namespace tesk::core
