#pragma once

#include "rest/right.h"
#include "workflow/blocks/basevalidaterequestblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

struct ScanRequest;

// Error codes "StoreWebhookStatus" leaves under its "error" variable.
namespace webhookstatuserror {
inline const QString DATAID_NOT_FOUND = QStringLiteral("DATAID_NOT_FOUND");
inline const QString NO_CALLBACKURL_SET = QStringLiteral("NO_CALLBACKURL_SET");
} // namespace webhookstatuserror

// "StoreWebhookStatus": the webhook state of the file or batch "data_id"
// under the variable "output" names: "data_id", "request_time" (the receive
// time, UTC), "url" and "status_code" of its callback, and the same pair of
// its sanitized-file callback under "sanitization_callback". A status is 0
// while the delivery has no final status. Otherwise an error code under the
// variable "error" names: DATAID_NOT_FOUND for no request of that id (or no
// scan database), NO_CALLBACKURL_SET for one with neither URL (before the
// caller is checked), else the refusal webhookStatusRefusal() gives the
// caller, known by the session cookie with its CSRF token, "session_id" or
// the "apikey" header. Reads only; run() is always true once the options
// are read (option exceptions pass). Run's executor thread.
class StoreWebhookStatusBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit StoreWebhookStatusBlock(workflow::WorkflowContext& context);
    ~StoreWebhookStatusBlock() override;
    static QString blockName() { return QStringLiteral("StoreWebhookStatus"); }

    bool run() override;

    // Empty when the caller may read the request's webhook state, else
    // "APIKEY_MISSING", "APIKEY_INVALID" or "PERMISSION_DENIED".
    QString checkPermission(const ScanRequest& request);

    // The reply map of the request, "data_id" as the caller gave it. Pure.
    static QVariantMap statusMap(const QString& dataId, const ScanRequest& request);
};

// Why a caller may not read the webhook state of a request of owner (0:
// submitted without a user): empty when it may. credentialFound: the
// request carried a session or an API key; callerId: the user it named (0:
// none, also a cookie session without its CSRF token); rights: that
// user's. Without a credential an owned request is APIKEY_MISSING and an
// ownerless one open to all. A credential naming nobody is APIKEY_INVALID.
// Otherwise callerMayFetch() decides (an empty "fetch" list is no right); a
// refused caller is PERMISSION_DENIED for its own request or an ownerless
// one, APIKEY_INVALID for another user's. Pure.
QString webhookStatusRefusal(quint32 owner, bool credentialFound, quint64 callerId, const rest::Rights& rights);

} // namespace tesk::core
