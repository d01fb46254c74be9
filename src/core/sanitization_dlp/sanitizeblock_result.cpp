// The sanitization block: what it records of one engine answer.

#include "core/sanitization_dlp/sanitizeblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/coreconstants.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/enginetask.h"
#include "core/finalize/finalizesupport.h"
#include "core/logcategory.h"
#include "core/optionalservice.h"
#include "core/sanitization_dlp/sanitizeblock_p.h"
#include "core/scandb/scandb.h"

#include <QtCore/QStringList>

namespace tesk::core {

namespace sanitizeresult {

// Outcomes of "sanitized" with a meaning of their own; any other but 0 failed.
constexpr int SANITIZED = 0;
constexpr int TIMED_OUT = 5;
constexpr int SKIPPED = 14;

// The classification of a fully sanitized file.
constexpr int FULLY_SANITIZED = 2;

const QString CLASSIFICATION_VARIABLE = QStringLiteral("sanitize_classification");
const QString SIGNATURE_VARIABLE = QStringLiteral("sanitized_file.signature");
const QString SUCCESSFUL_VARIABLE = QStringLiteral("is_sanitize_successful");
const QString FILE_NAME_SUFFIX = QStringLiteral(".filename");
const QString FILE_ID_SUFFIX = QStringLiteral(".file_id");
const QString FILE_INFO = QStringLiteral("sanitized_file_info");

} // namespace sanitizeresult

bool SanitizeBlock::handleResult(const QVariantMap& answer, const QString& output, qint64 attemptsLeft,
                                 qint64 attemptNumber)
{
    namespace key = ekm::key;
    auto* const kernel = optionalService<CoreEngineKernel>(m_context);
    if (checkCancelled()) {
        enginetask::destroyAnswerFile(kernel, answer);
        return true;
    }

    const int outcome = answer.value(key::sanitized()).toInt();
    const QString convertedFileName = answer.value(key::convertedFilename()).toString();
    const QString processDetails = answer.value(key::processDetails()).toString();
    const qint64 fileSize = answer.value(key::fileSize()).toLongLong();
    const qint64 duration = qint64(answer.value(key::duration()).toULongLong());
    const QString resourceId = answer.value(key::resourceId()).toString();
    const QString templateHash = answer.value(key::resultTemplateHash()).toString();
    const QString fileName = decodedFileName(m_context.m_variables);

    QVariantMap details;
    if (!processDetails.isEmpty()) {
        details = jsonToMap(processDetails);
        TESK_LOG(Log::DEBUG, 3190, workflowLogCategory(), QStringLiteral("Sanitization process details"),
                 Log::createLogParameter(QStringLiteral("fileName"), fileName),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("processDetails"), processDetails));
    }
    if (!templateHash.isEmpty())
        details.insert(key::resultTemplateHash(), templateHash);
    const qint64 detailsTime = enginetask::engineAnswerTime(answer, elapsedMs);
    const QString detailsText = details.isEmpty() ? QString() : mapToJson(details);

    if (outcome == sanitizeresult::TIMED_OUT) {
        handleFailure(sanitize::TimedOut);
        storeDetails(detailsText, detailsTime);
        return true;
    }
    if (outcome == sanitizeresult::SKIPPED) {
        if (auto* const scanDb = optionalService<ScanDb>(m_context))
            scanDb->addAction(dataId, ACTION_SANITIZE_SKIPPED, true);
        storeDetails(detailsText, detailsTime);
        return true;
    }
    if (outcome != sanitizeresult::SANITIZED) {
        TESK_LOG(
            Log::DEBUG, 1297, sanitizeLogCategory(), QStringLiteral("Failed to sanitize file"),
            Log::createLogParameter(QStringLiteral("id"), workflowId()),
            Log::createLogParameter(QStringLiteral("data_id"), dataId),
            Log::createLogParameter(QStringLiteral("block"), sanitize::LOG_BLOCK),
            Log::createLogParameter(QStringLiteral("originalFileName"), fileName),
            Log::createLogParameter(QStringLiteral("type"), getBlockOptionValue(sanitize::FILE_TYPE_OPTION).toString()),
            Log::createLogParameter(
                QStringLiteral("fileTypes"),
                getBlockOptionValue(sanitize::FILE_TYPES_OPTION).toStringList().join(QLatin1Char(','))),
            Log::createLogParameter(QStringLiteral("retryAttempt"), attemptNumber),
            Log::createLogParameter(QStringLiteral("dataId"), dataId));
        if (attemptsLeft > 0) {
            TESK_LOG(Log::DEBUG, 3602, sanitizeLogCategory(),
                     QStringLiteral("Continue to retry on failed to sanitize file"),
                     Log::createLogParameter(QStringLiteral("dataId"), dataId));
            if (!processDetails.isEmpty())
                storeDetails(mapToJson(details), duration);
            return false;
        }
        TESK_LOG(Log::INFO, 3601, sanitizeLogCategory(), QStringLiteral("Stop retry on failed to sanitize file"),
                 Log::createLogParameter(QStringLiteral("retryAttempt"), attemptNumber),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId));
        handleFailure(sanitize::Failed);
        if (engineListed())
            storeDetails(detailsText, elapsedMs);
        else if (!processDetails.isEmpty())
            storeDetails(mapToJson(details), duration);
        return true;
    }

    Hashes hashes;
    QString fileId;
    QString error;
    if (!enginetask::keepProducedFile(kernel, resourceId, hashes, fileId, error)) {
        handleFailure(sanitize::Failed);
        storeDetails(mapToJson(details), elapsedMs);
        TESK_LOG(Log::WARNING, 4680, workflowLogCategory(),
                 QStringLiteral("Failed to calculate hash for file generated by ds"),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("block"), sanitize::LOG_BLOCK));
        return true;
    }
    m_context.insert(sanitizeresult::CLASSIFICATION_VARIABLE, sanitizeresult::FULLY_SANITIZED);
    m_context.insert(output + sanitizeresult::FILE_NAME_SUFFIX, convertedFileName);
    m_context.insert(output + sanitizeresult::FILE_ID_SUFFIX, fileId);
    m_context.insert(output, fileId);
    m_context.insert(sanitizeresult::SIGNATURE_VARIABLE, hashes.sha256);
    QVariantMap fileInfo{{key::sha256(), hashes.sha256}};
    if (fileSize != 0)
        fileInfo.insert(key::fileSize(), fileSize);
    details.insert(sanitizeresult::FILE_INFO, fileInfo);
    storeDetails(mapToJson(details), duration);
    m_context.insert(sanitizeresult::SUCCESSFUL_VARIABLE, true);
    return true;
}

} // namespace tesk::core
