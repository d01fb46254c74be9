#include "core/webhook/storewebhookstatusblock.h"

#include "common/foundation/network/urlrules.h"

#include "common/foundation/util/textutils.h"
#include "core/batch/batchvariables.h"
#include "core/batch/storebatchstatusblock.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/optionnames.h"

#include <memory>

namespace tesk::core {

namespace webhookstatus {

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString ERROR_OPTION = QStringLiteral("error");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");

} // namespace webhookstatus

QString webhookStatusRefusal(quint32 owner, bool credentialFound, quint64 callerId, const rest::Rights& rights)
{
    // The batch report refuses a credential that names nobody as no right
    // over an ownerless batch; here it is an invalid key, whoever the owner.
    if (credentialFound && callerId == 0)
        return batcherror::APIKEY_INVALID;
    return batchStatusRefusal(owner, credentialFound, callerId, rights);
}

StoreWebhookStatusBlock::StoreWebhookStatusBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    using workflow::BlockOption;
    workflow::declareVariableName(*this);
    addBlockOption(webhookstatus::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(*this, webhookstatus::ERROR_OPTION);
    addBlockOption(webhookstatus::SESSION_ID_OPTION, BlockOption::Optional,
                   BlockOption::Reference | BlockOption::Sensitive, BlockOption::String);
}

StoreWebhookStatusBlock::~StoreWebhookStatusBlock() = default;

bool StoreWebhookStatusBlock::run()
{
    const QString errorName = getBlockOptionValue(webhookstatus::ERROR_OPTION).toString();
    const QString dataId = getBlockOptionValue(webhookstatus::DATA_ID_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();

    auto* scans = requiredService<ScanDb>(blockName());
    const std::unique_ptr<ScanRequest> request = scans ? scans->queryScanRequest(dataId) : nullptr;
    if (!request) {
        m_context.insert(errorName, webhookstatuserror::DATAID_NOT_FOUND);
        return true;
    }
    // Said before the caller is checked, as the batch report says whether a
    // callback is set.
    if (request->callbackUrl.isEmpty() && request->sanitizedCallbackUrl.isEmpty()) {
        m_context.insert(errorName, webhookstatuserror::NO_CALLBACKURL_SET);
        return true;
    }
    const QString refusal = checkPermission(*request);
    if (!refusal.isEmpty()) {
        m_context.insert(errorName, refusal);
        return true;
    }
    m_context.insert(output, statusMap(dataId, *request));
    return true;
}

QString StoreWebhookStatusBlock::checkPermission(const ScanRequest& request)
{
    QString credential;
    const rest::User caller =
        getUser(credential, getBlockOptionValue(webhookstatus::SESSION_ID_OPTION).toString(), true);
    return webhookStatusRefusal(request.userId, !credential.isEmpty(), caller.id(), caller.rights);
}

QVariantMap StoreWebhookStatusBlock::statusMap(const QString& dataId, const ScanRequest& request)
{
    return {
        {QStringLiteral("data_id"), dataId},
        {QStringLiteral("request_time"), convertTimestampFromMsecToString(quint64(request.receiveDataTimestamp))},
        {QStringLiteral("url"), shownUrl(request.callbackUrl)},
        {QStringLiteral("status_code"), request.callbackStatus},
        {QStringLiteral("sanitization_callback"),
         QVariantMap{{QStringLiteral("url"), shownUrl(request.sanitizedCallbackUrl)},
                     {QStringLiteral("status_code"), request.sanitizedCallbackStatus}}},
    };
}

} // namespace tesk::core
