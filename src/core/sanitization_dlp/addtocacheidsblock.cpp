/*
 * Reads one data id from the block's option and hands it to the scan database, which does all the
 * queue handling; the block keeps no state between runs.
 */
#include "core/sanitization_dlp/addtocacheidsblock.h"

#include "core/scandb/scandb.h"

namespace tesk::core {

namespace {

const QString CACHE_ID_OPTION = QStringLiteral("id");

} // namespace

AddToCacheIdsBlock::AddToCacheIdsBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(CACHE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

AddToCacheIdsBlock::~AddToCacheIdsBlock() = default;

bool AddToCacheIdsBlock::run()
{
    const QString dataId = getBlockOptionValue(CACHE_ID_OPTION).toString();
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("AddToCacheIdsBlock"));
    // This is the one path on which run() itself returns false.
    if (!scanDb)
        return false;
    scanDb->addToCacheIds(dataId);
    return true;
}

} // namespace tesk::core
