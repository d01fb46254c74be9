#include "core/config/deploymentcheckblocks.h"

#include "common/foundation/log/logger.h"
#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "core/logcategory.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace {

using tesk::workflow::BlockOption;

const QString CHECKED_DATA_ID_OPTION = QStringLiteral("data_id");
const QString DISTRIBUTED_ARCHIVE_OPTION = QStringLiteral("distributed_archive_option");
const QString ACTIVATED_BY_CHECK_OPTION = QStringLiteral("activated_by");
const QString EXTRACT_WORKFLOW_OPTION = QStringLiteral("extract_workflow");
const QString NON_PERSISTENT_OPTION = QStringLiteral("non_persistent_enabled");
const QString ACTIVATED_BY_MESSAGE_QUEUE = QStringLiteral("message_queue");
const QString LOCAL_EXTRACT_WORKFLOW = QStringLiteral(":/workflows/filescan_extract.workflow");
const QString DISTRIBUTED_EXTRACT_WORKFLOW = QStringLiteral(":/workflows/filescan_extract_distributed.workflow");

} // namespace

CheckDistributedArchiveBlock::CheckDistributedArchiveBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(CHECKED_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(DISTRIBUTED_ARCHIVE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(ACTIVATED_BY_CHECK_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    tesk::workflow::declareVariableName(*this, EXTRACT_WORKFLOW_OPTION);
    tesk::workflow::declareVariableName(*this);
}

CheckDistributedArchiveBlock::~CheckDistributedArchiveBlock() = default;

bool CheckDistributedArchiveBlock::run()
{
    const QString dataId = getBlockOptionValue(CHECKED_DATA_ID_OPTION).toString();
    const QString output = getBlockOptionValue(tesk::workflow::OUTPUT_OPTION).toString();
    const QString extractWorkflow = getBlockOptionValue(EXTRACT_WORKFLOW_OPTION).toString();
    const auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader)
        return false;

    bool distributed = false;
    if (dbModeType(loader->getDBMode()) != DbModeType::Instance) {
        TESK_LOG(Log::INFO, 5124, workflowLogCategory(), QStringLiteral("Not in instance mode, use local extraction"),
                 Log::createLogParameter(CHECKED_DATA_ID_OPTION, dataId));
    } else {
        const QVariant activatedBy = getBlockOptionValue(ACTIVATED_BY_CHECK_OPTION);
        const bool byBroker = activatedBy.typeId() == QMetaType::QString
            && activatedBy.toString() == ACTIVATED_BY_MESSAGE_QUEUE;
        if (!byBroker) {
            TESK_LOG(Log::INFO, 5125, workflowLogCategory(),
                     QStringLiteral("Instance mode, not activated by message queue, use local extraction"),
                     Log::createLogParameter(CHECKED_DATA_ID_OPTION, dataId));
        } else {
            distributed = getBlockOptionValue(DISTRIBUTED_ARCHIVE_OPTION).toBool();
            TESK_LOG(Log::INFO, 5126, workflowLogCategory(),
                     QStringLiteral("Instance mode and activated by message queue"),
                     Log::createLogParameter(QStringLiteral("use distribted extraction"),
                                             distributed ? QStringLiteral("true") : QStringLiteral("false")),
                     Log::createLogParameter(CHECKED_DATA_ID_OPTION, dataId));
        }
    }
    m_context.insert(extractWorkflow, distributed ? DISTRIBUTED_EXTRACT_WORKFLOW : LOCAL_EXTRACT_WORKFLOW);
    m_context.insert(output, distributed);
    return true;
}

CheckNonPersistentEnabledBlock::CheckNonPersistentEnabledBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    tesk::workflow::declareVariableName(*this, NON_PERSISTENT_OPTION);
}

CheckNonPersistentEnabledBlock::~CheckNonPersistentEnabledBlock() = default;

bool CheckNonPersistentEnabledBlock::run()
{
    const QString key = getBlockOptionValue(NON_PERSISTENT_OPTION).toString();
    const auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader)
        return false;
    m_context.insert(key, dbModeType(loader->getDBMode()) == DbModeType::Impersistent);
    return true;
}

} // namespace tesk::core
