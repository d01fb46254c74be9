#pragma once

#include "core/scandb/scanrequest.h"
#include "rest/right.h"
#include "workflow/blocks/basevalidaterequestblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

// "StoreBatchStatus": the report of the batch "input" under the variable
// "output" names, or an error code (batchvariables.h) under "error":
// "404" for no batch of that id, else the refusal batchStatusRefusal()
// gives the caller (known by the session cookie with its CSRF token,
// "session_id" or the "apikey" header). "have_callback_url" (true) is
// written for a batch with a callback URL before the caller is checked.
// The page is "first_index" (0 when absent) and "page_size" (absent or 0:
// 50; at most 1000), numbers or texts as query parameters arrive; any other
// value throws tesk::RestException 400 "Invalid value type for option
// '<name>'" before anything is written. True otherwise.
//
// Runs on the run's executor thread; createMap() on any thread.
class StoreBatchStatusBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit StoreBatchStatusBlock(workflow::WorkflowContext& context);
    ~StoreBatchStatusBlock() override;
    static QString blockName() { return QStringLiteral("StoreBatchStatus"); }
    bool run() override;

    // Looks the batch up, checks the caller and fills out with the report:
    // empty on success, else the error code.
    QString report(const QString& batchId, QVariantMap& out, quint64 firstIndex, quint64 pageSize);

    // The batch report of the batch request (which the caller keeps): its
    // "scan_results", "process_info", "user_data", "is_closed" and the page
    // of its files ("batch_files", each file as
    // StoreScanStatusBlock::createDetailMap() describes it), from the scan
    // database and the user store of the registry. Checks no right; empty
    // for null.
    static QVariantMap createMap(const ScanRequest* batch, ServiceRegistry* registry, quint64 firstIndex,
                                 quint64 pageSize);
};

// Why a caller may not read the report of a batch of owner (0: nobody's):
// empty when it may. credentialFound: the request carried a session or an
// API key; callerId: the user it named (0: none); rights: that user's.
// Without a credential, an owned batch is APIKEY_MISSING and one without
// owner open to all. With one, callerMayFetch() decides: a credential that
// names nobody, and a caller without the "fetch" right or reading a batch
// not its own without its scope "anyone", are refused, APIKEY_INVALID when
// the batch is another user's, PERMISSION_DENIED otherwise. Pure.
QString batchStatusRefusal(quint32 owner, bool credentialFound, quint64 callerId, const rest::Rights& rights);

} // namespace tesk::core
