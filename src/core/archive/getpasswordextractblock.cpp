#include "core/archive/getpasswordextractblock.h"

#include "common/foundation/log/logger.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"

namespace tesk::core {

GetPasswordExtractBlock::GetPasswordExtractBlock(workflow::WorkflowContext& context)
    : CancellableBlock(context)
{
    declareArchiveTaskOptions(*this);
}

GetPasswordExtractBlock::~GetPasswordExtractBlock() = default;

bool GetPasswordExtractBlock::run()
{
    _sendPasswordTask();
    return true;
}

bool GetPasswordExtractBlock::_sendPasswordTask()
{
    const QString dataId = getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString();
    m_timeBefore = getBlockOptionValue(ARCHIVE_EXTRACTION_TIME_OPTION).toLongLong();
    if (checkCancelled())
        return false;
    const QString fileId = getBlockOptionValue(ARCHIVE_FILE_ID_OPTION).toString();

    const ArchiveTaskTarget target = archiveTaskTarget(m_context);
    if (!target.isValid()) {
        TESK_LOG(Log::WARNING, 4542, workflowLogCategory(), QStringLiteral("No engine found for get password task"),
                 Log::createLogParameter(QStringLiteral("block"), blockName()),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId));
        return false;
    }

    const ArchiveTaskTimes times = archiveTaskTimes(getBlockOptionValue(ARCHIVE_TIMEOUT_OPTION));
    QString error;
    const ArchiveTaskEnd end = runArchiveTask(
        m_context, m_timeBefore,
        [&](const std::shared_ptr<EngineResultContainer>& container, QString& refusal) {
            return target.kernel->getArchivePassword(container, fileId, target.engineId, times.engineMs, dataId,
                                                     refusal);
        },
        [this](const QVariantMap& result) { _handlePasswordTask(result); }, {}, times.waitMs, error);
    if (end != ArchiveTaskEnd::Refused)
        return true;
    TESK_LOG(Log::WARNING, 4543, workflowLogCategory(), QStringLiteral("Failed to send get password task"),
             Log::createLogParameter(QStringLiteral("block"), blockName()),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("file_id"), fileId),
             Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

void GetPasswordExtractBlock::_handlePasswordTask(const QVariantMap& result)
{
    setExtractionTime(m_context, m_timeBefore, qint64(result.value(YVO_EK_KEY_DURATION).toULongLong()));
    if (result.value(YVO_EK_KEY_RESULT).toInt() != OK)
        return;
    m_context.insert(ARCHIVE_COMPRESS_PASSWORD, result.value(ekm::key::password()).toString());
}

} // namespace tesk::core
