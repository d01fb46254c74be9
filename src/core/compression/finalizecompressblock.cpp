#include "core/compression/finalizecompressblock.h"

#include "common/foundation/log/logger.h"
#include "core/compression/compresslist.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace finalizecompress {

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString COMPRESS_LIST_OPTION = QStringLiteral("compress_list");

} // namespace finalizecompress

FinalizeCompressBlock::FinalizeCompressBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(finalizecompress::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // The list is a shared value; run() tells it from any other itself.
    addBlockOption(finalizecompress::COMPRESS_LIST_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
}

FinalizeCompressBlock::~FinalizeCompressBlock() = default;

bool FinalizeCompressBlock::run()
{
    const QString dataId = getBlockOptionValue(finalizecompress::DATA_ID_OPTION).toString();
    const QVariant list = getBlockOptionValue(finalizecompress::COMPRESS_LIST_OPTION);
    if (!isCompressionManagerValue(list))
        return true;
    const QSharedPointer<CompressionManager> manager = compressionManagerOf(list);
    if (!manager)
        return false;

    releaseCompressList(*manager, requiredService<CoreEngineKernel>(blockName()), 4595);
    TESK_LOG(Log::DEBUG, 4596, workflowLogCategory(), QStringLiteral("Compress list removed"),
             Log::createLogParameter(QStringLiteral("data_id"), dataId));
    removeReferencedVariable(m_context, m_options.value(finalizecompress::COMPRESS_LIST_OPTION));
    return true;
}

} // namespace tesk::core
