#include "core/webhook/sanitizedwebhookblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/storage/sanitizedstorage.h"
#include "core/webhook/sanitizedwebhookresponser.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeDatabase>

#include <memory>

namespace tesk::core {

namespace sanitizedwebhook {

const QString URL_OPTION = QStringLiteral("url");
const QString DATA_ID_OPTION = QStringLiteral("data_id");

const QString DATA_ID_HEADER = QStringLiteral("dataid");
const QString RESULT_HEADER = QStringLiteral("sanitization-result");
const QString HASH_HEADER = QStringLiteral("sanitized-file-hash");
const QString DISPOSITION_HEADER = QStringLiteral("Content-Disposition");
const QString LENGTH_HEADER = QStringLiteral("Content-Length");
const QString TYPE_HEADER = QStringLiteral("Content-Type");

const QString NOT_CONFIGURED = QStringLiteral("Sanitization Not Configured");
const QString FILE_REMOVED = QStringLiteral("Sanitized File Removed");
const QString ACTION_SEPARATOR = QStringLiteral(" | ");

// The outcome the actions of a request give, and whether it comes with the
// stored output; the first rule that matches wins.
std::pair<QString, bool> outcomeOf(const ScanRequest& request)
{
    const QStringList ran = request.actionRan.split(ACTION_SEPARATOR, Qt::SkipEmptyParts);
    const QStringList failed = request.actionFailed.split(ACTION_SEPARATOR, Qt::SkipEmptyParts);
    for (const QString* withOutput : {&ACTION_SANITIZE_PARTIALLY, &ACTION_SANITIZE}) {
        if (ran.contains(*withOutput))
            return {*withOutput, true};
    }
    if (ran.contains(ACTION_SANITIZE_SKIPPED))
        return {ACTION_SANITIZE_SKIPPED, false};
    for (const QString* failure :
         {&ACTION_SANITIZE_FAILED, &ACTION_SANITIZE_TIMEOUT, &ACTION_ENCRYPT_FAILED, &ACTION_ENCRYPT_TIMEOUT}) {
        if (failed.contains(*failure))
            return {*failure, false};
    }
    return {NOT_CONFIGURED, false};
}

void logMissing(const QString& dataId, const char* service)
{
    TESK_LOG(Log::WARNING, 0, workflowLogCategory(),
             QStringLiteral("Cannot send the sanitized file of \"%1\": the service %2 is not available")
                 .arg(dataId, QLatin1String(service)));
}

} // namespace sanitizedwebhook

SanitizedWebHookBlock::SanitizedWebHookBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    const BlockOption::Values either = BlockOption::Literal | BlockOption::Reference;
    addBlockOption(sanitizedwebhook::URL_OPTION, BlockOption::Required, either | BlockOption::Sensitive, BlockOption::String);
    addBlockOption(sanitizedwebhook::DATA_ID_OPTION, BlockOption::Required, either, BlockOption::String);
}

SanitizedWebHookBlock::~SanitizedWebHookBlock() = default;

bool SanitizedWebHookBlock::run()
{
    const QString url = getBlockOptionValue(sanitizedwebhook::URL_OPTION).toString();
    const QString dataId = getBlockOptionValue(sanitizedwebhook::DATA_ID_OPTION).toString();
    return doSanitizationWebhook(m_context.m_services, url, dataId, 0);
}

bool SanitizedWebHookBlock::doSanitizationWebhook(ServiceRegistry* registry, QString url, QString dataId,
                                                  unsigned short retryCount)
{
    using namespace sanitizedwebhook;
    ScanDb* scans = registry ? registry->get<ScanDb>() : nullptr;
    const std::unique_ptr<ScanRequest> request = scans ? scans->queryScanRequest(dataId) : nullptr;
    if (!request) {
        TESK_LOG(Log::INFO, 4519, workflowLogCategory(), QStringLiteral("failed to get current request"),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId));
        return false;
    }

    auto [outcome, withOutput] = outcomeOf(*request);
    std::unique_ptr<QFile> file;
    QMap<QString, QVariant> headers;
    if (!withOutput) {
        headers.insert(HASH_HEADER, QString());
    } else {
        auto* store = registry->get<SanitizedStorage>();
        if (!store) {
            logMissing(dataId, "SanitizedStorage");
            return true;
        }
        bool found = false;
        const SanitizedFile stored = store->getSanitizedFile(request->requestId, request->instanceId, &found);
        if (!found) {
            outcome = FILE_REMOVED;
        } else {
            file = std::make_unique<QFile>(stored.path);
            // A network-storage id names no local file; a relative path
            // would open whatever the working folder holds under it.
            if (stored.onNetworkStorage || !file->open(QIODevice::ReadOnly)) {
                TESK_LOG(Log::ERROR, 4520, workflowLogCategory(), QStringLiteral("Can't open sanitized file"),
                         Log::createLogParameter(QStringLiteral("path"), stored.path));
                return true;
            }
            const QString name = QString::fromLatin1(stored.fileName.toUtf8().toPercentEncoding());
            headers.insert(HASH_HEADER, request->isSkipHash ? QString() : stored.signature);
            headers.insert(DISPOSITION_HEADER, QStringLiteral("attachment; filename=\"%1\"").arg(name));
            headers.insert(LENGTH_HEADER, QFileInfo(stored.path).size());
            headers.insert(TYPE_HEADER, QMimeDatabase().mimeTypeForFile(stored.path).name());
        }
    }
    headers.insert(DATA_ID_HEADER, dataId);
    headers.insert(RESULT_HEADER, outcome);

    auto* responder = registry->get<SanitizedWebhookResponser>();
    if (!responder) {
        logMissing(dataId, "SanitizedWebhookResponser");
        return true;
    }
    const quint64 requestId = request->requestId;
    const auto status = [scans, dataId, requestId](int value) {
        scans->updateSanitizedCallbackStatus(dataId, requestId, value);
    };
    const auto retry = [scans, dataId, requestId](int value) {
        scans->updateSanitizedCallbackRetry(dataId, requestId, value);
    };
    // Accepted, the delivery owns the file; refused, it is closed here.
    if (responder->response(url, file.get(), status, retry, retryCount, std::move(headers)))
        (void)file.release();
    return true;
}

} // namespace tesk::core
