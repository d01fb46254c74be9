/*
 * Looks up the file's SHA-256 at the cloud service and turns an accepted answer into stored engine
 * results, a request verdict and worst-file variables. run() reads the variables and options,
 * fetches the services, times the lookup and hands the answer to processNimbraHashLookup(), which
 * decides and writes. The two share m_scanDb, m_requestId and m_fileSha256, so run() has to set
 * them before the second method can work. The writes go from the engine results to the verdict and
 * then to the context, and an early return leaves the later ones undone.
 */
#include "core/dispatch/nimbrahashlookupblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/archive/archiveconstants.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>

#include <algorithm>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace cloudlookup {

const QString BLOCK = QStringLiteral("NimbraHashLookupBlock");
const QString TYPE_OPTION = QStringLiteral("type");
const QString API_KEY_OPTION = QStringLiteral("api_key");
const QString MAX_AGE_OPTION = QStringLiteral("max_age");
const QString HIT_COUNT_OPTION = QStringLiteral("hit_count");
const QString TIMEOUT_OPTION = QStringLiteral("timeout");
// The mode that counts detections only; any other text counts every result.
const QString INFECTED_MODE = QStringLiteral("INFECTED");
const QString CLOUD_LOOKUP_TIME = QStringLiteral("cloud_lookup_time");

// Suspicious weighs the same as Infected, both towards the hit count and for the verdict. With 12
// results, of which 2 are Infected and 1 is Suspicious, there are 3 detections.
bool isDetection(const ScanResult& result)
{
    return result.verdict == Verdict::Infected || result.verdict == Verdict::Suspicious;
}

} // namespace cloudlookup

NimbraHashLookupBlock::NimbraHashLookupBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // Each option here is required and declared as a reference, not as a literal. The API key is
    // also marked Sensitive, and the log calls below leave it out.
    addBlockOption(cloudlookup::TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(cloudlookup::API_KEY_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(cloudlookup::MAX_AGE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(EXCLUDED_ENGINES_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    addBlockOption(cloudlookup::HIT_COUNT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(cloudlookup::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    workflow::declareVariableName(*this);
}

NimbraHashLookupBlock::~NimbraHashLookupBlock() = default;

bool NimbraHashLookupBlock::run()
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const QString dataId = variables.value(DATA_ID_VARIABLE).toString();
    const QString type = getBlockOptionValue(cloudlookup::TYPE_OPTION).toString();
    const QString apiKey = getBlockOptionValue(cloudlookup::API_KEY_OPTION).toString();
    const qint64 maxAge = getBlockOptionValue(cloudlookup::MAX_AGE_OPTION).toLongLong();
    const QStringList excludedEngines = getBlockOptionValue(EXCLUDED_ENGINES_OPTION).toStringList();
    const int hitCount = getBlockOptionValue(cloudlookup::HIT_COUNT_OPTION).toInt();
    const int timeout = getBlockOptionValue(cloudlookup::TIMEOUT_OPTION).toInt();
    m_requestId = variables.value(REQUEST_ID_VARIABLE).toULongLong();
    m_fileSha256 = variables.value(SHA256_VARIABLE).toString();

    auto* const service = requiredService<NimbraService>(cloudlookup::BLOCK);
    m_scanDb = requiredService<ScanDb>(cloudlookup::BLOCK);
    if (!service || !m_scanDb)
        return false;

    NimbraService::LookupOptions options;
    // A set, so an engine that the rule lists twice is excluded once.
    options.excludedEngines = QSet<QString>(excludedEngines.cbegin(), excludedEngines.cend());
    options.maxResultAgeInHour = maxAge;
    options.countInfectedOnly = type == cloudlookup::INFECTED_MODE;
    options.minHitCount = hitCount;
    options.timeout = timeout;

    TESK_LOG(Log::DEBUG, 1004, workflowLogCategory(), QStringLiteral("Cloud hash lookup started"),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("fileSha256"), m_fileSha256));
    // The measured span covers the lookup call alone; reading the options and fetching the
    // services lie outside it.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QList<ScanResult> results = service->lookup(m_fileSha256, apiKey, options);
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - before;
    // Stored whatever the answer: the time also tells of a failed lookup.
    m_scanDb->updateScanRequestCloud(dataId, mapToJson({{cloudlookup::CLOUD_LOOKUP_TIME, elapsed}}));
    return processNimbraHashLookup(dataId, results, options);
}

bool NimbraHashLookupBlock::processNimbraHashLookup(const QString& dataId, QList<ScanResult>& results,
                                                    const NimbraService::LookupOptions& options)
{
    // Read before the results are judged, because an unreadable option throws: at this point only
    // the lookup time has been stored, and no result or verdict is left half recorded.
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    if (results.isEmpty()) {
        TESK_LOG(Log::DEBUG, 1005, workflowLogCategory(), QStringLiteral("No result retrieved"),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()));
        return false;
    }

    // Both numbers are needed, as the mode picks which one is held against the hit count. With 12
    // results, 3 detections and a hit count of 5, counting every result accepts the answer (12 >=
    // 5), while counting detections refuses it (3 < 5).
    const qint64 resultCount = results.size();
    const int detections = int(std::count_if(results.cbegin(), results.cend(), cloudlookup::isDetection));
    // A hit count of 0 refuses nothing in either mode, so an answer without any detection can pass
    // both tests.
    if (!options.countInfectedOnly && resultCount < options.minHitCount) {
        TESK_LOG(Log::DUMP, 3163, hashLookupLogCategory(),
                 QStringLiteral("Not enough hits to accept the cloud hash lookup results"),
                 Log::createLogParameter(QStringLiteral("fileSha256"), m_fileSha256),
                 Log::createLogParameter(QStringLiteral("scanResults.size()"), resultCount),
                 Log::createLogParameter(QStringLiteral("minHitCount"), options.minHitCount));
        return true;
    }
    if (options.countInfectedOnly && detections < options.minHitCount) {
        TESK_LOG(Log::DUMP, 1015, hashLookupLogCategory(), QStringLiteral("Not enough hits to detect as infected"),
                 Log::createLogParameter(QStringLiteral("fileSha256"), m_fileSha256),
                 Log::createLogParameter(QStringLiteral("infectedCount"), detections),
                 Log::createLogParameter(QStringLiteral("minHitCount"), options.minHitCount));
        return true;
    }

    TESK_LOG(Log::DEBUG, 1006, workflowLogCategory(), QStringLiteral("Scan results found"),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("fileSha256"), m_fileSha256),
             Log::createLogParameter(QStringLiteral("count"), resultCount));
    // The loop works on references, so the caller's list gets the request id too. An accepted
    // answer is stored whole, including results that are no detection, because the hit count
    // judges the answer and not its single results.
    for (ScanResult& result : results) {
        result.requestId = m_requestId;
        m_scanDb->insertScanResult(dataId, result);
    }
    // Accepted results without a detection end here: the engine results are stored, but the
    // verdict, the output variable and the worst-file variables stay as they were.
    if (detections == 0)
        return true;

    // An unset variable reads as 0, which any detection beats. A tie keeps the earlier worst file:
    // with 4 stored, 4 detections change nothing and 5 take over.
    const int worstCount = m_context.m_variables.value(WORST_COUNT_STRING).toInt();
    // A file the cloud finds only suspicious is recorded as infected all the same.
    m_scanDb->finishScanRequest(dataId, Verdict::Infected, Verdict::Infected);
    // Set before the worst-file comparison, so the detection is reported even when another file
    // stays the worst.
    m_context.insert(output, true);
    if (worstCount >= detections)
        return true;
    // The verdict and the output variable are already written, so a request that cannot be read
    // costs only the worst-file update and the block still succeeds.
    const std::unique_ptr<ScanRequest> request = m_scanDb->queryScanRequest(dataId);
    if (!request)
        return true;
    // An archive points at itself as its worst child.
    if (request->extractedNum != 0)
        m_scanDb->setWorstChildrenId(dataId, request->requestId, QString());
    // These three change together, so that file, request and count describe the same file. The
    // request id comes from the stored request, not from m_requestId.
    m_context.insert(WORST_DATA_ID_STRING, dataId);
    m_context.insert(WORST_REQUEST_ID_STRING, request->requestId);
    m_context.insert(WORST_COUNT_STRING, quint32(detections));
    return true;
}

} // namespace tesk::core
