#include "core/download/cancelscanblock.h"

#include "core/download/basedownloader.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/verdict.h"

namespace tesk::core {

namespace cancelscan {

const QString DATA_ID_OPTION = QStringLiteral("dataId");
const QString ERROR_OPTION = QStringLiteral("error");

const QString INVALID_ERROR = QStringLiteral("invalid");
const QString INSTANCE_MISMATCHED_ERROR = QStringLiteral("instance_mismatched");
const QString FINISHED_ERROR = QStringLiteral("finished");

} // namespace cancelscan

CancelScanBlock::CancelScanBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(cancelscan::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::String | BlockOption::List);
    addBlockOption(cancelscan::ERROR_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
}

CancelScanBlock::~CancelScanBlock() = default;

bool CancelScanBlock::run()
{
    const QVariant value = getBlockOptionValue(cancelscan::DATA_ID_OPTION);
    const QStringList dataIds =
        value.typeId() == QMetaType::QString ? QStringList{value.toString()} : value.toStringList();
    QString error;
    const bool result = handleCancel(m_context.m_services, dataIds, error);
    const QVariant name = getBlockOptionValue(cancelscan::ERROR_OPTION);
    if (name.canConvert<QString>() && !name.toString().isEmpty())
        m_context.insert(name.toString(), error);
    return result;
}

bool CancelScanBlock::handleCancel(ServiceRegistry* services, const QStringList& dataIds, QString& error)
{
    ScanDb* const scanDb = services ? services->get<ScanDb>() : nullptr;
    BaseDownloader* const downloader = services ? services->get<BaseDownloader>() : nullptr;
    for (const QString& dataId : dataIds) {
        const std::unique_ptr<ScanRequest> request = scanDb ? scanDb->queryScanRequest(dataId) : nullptr;
        if (!request) {
            TESK_LOG(Log::WARNING, 2652, workflowLogCategory(), QStringLiteral("Given dataid has not been found."),
                     Log::LogParameter(QStringLiteral("dataId"), dataId));
            error = cancelscan::INVALID_ERROR;
            continue;
        }
        if (quint16(request->instanceId) != scanDb->getInstanceId()) {
            error = cancelscan::INSTANCE_MISMATCHED_ERROR;
            continue;
        }
        if (request->duration != -1) {
            TESK_LOG(Log::WARNING, 2653, workflowLogCategory(),
                     QStringLiteral("Given scan is already finished. Cancel is not allowed."),
                     Log::LogParameter(QStringLiteral("dataId"), dataId));
            error = cancelscan::FINISHED_ERROR;
            continue;
        }
        if (!request->downloadUrl.isEmpty() && request->downloadStatus == qint32(DownloadStatus::Downloading)) {
            if (!downloader || !downloader->cancel(dataId)) {
                TESK_LOG(Log::WARNING, 4129, workflowLogCategory(), QStringLiteral("Cancel download failed"),
                         Log::LogParameter(QStringLiteral("dataId"), dataId));
            }
        }
        scanDb->finishScanRequest(dataId, Verdict::Cancelled, Verdict::Cancelled);
        scanDb->setIsBlocked(dataId, true, {});
    }
    return true;
}

} // namespace tesk::core
