/*
 * Answers a status query for one batch, leaving either a nested map or an error code in the
 * workflow context. run() reads the options and hands them to report(), which looks the batch up,
 * has batchStatusRefusal() judge the caller and only then lets createMap() build the map. That
 * order means an unknown id is answered before credentials are looked at. createMap() is static
 * and works from its arguments alone, so it can also serve callers that have no block; such
 * callers must check rights themselves.
 */
#include "core/batch/storebatchstatusblock.h"

#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/textutils.h"
#include "common/foundation/util/verdict.h"
#include "core/batch/batchvariables.h"
#include "core/results/resultquery.h"
#include "core/results/storescanstatusblock.h"
#include "core/results/storescanstatusblock_p.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/optionnames.h"

#include <memory>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace batchstatus {

const QString ERROR_OPTION = QStringLiteral("error");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");

// These texts go into the report as they stand, and createMap() also compares against
// BLOCKED_RESULT to decide whether to give a reason.
const QString PROCESSING_RESULT = QStringLiteral("Processing");
const QString BLOCKED_RESULT = QStringLiteral("Blocked");
const QString ALLOWED_RESULT = QStringLiteral("Allowed");

} // namespace batchstatus

QString batchStatusRefusal(quint32 owner, bool credentialFound, quint64 callerId, const rest::Rights& rights)
{
    // Sending no credential and sending a bad one differ: for owner 0 the first is let through
    // here, while a key that names nobody goes on to the checks below and is refused.
    if (!credentialFound)
        return owner == 0 ? QString() : batcherror::APIKEY_MISSING;
    // A credential that names nobody is refused, not read as no caller.
    if (callerId != 0 && callerMayFetch(owner, callerId, rights))
        return {};
    // With owner 7, a refused caller 9 gets APIKEY_INVALID, as does a credential naming nobody
    // (0). Caller 7 lacking the right gets PERMISSION_DENIED, and so does anyone refused on a
    // batch with owner 0.
    return owner != 0 && callerId != quint64(owner) ? batcherror::APIKEY_INVALID : batcherror::PERMISSION_DENIED;
}

StoreBatchStatusBlock::StoreBatchStatusBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    using workflow::BlockOption;
    workflow::declareVariableName(*this);
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(*this, batchstatus::ERROR_OPTION);
    addBlockOption(batchstatus::SESSION_ID_OPTION, BlockOption::Optional,
                   BlockOption::Reference | BlockOption::Sensitive, BlockOption::String);
    declarePageOptions(*this);
}

StoreBatchStatusBlock::~StoreBatchStatusBlock() = default;

bool StoreBatchStatusBlock::run()
{
    const QString batchId = getBlockOptionValue(workflow::INPUT_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const QString errorName = getBlockOptionValue(batchstatus::ERROR_OPTION).toString();
    // Both reads can throw, so they stay ahead of report(), which may already write to the
    // context.
    const quint64 firstIndex = readFirstIndex(*this);
    const quint64 pageSize = readPageSize(*this);
    QVariantMap map;
    const QString code = report(batchId, map, firstIndex, pageSize);
    // Just one of the two variables is written. A refusal still ends in true, so a workflow has to
    // look at the error variable to notice it.
    if (code.isEmpty())
        m_context.insert(output, map);
    else
        m_context.insert(errorName, code);
    return true;
}

QString StoreBatchStatusBlock::report(const QString& batchId, QVariantMap& out, quint64 firstIndex,
                                      quint64 pageSize)
{
    // Three cases share the code UNKNOWN: no ScanDb, no record, and a record of another request
    // type, so the id of a single file is not reported as a batch.
    auto* scanDb = requiredService<ScanDb>(blockName());
    const std::unique_ptr<ScanRequest> batch = scanDb ? scanDb->getScanBatch(batchId) : nullptr;
    if (!batch || batch->requestType != BATCH_REQUEST_TYPE)
        return batcherror::UNKNOWN;
    if (!batch->callbackUrl.isEmpty())
        m_context.insert(HAVE_CALLBACK_URL_VARIABLE, true);

    // Filled by getUser(). It tells a request without credentials from one whose credential names
    // nobody, since caller.id() is 0 in both.
    QString credential;
    const rest::User caller =
        getUser(credential, getBlockOptionValue(batchstatus::SESSION_ID_OPTION).toString(), true);
    const QString refusal = batchStatusRefusal(batch->userId, !credential.isEmpty(), caller.id(), caller.rights);
    if (!refusal.isEmpty())
        return refusal;
    out = createMap(batch.get(), m_context.m_services, firstIndex, pageSize);
    return {};
}

QVariantMap StoreBatchStatusBlock::createMap(const ScanRequest* batch, ServiceRegistry* registry, quint64 firstIndex,
                                             quint64 pageSize)
{
    using namespace batchstatus;
    if (!batch)
        return {};
    // No block is at hand to demand the service. Without a ScanDb the file list stays empty and
    // the rest of the report is still built.
    ScanDb* scanDb = scanresultdocument::serviceOf<ScanDb>(registry);
    const QList<std::shared_ptr<ScanRequest>> files =
        scanDb ? scanDb->queryBatched(batch->requestId, firstIndex, pageSize, batch->instanceId)
               : QList<std::shared_ptr<ScanRequest>>();

    const Verdict verdict = batch->verdict;
    // Taken from the verdict, not from batch->open, so a report can say is_closed true and still
    // have the result "Processing".
    const bool finished = verdict != Verdict::InProgress;
    // A finished batch that never got a start time shows when its data was received: startTime 0
    // and receiveDataTimestamp 5000 give 5000. While in progress, 0 stays 0.
    const quint64 startTime =
        finished && batch->startTime == 0 ? quint64(batch->receiveDataTimestamp) : batch->startTime;

    // total_time is -1 for as long as the batch is open, whatever the verdict. The verdict goes
    // out as number and text, both from the same value.
    QVariantMap scanResults{
        {QStringLiteral("batch_id"), batch->dataId},
        {QStringLiteral("start_time"), convertTimestampFromMsecToString(startTime)},
        {QStringLiteral("total_time"), batch->open ? qint64(-1) : batch->duration},
        {QStringLiteral("total_avs"), batch->avEngineCount},
        {QStringLiteral("scan_all_result_i"), uint(verdict)},
        {QStringLiteral("scan_all_result_a"), verdictToString(verdict, false)},
    };
    // The key is left out, not sent empty, while no file name is recorded.
    if (!batch->latestProcessedName.isEmpty())
        scanResults.insert(QStringLiteral("last_file_scanned"), batch->latestProcessedName);

    // The blocked flag counts only once the verdict is final: blocked with InProgress still reads
    // "Processing", and blocked_reason below then stays empty.
    const QString result = !finished ? PROCESSING_RESULT : batch->blocked ? BLOCKED_RESULT : ALLOWED_RESULT;
    const QVariantMap processInfo{
        {QStringLiteral("result"), result},
        {QStringLiteral("blocked_reason"), result == BLOCKED_RESULT ? verdictToString(verdict, false) : QString()},
        {QStringLiteral("user_agent"), batch->userAgent},
        {QStringLiteral("profile"), batch->rule},
        {QStringLiteral("file_type_skipped_scan"), verdict == Verdict::Whitelisted || verdict == Verdict::Blacklisted},
        {QStringLiteral("username"), scanresultdocument::userNameOf(registry, batch->userId)},
    };

    QVariantList listed;
    for (const std::shared_ptr<ScanRequest>& file : files)
        listed.append(StoreScanStatusBlock::createDetailMap(file.get(), registry));
    // batch_count comes from the batch record, not from the length of the list: a page of 50
    // entries can stand beside a count of 120.
    const QVariantMap batchFiles{
        {QStringLiteral("files_in_batch"), listed},
        {QStringLiteral("batch_count"), batch->extractedNum},
        {QStringLiteral("first_index"), firstIndex},
        {QStringLiteral("page_size"), pageSize},
    };
    // Clients see dataId as the batch id, while the file query above goes by requestId; the two
    // are not interchangeable.
    return {
        {QStringLiteral("batch_id"), batch->dataId},
        {QStringLiteral("user_data"), batch->userData},
        {QStringLiteral("is_closed"), !batch->open},
        {QStringLiteral("scan_results"), scanResults},
        {QStringLiteral("process_info"), processInfo},
        {QStringLiteral("batch_files"), batchFiles},
    };
}

} // namespace tesk::core
