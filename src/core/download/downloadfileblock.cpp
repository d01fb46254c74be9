#include "core/download/downloadfileblock.h"

#include "core/batch/batch.h"
#include "core/config/coreconfigloader.h"
#include "core/download/basedownloader.h"
#include "core/intake/diskspace.h"
#include "core/intake/filevariables.h"
#include "core/intake/scanadmission.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/network/urlrules.h"
#include "common/foundation/util/jsonutils.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QTemporaryFile>
#include <QtCore/QThread>

#include <atomic>
#include <limits>

namespace tesk::core {

// The resource and the target file of one download, shared by the block and
// the engine; whoever lets go last closes the file and removes it unless the
// block saw the download succeed.
struct DownloadTarget
{
    ~DownloadTarget()
    {
        resource.reset();
        if (!file)
            return;
        file->close();
        if (removeFile.load())
            file->remove();
    }

    std::unique_ptr<QFile> file;
    std::unique_ptr<BaseDownloadResource> resource;
    std::atomic<bool> removeFile{true};
};

namespace downloadfile {

const QString URL_OPTION = QStringLiteral("url");
const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString EXPECTED_SIZE_OPTION = QStringLiteral("expected_size");
const QString MAX_PROCESS_SIZE_OPTION = QStringLiteral("max_process_size");
const QString MAX_DOWNLOAD_SIZE_OPTION = QStringLiteral("max_download_size");
const QString DOWNLOAD_TIMEOUT_OPTION = QStringLiteral("download_timeout");
const QString CALLBACK_URL_OPTION = QStringLiteral("callback_url");
const QString SANITIZED_URL_OPTION = QStringLiteral("sanitized_url");
const QString OUTPUT_OPTION = QStringLiteral("output");
const QString ERROR_REASON_OPTION = QStringLiteral("error_reason");
const QString DOWNLOAD_STATUS_OPTION = QStringLiteral("download_status");
const QString DOWNLOAD_ERROR_DETAIL_OPTION = QStringLiteral("download_err_detail");
const QString FILE_BATCH_LINKED_OPTION = QStringLiteral("file_batch_linked");
const QString IS_SKIP_HASH_OPTION = QStringLiteral("is_skip_hash");
const QString IS_SYNC_SCAN_OPTION = QStringLiteral("is_sync_scan");

const QString BATCH_HEADER = QStringLiteral("rest.header.batch");
const QString FILE_NAME_HEADER = QStringLiteral("rest.header.filename");
const QString SOURCE_VARIABLE = QStringLiteral("source");
const QString ERROR_CODE_VARIABLE = QStringLiteral("_errorCode");
const QString ERROR_MESSAGE_VARIABLE = QStringLiteral("_errorMsg");
const QString DOWNLOAD_REASON = QStringLiteral("DOWNLOAD");
const QString BLOCK = QStringLiteral("DownloadFileBlock");

const QString NO_DISK_SPACE = QStringLiteral("File download rejected due to insufficient disk space");
const QString NO_RESOURCE_FILE = QStringLiteral("Could not create resource file to download");
const QString NO_REQUEST = QStringLiteral("Failed to request scan. Try again later.");

constexpr int POLL_MS = 500;
constexpr int SIZE_POLL_MS = 100;
constexpr int SIZE_POLLS = 30;
// So that the limit in milliseconds fits a 32-bit signed number.
constexpr int LARGEST_TIMEOUT_MINUTES = 35791;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

} // namespace downloadfile

DownloadFileBlock::DownloadFileBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // A link may carry a password: the option reader logs its value masked.
    addBlockOption(downloadfile::URL_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(downloadfile::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(downloadfile::EXPECTED_SIZE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(downloadfile::MAX_PROCESS_SIZE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(downloadfile::MAX_DOWNLOAD_SIZE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(downloadfile::DOWNLOAD_TIMEOUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(downloadfile::CALLBACK_URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(downloadfile::SANITIZED_URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(downloadfile::OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(downloadfile::ERROR_REASON_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(downloadfile::DOWNLOAD_STATUS_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(downloadfile::DOWNLOAD_ERROR_DETAIL_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(downloadfile::FILE_BATCH_LINKED_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(downloadfile::IS_SKIP_HASH_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(downloadfile::IS_SYNC_SCAN_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
}

DownloadFileBlock::~DownloadFileBlock()
{
    if (!m_target)
        return;
    BaseDownloadResource* const resource = m_target->resource.get();
    if (m_downloader && resource && !resource->isFinished()) {
        m_downloader->cancel(m_dataId);
        for (int wait = 0; wait < 5 && !resource->isFinished(); ++wait)
            QThread::sleep(1);
    }
    // Unfinished still, the engine holds the last share and releases the
    // resource and the file when it lets go of the download.
    m_target.reset();
}

bool DownloadFileBlock::run()
{
    m_dataId = getBlockOptionValue(downloadfile::DATA_ID_OPTION).toString();
    m_expectedSize = getBlockOptionValue(downloadfile::EXPECTED_SIZE_OPTION).toLongLong();
    const QString urlText = getBlockOptionValue(downloadfile::URL_OPTION).toString();
    m_scanDb = requiredService<ScanDb>(downloadfile::BLOCK);
    m_skipHash = getBlockOptionValue(downloadfile::IS_SKIP_HASH_OPTION).toBool();
    m_maxDownloadSize = mebibytesToBytes(getBlockOptionValue(downloadfile::MAX_DOWNLOAD_SIZE_OPTION).toULongLong());
    m_maxProcessSize = mebibytesToBytes(getBlockOptionValue(downloadfile::MAX_PROCESS_SIZE_OPTION).toULongLong());
    const bool syncScan = getBlockOptionValue(downloadfile::IS_SYNC_SCAN_OPTION).toBool();
    const auto* loader = requiredService<CoreConfigLoader>(downloadfile::BLOCK);
    if (!m_scanDb || !loader) {
        m_context.insert(getBlockOptionValue(downloadfile::ERROR_REASON_OPTION).toString(), downloadfile::DOWNLOAD_REASON);
        m_context.insert(downloadfile::ERROR_CODE_VARIABLE, 500);
        m_context.insert(downloadfile::ERROR_MESSAGE_VARIABLE, downloadfile::NO_REQUEST);
        return true;
    }
    m_resourcesFolder = loader->resourcesPath();

    if (m_expectedSize > 0 && quint64(m_expectedSize) >= freeBytes()) {
        handleDownloadAborted(400, downloadfile::NO_DISK_SPACE);
        return true;
    }
    if (!createTempFile()) {
        handleDownloadAborted(500, downloadfile::NO_RESOURCE_FILE);
        return true;
    }
    const qint64 startTime = downloadfile::now();
    if (!startDownload(QUrl(urlText, QUrl::TolerantMode)))
        return true;

    const QString batchId = m_context.m_variables.value(downloadfile::BATCH_HEADER).toString();
    if (!batchId.isEmpty() && Batch::fileLinkToBatch(batchId) == Batch::NOT_REGISTERED) {
        TESK_LOG(Log::INFO, 4147, workflowLogCategory(), QStringLiteral("Batch closed during file upload"),
                 Log::LogParameter(QStringLiteral("batch_id"), batchId), Log::LogParameter(QStringLiteral("dataId"), m_dataId),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()), Log::LogParameter(QStringLiteral("block"), downloadfile::BLOCK));
        handleDownloadAborted(500, QStringLiteral("Batch closed during file upload"));
        return true;
    }
    if (!insertRequest(urlText, batchId))
        return true;
    if (!batchId.isEmpty()) {
        m_scanDb->linkToBatch(m_dataId, batchId, 0, -1);
        m_context.insert(getBlockOptionValue(downloadfile::FILE_BATCH_LINKED_OPTION).toString(), true);
    }
    m_context.insert(DOWNLOAD_DB_UPDATED_VARIABLE, true);

    if (!syncScan) {
        try {
            const QString body = mapToJson({{DATA_ID_VARIABLE, m_dataId}});
            sendRestMessage(200, body.toUtf8().toStdString(), true, {});
            m_context.closeRestChannel();
        } catch (const Exception&) {
            TESK_LOG(Log::WARNING, 4148, workflowLogCategory(), QStringLiteral("Send response to client failed"),
                     Log::LogParameter(QStringLiteral("dataId"), m_dataId),
                     Log::createLogParameter(QStringLiteral("id"), workflowId()),
                     Log::LogParameter(QStringLiteral("block"), downloadfile::BLOCK));
        }
    }

    QString detail;
    const int status = followDownload(detail);
    const qint64 endTime = downloadfile::now();
    m_context.insert(FILE_SIZE_VARIABLE, m_expectedSize);
    if (status == int(DownloadStatus::DownloadSuccess)) {
        m_context.insert(getBlockOptionValue(downloadfile::OUTPUT_OPTION).toString(), m_target->file->fileName());
        m_target->removeFile = false;
    }
    storeDownloadStatus(status, detail);
    TESK_LOG(Log::INFO, 4149, workflowLogCategory(), QStringLiteral("Download file to scan finished"),
             Log::LogParameter(QStringLiteral("downloadStatus"), QString::number(status)),
             Log::LogParameter(QStringLiteral("downloadError"), detail),
             Log::LogParameter(QStringLiteral("duration"), QString::number(endTime - startTime)));
    return true;
}

int DownloadFileBlock::followDownload(QString& detail)
{
    BaseDownloadResource* const resource = m_target->resource.get();
    if (!resource || m_expectedSize == 0) {
        m_scanDb->updateDownloadProgress(m_dataId, 100, 0);
        if (!resource)
            return int(DownloadStatus::DownloadSuccess);
        detail = resource->getErrorDetails();
        return int(resource->getStatus());
    }
    bool cancelled = false;
    const auto cancelOnInterruption = [&] {
        // A stopping executor frees its worker: the download ends as cancelled.
        if (!cancelled && downloadfile::interrupted()) {
            cancelled = true;
            m_downloader->cancel(m_dataId);
        }
    };

    if (m_expectedSize == -1) {
        const int timeoutMinutes =
            qBound(0, getBlockOptionValue(downloadfile::DOWNLOAD_TIMEOUT_OPTION).toInt(), downloadfile::LARGEST_TIMEOUT_MINUTES);
        const qint64 limit = qint64(timeoutMinutes) * 60000;
        const qint64 start = downloadfile::now();
        qint64 elapsed = -1;
        while (elapsed < limit && resource->getStatus() == DownloadStatus::Downloading) {
            const qint64 bytes = resource->getDownloadedBytes();
            QString error;
            if (!validateResourceSize(bytes, error)) {
                m_downloader->cancel(m_dataId);
                m_expectedSize = 0;
                detail = error;
                return int(DownloadStatus::DownloadFailed);
            }
            m_scanDb->updateDownloadProgress(m_dataId, -1, bytes);
            elapsed = downloadfile::now() - start;
            cancelOnInterruption();
            QThread::msleep(downloadfile::POLL_MS);
        }
        const DownloadStatus status = resource->getStatus();
        detail = resource->getErrorDetails();
        if (status != DownloadStatus::DownloadSuccess) {
            m_expectedSize = 0;
            return int(status);
        }
        m_expectedSize = resource->getSize();
        QString error;
        if (!validateResourceSize(resource->getDownloadedBytes(), error))
            return int(DownloadStatus::DownloadFailed);
        m_scanDb->updateDownloadProgress(m_dataId, 100, m_expectedSize);
        return int(status);
    }

    int reported = -1;
    int percentage = resource->getDownloadProgress();
    qint64 bytes = resource->getDownloadedBytes();
    while (percentage >= 0 && percentage <= 100) {
        if (percentage != reported)
            m_scanDb->updateDownloadProgress(m_dataId, percentage, bytes);
        reported = percentage;
        cancelOnInterruption();
        QThread::msleep(downloadfile::POLL_MS);
        percentage = resource->getDownloadProgress();
        bytes = resource->getDownloadedBytes();
    }
    const DownloadStatus status = resource->getStatus();
    detail = resource->getErrorDetails();
    if (status == DownloadStatus::DownloadSuccess && reported != 100)
        m_scanDb->updateDownloadProgress(m_dataId, 100, m_expectedSize);
    return int(status);
}

bool DownloadFileBlock::startDownload(const QUrl& url)
{
    if (m_expectedSize == 0)
        return true;
    BaseDownloadOptions options;
    options.verb = QByteArrayLiteral("GET");
    options.stallIntervalMs = -1;
    // The first stall ends the download.
    options.stallRetries = 0;
    options.timeoutMinutes = qBound(0, getBlockOptionValue(downloadfile::DOWNLOAD_TIMEOUT_OPTION).toInt(), downloadfile::LARGEST_TIMEOUT_MINUTES);
    options.expectedSize = m_expectedSize;
    // A redirect answer ends the download: the link was probed without following it.
    options.maxRedirects = 0;

    m_downloader = requiredService<BaseDownloader>(downloadfile::BLOCK);
    if (!m_downloader) {
        handleDownloadAborted(500, downloadfile::NO_REQUEST);
        return false;
    }
    m_target->resource.reset(m_downloader->download(url, m_target->file.get(), options, m_dataId, m_target));
    if (!m_target->resource) {
        handleDownloadAborted(500, downloadfile::NO_RESOURCE_FILE);
        return false;
    }
    if (m_expectedSize != -1)
        return true;

    if (!updateResourceSize()) {
        TESK_LOG(Log::WARNING, 4290, workflowLogCategory(),
                 QStringLiteral("Content length not obtainable from download url."),
                 Log::LogParameter(QStringLiteral("url"), displayUrl(url)),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()), Log::LogParameter(QStringLiteral("block"), downloadfile::BLOCK));
        return true;
    }
    if (m_expectedSize <= 0)
        return true;
    const quint64 size = quint64(m_expectedSize);
    if (size > m_maxDownloadSize) {
        handleDownloadAborted(500,
                              QStringLiteral("File size exceeded the maximum DOWNLOAD size permitted by your configuration."));
        return false;
    }
    if (size > m_maxProcessSize) {
        handleDownloadAborted(500, QStringLiteral("File size exceeded the maximum size permitted by your configuration."));
        return false;
    }
    if (size >= freeBytes()) {
        handleDownloadAborted(400, downloadfile::NO_DISK_SPACE);
        return false;
    }
    if (!m_target->resource->preAllocate()) {
        handleDownloadAborted(500, downloadfile::NO_RESOURCE_FILE);
        return false;
    }
    return true;
}

bool DownloadFileBlock::updateResourceSize()
{
    m_expectedSize = m_target->resource->getSize();
    for (int poll = 0; poll < downloadfile::SIZE_POLLS && m_expectedSize == -1; ++poll) {
        QThread::msleep(downloadfile::SIZE_POLL_MS);
        m_expectedSize = m_target->resource->getSize();
    }
    return m_expectedSize != -1;
}

bool DownloadFileBlock::insertRequest(const QString& url, const QString& batchId)
{
    const auto failed = [&](const QString& error) {
        TESK_LOG(Log::ERROR, 4152, workflowLogCategory(), QStringLiteral("Failed to insert scan request"),
                 Log::LogParameter(QStringLiteral("dataId"), m_dataId), Log::LogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()), Log::LogParameter(QStringLiteral("block"), downloadfile::BLOCK));
        handleDownloadAborted(500, downloadfile::NO_REQUEST);
        return false;
    };
    const std::unique_ptr<ScanRequest> request = m_scanDb->queryScanRequest(m_dataId);
    if (!request)
        return failed(QStringLiteral("No pending scan request"));

    const workflow::WorkflowVariables& variables = m_context.m_variables;
    // A password written into the link is neither stored nor shown.
    request->downloadUrl = displayUrl(QUrl(url, QUrl::TolerantMode));
    request->size = m_expectedSize == -1 ? 0 : quint64(m_expectedSize);
    request->requestType = batchId.isEmpty() ? QStringLiteral("rest") : QStringLiteral("batched");
    request->displayName = variables.value(downloadfile::FILE_NAME_HEADER).toString();
    request->metadata = variables.contains(HEADER_METADATA) ? variables.value(HEADER_METADATA).toString()
                                                            : QStringLiteral("{}");
    request->rule = variables.value(RULE_NAME_VARIABLE).toString();
    request->ruleId = quint32(variables.value(RULE_ID_VARIABLE).toULongLong());
    request->userAgent = variables.value(WORKFLOW_USER_AGENT_VARIABLE).toString();
    request->source = variables.value(downloadfile::SOURCE_VARIABLE).toString();
    request->callbackUrl = getBlockOptionValue(downloadfile::CALLBACK_URL_OPTION).toString();
    request->sanitizedCallbackUrl = getBlockOptionValue(downloadfile::SANITIZED_URL_OPTION).toString();
    request->isSkipHash = m_skipHash;

    QString error;
    m_scanDb->insertScanRequest(error, *request, true);
    if (!error.isEmpty())
        return failed(error);
    return true;
}

bool DownloadFileBlock::createTempFile()
{
    QTemporaryFile temporary(m_resourcesFolder + QLatin1Char('/') + m_dataId);
    if (!temporary.open()) {
        TESK_LOG(Log::ERROR, 4150, workflowLogCategory(), QStringLiteral("Failed to create unique temporary file"),
                 Log::LogParameter(QStringLiteral("detail"), temporary.errorString()));
        return false;
    }
    temporary.setAutoRemove(false);
    const QString name = temporary.fileName();
    temporary.close();

    m_target = std::make_shared<DownloadTarget>();
    m_target->file = std::make_unique<QFile>(name);
    QFile& file = *m_target->file;
    bool made = file.open(QIODevice::WriteOnly);
    if (made && m_expectedSize > 0)
        made = file.resize(m_expectedSize);
    if (!made) {
        TESK_LOG(Log::ERROR, 4151, workflowLogCategory(), QStringLiteral("Failed to create download resource"),
                 Log::LogParameter(QStringLiteral("detail"), file.errorString()));
        return false;
    }
    return true;
}

quint64 DownloadFileBlock::freeBytes() const
{
    // Unmeasured space counts as none: the download is refused rather than risked.
    return freeDiskSpace(m_resourcesFolder).value_or(0);
}

bool DownloadFileBlock::validateResourceSize(qint64 bytes, QString& error)
{
    const quint64 count = quint64(bytes);
    if (m_maxDownloadSize < count) {
        error = QStringLiteral("File size exceeded the configured maximum DOWNLOAD size");
        return false;
    }
    if (count > m_maxProcessSize) {
        error = QStringLiteral("File size exceeded the configured maximum size to process");
        return false;
    }
    if (count >= freeBytes()) {
        error = QStringLiteral("Not enough disk space");
        return false;
    }
    return true;
}

void DownloadFileBlock::handleDownloadAborted(int code, const QString& message)
{
    if (m_downloader && m_target && m_target->resource)
        m_downloader->cancel(m_dataId);
    m_scanDb->removePendingDataId(m_dataId);
    m_context.insert(getBlockOptionValue(downloadfile::ERROR_REASON_OPTION).toString(), downloadfile::DOWNLOAD_REASON);
    m_context.insert(downloadfile::ERROR_CODE_VARIABLE, code);
    m_context.insert(downloadfile::ERROR_MESSAGE_VARIABLE, message);
}

void DownloadFileBlock::storeDownloadStatus(int status, const QString& detail)
{
    if (status != int(DownloadStatus::DownloadSuccess))
        m_context.insert(getBlockOptionValue(downloadfile::ERROR_REASON_OPTION).toString(), downloadfile::DOWNLOAD_REASON);
    m_context.insert(getBlockOptionValue(downloadfile::DOWNLOAD_STATUS_OPTION).toString(), status);
    if (!detail.isEmpty())
        m_context.insert(getBlockOptionValue(downloadfile::DOWNLOAD_ERROR_DETAIL_OPTION).toString(), detail);
}

} // namespace tesk::core
