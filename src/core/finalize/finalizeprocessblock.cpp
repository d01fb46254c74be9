#include "core/finalize/finalizeprocessblock.h"

#include "core/finalize/finalizesupport.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"

namespace tesk::core {

FinalizeProcessBlock::FinalizeProcessBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

FinalizeProcessBlock::~FinalizeProcessBlock() = default;

bool FinalizeProcessBlock::run()
{
    const QVariantMap& variables = m_context.m_variables;
    const QString dataId = variables.value(DATA_ID_VARIABLE).toString();
    const quint64 requestId = variables.value(REQUEST_ID_VARIABLE).toULongLong();
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("FinalizeProcessBlock"));
    if (!scanDb)
        return false;
    scanDb->finalizeProcess(dataId, requestId);
    updateRootCurrentProcessed(*scanDb);
    return true;
}

void FinalizeProcessBlock::updateRootCurrentProcessed(ScanDb& scanDb)
{
    const QVariantMap& variables = m_context.m_variables;
    const QString fileName = decodedFileName(variables);
    for (const QString& parent : {QStringLiteral("archive"), QStringLiteral("batch")}) {
        const QString parentId = variables.value(parent).toString();
        if (!parentId.isEmpty())
            scanDb.setLatestProcessedName(parentId, fileName);
    }
}

} // namespace tesk::core
