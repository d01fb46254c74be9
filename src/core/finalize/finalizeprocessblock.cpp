/*
 * Ends a file's run in the scan database and, for a distributed extraction, passes its figures on
 * to the shared cache. The request is finalized first, because the fallback values are built from
 * the verdict and blocked flag read back afterwards. Values that an earlier block left in the
 * context take precedence over that fallback. Only a missing scan database makes the run fail; a
 * missing shared cache just skips the hand-over.
 */
#include "core/finalize/finalizeprocessblock.h"

#include "core/finalize/finalizesupport.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/scandb/scanrequest.h"
#include "core/sharedcache/redismanager.h"

namespace tesk::core {

namespace {

const QString DISTRIBUTED_REQUEST_OPTION = QStringLiteral("is_distribute_extracted_request");

} // namespace

FinalizeProcessBlock::FinalizeProcessBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // Any value is taken: only the boolean true asks for the hand-over.
    addBlockOption(DISTRIBUTED_REQUEST_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
}

FinalizeProcessBlock::~FinalizeProcessBlock() = default;

bool FinalizeProcessBlock::run()
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const QString dataId = variables.value(DATA_ID_VARIABLE).toString();
    const quint64 requestId = variables.value(REQUEST_ID_VARIABLE).toULongLong();
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("FinalizeProcessBlock"));
    if (!scanDb)
        return false;
    scanDb->finalizeProcess(dataId, requestId);
    updateRootCurrentProcessed(*scanDb);

    const QVariant distributed = getBlockOptionValue(DISTRIBUTED_REQUEST_OPTION);
    // The type is tested as well as the value, because toBool() would also turn the text "true" or
    // the number 1 into true, and neither may start the hand-over.
    if (distributed.typeId() != QMetaType::Bool || !distributed.toBool())
        return true;
    // A variable that was never set converts to an empty list, which leads to the fallback below.
    QVariantList values = variables.value(DISTRIBUTED_EXTRACTED_VALUES).toList();
    if (values.isEmpty()) {
        // The verdict as the database finalized it; a request it no longer
        // knows has nothing the archive could count.
        const std::unique_ptr<ScanRequest> stored = scanDb->queryScanRequest(dataId);
        if (!stored)
            return true;
        // The stored flag says blocked while the list carries allowed, hence the negation.
        values = distributedExtractedValues(variables, int(stored->verdict), verdictToPriority(stored->verdict),
                                            !stored->blocked);
    }
    if (auto* cache = requiredService<RedisManager>(blockName()))
        cache->finallizeDistributeExtractedRequest(dataId, std::move(values));
    return true;
}

void FinalizeProcessBlock::updateRootCurrentProcessed(ScanDb& scanDb)
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const QString fileName = decodedFileName(variables);
    for (const QString& parent : {QStringLiteral("archive"), QStringLiteral("batch")}) {
        const QString parentId = variables.value(parent).toString();
        if (!parentId.isEmpty())
            scanDb.setLatestProcessedName(parentId, fileName);
    }
}

} // namespace tesk::core
