#include "core/webhook/incompletedrequestresponser.h"

#include "common/foundation/serviceregistry.h"
#include "core/scandb/scandb.h"
#include "core/webhook/batchwebhookblock.h"
#include "core/webhook/sanitizedwebhookblock.h"
#include "core/webhook/webhookdelivery.h"
#include "core/webhook/webhookresponser.h"
#include "rest/configdb.h"
#include "users/userfeature.h"
#include "workflow/blocks/userstores.h"
#include "workflow/workflowcontext.h"

namespace tesk::core {

namespace incompletedreplay {

// Request records held at once, and so ids per database query.
constexpr qsizetype GROUP_SIZE = 50;

// The roles a file's result is cut for: its owner's (none when the user is
// gone), everyone's for a file submitted without a user.
QStringList ownerRoles(ServiceRegistry* registry, quint32 owner)
{
    if (owner == 0)
        return {rest::EVERYONE_NAME};
    auto* users = workflow::entityStore<rest::UserFeature>(registry->get<rest::ConfigDb>(), rest::USER);
    return users ? users->getUserById(owner).roles : QStringList();
}

// Sends the callback of one file or batch again, from its stored retry count.
void createAndSendReport(ServiceRegistry* registry, ScanDb& scans, ScanRequest& request, bool isBatch)
{
    workflow::WorkflowContext context;
    context.m_services = registry;
    const int retryCount = scans.getCallbackRetry(request.dataId);
    if (isBatch) {
        BatchWebHookBlock::sendReport(context, request, retryCount);
        return;
    }
    auto* responder = registry->get<WebhookResponser>();
    if (!responder)
        return;
    // The stored link may be stale, and only batched and extracted files
    // have a parent: the lookup empties it for every other origin.
    QString ignoredName;
    QString ignoredPath;
    scans.getParentDataIdAndDisplayName(request.dataId, request.requestType, request.parentDataId, ignoredName,
                                        ignoredPath);
    const rest::Visibility level =
        webhookdelivery::visibilityFor(registry, request.ruleId, ownerRoles(registry, request.userId));
    QMap<QString, QVariant> headers;
    QByteArray body = webhookdelivery::fileReport(context, request, level, headers);
    webhookdelivery::deliver(scans, *responder, request.dataId, request.callbackUrl, std::move(body),
                             std::move(headers), retryCount);
}

} // namespace incompletedreplay

InCompletedRequestResponser::InCompletedRequestResponser(ServiceRegistry* registry, DbModeType dbMode)
    : registry(registry)
    , dbMode(dbMode)
{
}

InCompletedRequestResponser::~InCompletedRequestResponser() = default;

void InCompletedRequestResponser::start()
{
    if (isRunning())
        return;
    stopFlag.store(false);
    QThread::start();
}

void InCompletedRequestResponser::shouldStop()
{
    if (!isFinished())
        stopFlag.store(true);
}

void InCompletedRequestResponser::run()
{
    if (dbMode == DbModeType::Impersistent || !registry)
        return;
    ScanDb* scans = registry->get<ScanDb>();
    if (!scans)
        return;
    scans->clearIncompleteRequests();
    // Both lists are read before anything is sent: callbacks that become
    // pending meanwhile belong to the running core.
    QList<QString> files = scans->queryInCompletedFilesCallback();
    QList<QString> batches = scans->queryInCompletedBatchesCallback();
    _handleIncompletedRequests(std::move(files), false);
    _handleIncompletedRequests(std::move(batches), true);
    if (stopRequested())
        return;
    _handleInCompletedSanitizedCallback(scans->queryInCompletedSanitizedCallback());
}

void InCompletedRequestResponser::_handleIncompletedRequests(QList<QString>&& ids, bool isBatch)
{
    ScanDb* scans = registry ? registry->get<ScanDb>() : nullptr;
    if (!scans)
        return;
    while (!ids.isEmpty() && !stopRequested()) {
        const qsizetype count = qMin(incompletedreplay::GROUP_SIZE, ids.size());
        const QString joined = ids.mid(0, count).join(QLatin1Char(','));
        ids.remove(0, count);
        const QList<std::shared_ptr<ScanRequest>> group = isBatch
            ? scans->queryInCompletedBatchRequestsCallback(joined)
            : scans->queryInCompletedFileRequestsCallback(joined);
        if (groupLoaded)
            groupLoaded(joined, isBatch);
        for (const std::shared_ptr<ScanRequest>& request : group) {
            if (stopRequested())
                return;
            incompletedreplay::createAndSendReport(registry, *scans, *request, isBatch);
            if (recordSent)
                recordSent(*request);
        }
    }
    ids.clear();
}

void InCompletedRequestResponser::_handleInCompletedSanitizedCallback(const QList<QVariant>& entries)
{
    for (const QVariant& entry : entries) {
        if (stopRequested())
            return;
        const QVariantMap callback = entry.toMap();
        SanitizedWebHookBlock::doSanitizationWebhook(registry, callback.value(QStringLiteral("url")).toString(),
                                                     callback.value(QStringLiteral("data_id")).toString(),
                                                     quint16(callback.value(QStringLiteral("retry")).toInt()));
    }
}

} // namespace tesk::core
