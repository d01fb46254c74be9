/*
 * Reads its options and passes them to one of two scan database calls, chosen by "finalize". It
 * writes nothing to the context and reports success in each case, so a linking problem does not
 * stop the workflow through this block.
 */
#include "core/archive/linkextractedblock.h"

#include "core/archive/archivetask.h"
#include "core/scandb/scandb.h"

#include "common/foundation/util/textutils.h"

namespace tesk::core {

namespace {

const QString LINK_ARCHIVE_OPTION = QStringLiteral("archive");
const QString LINK_DATA_ID_OPTION = QStringLiteral("data_id");
const QString LINK_FINALIZE_OPTION = QStringLiteral("finalize");
const QString LINK_REQUEST_ID_OPTION = QStringLiteral("request_id");
} // namespace

LinkExtractedBlock::LinkExtractedBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // Required for both calls, although the finalizing one uses only the data id.
    addBlockOption(LINK_ARCHIVE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(LINK_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // Any value is taken: only the boolean true counts.
    addBlockOption(LINK_FINALIZE_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Any);
    // Optional to the option check so that a missing request still links,
    // as request 0.
    addBlockOption(LINK_REQUEST_ID_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
}

LinkExtractedBlock::~LinkExtractedBlock() = default;

bool LinkExtractedBlock::run()
{
    const QString archive = getBlockOptionValue(LINK_ARCHIVE_OPTION).toString();
    const QString dataId = getBlockOptionValue(LINK_DATA_ID_OPTION).toString();
    const QVariant requestIdValue = getBlockOptionValue(LINK_REQUEST_ID_OPTION);
    // The type is checked instead of relying on the conversion, so a text such as "12" does not
    // count as 12 unless isNumber accepts it.
    const quint64 requestId = isNumber(requestIdValue) ? requestIdValue.toULongLong() : 0;
    const bool finalize = isBooleanTrue(getBlockOptionValue(LINK_FINALIZE_OPTION));

    auto* scanDb = requiredService<ScanDb>(blockName());
    // Without a scan database there is nothing to link, and the block still succeeds.
    if (!scanDb)
        return true;
    // One run makes one of the calls, so a file that needs both takes two blocks.
    if (finalize)
        scanDb->linkExtractedToArchiveFinalize(dataId);
    else
        scanDb->linkExtractedToArchive(archive, dataId, requestId);
    return true;
}

} // namespace tesk::core
