/*
 * Scans one stored file with the active anti-malware engines and merges their answers into a
 * verdict for the run and one for this block. run() reads the options, records engines whitelisted
 * for the file's hashes, books the others at the engine kernel and waits; meanwhile the
 * container's callbacks, _handleResult() and _handleError(), store a record per answer and fold it
 * into m_state and m_own. Engines still in m_remaining after the wait, and installed packages
 * without an active engine, then get substitute records. Thresholds are applied after that, and
 * updateScanResult() publishes the outcome last. The steps share their state through members, so
 * their order matters.
 */
#include "core/dispatch/scanblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/archive/archivetask.h"
#include "core/engines/coreenginekernel.h"
#include "core/dispatch/scanblockconstants.h"
#include "core/dispatch/scanverdictrules.h"
#include "core/engines/engineresultcontainer.h"
#include "core/finalize/finalizesupport.h"
#include "core/intake/diskspace.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/results/storescanstatusblock.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/skiplist/skiplist.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "core/update/coreupdatepool.h"

#include <chrono>
#include <climits>

// Helpers of this file only, in a namespace of their own: the sources of a
// library are compiled together in batches.
namespace tesk::core::scanblock {

namespace {

const QString BLOCK = QStringLiteral("ScanBlock");

const QString EXCLUDED_ENGINES_OPTION = QStringLiteral("excludedEngines");
const QString SETUP_OPTION = QStringLiteral("setup");
// The rule's archive limits, for what an engine unpacks of the file itself.
const QString MAX_DEPTH_OPTION = QStringLiteral("max_depth");
const QString MAX_FILES_OPTION = QStringLiteral("max_files");
const QString MAX_SIZE_OPTION = QStringLiteral("max_size");
// Minutes, as the archive blocks read it.
const QString MAX_TIME_OPTION = QStringLiteral("max_time");

const QString WHITELISTED_TEXT = QStringLiteral("Whitelisted");
const QString TIMED_OUT_TEXT = QStringLiteral("Timed Out");
// %1 takes the state of the package, as text.
const QString UNAVAILABLE_TEXT = QStringLiteral("Unavailable (%1)");
// The package type of anti-malware engines, and the id part of the
// packages built for the other platform.
const QString AV_PACKAGE_TYPE = QStringLiteral("av");
const QString WINDOWS_ID_PART = QStringLiteral("windows");
const QString NOT_AVAILABLE = QStringLiteral("na");

// One waiting notice per full period of waiting.
constexpr qint64 NOTICE_PERIOD_MS = 10 * 60 * 1000;

Verdict consolidate(Verdict current, Verdict candidate)
{
    return StoreScanStatusBlock::consolidateResult(current, candidate);
}

// Only an unset variable yields the fallback. A stored 0 is a valid value and becomes the verdict
// numbered 0.
Verdict verdictOf(const QVariant& value, Verdict absent)
{
    return value.isValid() ? Verdict(quint16(value.toInt())) : absent;
}

// A setting of any shape as the text stored with every result.
QString textOf(const QVariant& value)
{
    // Maps and lists become JSON because QVariant's toString() gives an empty text for a map or a
    // list of variants. Numbers and plain strings take the last line, and an unset value ends as
    // an empty text.
    if (value.metaType() == QMetaType::fromType<QVariantMap>())
        return mapToJson(value.toMap());
    if (value.metaType() == QMetaType::fromType<QVariantList>() ||
        value.metaType() == QMetaType::fromType<QStringList>())
        return listToJson(value.toList());
    return value.toString();
}

// An unset or non-numeric value, or one below 0, sets no bound.
std::optional<quint64> limitOf(const QVariant& value)
{
    // Zero is a real bound here, not a missing one: 5 gives 5, 0 gives 0, while -1, "abc" and an
    // unset option give no bound.
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!value.isValid() || !ok || number < 0)
        return std::nullopt;
    return quint64(number);
}

// A monotonic clock, so a change of the system time cannot distort a duration. The number has no
// calendar meaning; only the difference between two readings counts.
qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

} // namespace tesk::core::scanblock

namespace tesk::core {

ScanBlock::ScanBlock(workflow::WorkflowContext& context)
    : CancellableBlock(context)
    , m_clock(scanblock::steadyMs)
{
    using workflow::BlockOption;
    // Lets the rule's author write a value directly or refer to a variable. The setup option below
    // is the exception: it takes a literal only, but of any type.
    const auto either = BlockOption::Values(BlockOption::Literal) | BlockOption::Reference;
    addBlockOption(scanblock::FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(scanblock::EXCLUDED_ENGINES_OPTION, BlockOption::Optional, either, BlockOption::List);
    addBlockOption(scanblock::GLOBAL_TIMEOUT_OPTION, BlockOption::Required, either, BlockOption::Number);
    addBlockOption(scanblock::ENGINE_TIMEOUT_OPTION, BlockOption::Required, either, BlockOption::Number);
    addBlockOption(scanblock::SETUP_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Any);
    addBlockOption(scanblock::MAX_DEPTH_OPTION, BlockOption::Optional, either, BlockOption::Number);
    addBlockOption(scanblock::MAX_FILES_OPTION, BlockOption::Optional, either, BlockOption::Number);
    addBlockOption(scanblock::MAX_SIZE_OPTION, BlockOption::Optional, either, BlockOption::Number);
    addBlockOption(scanblock::MAX_TIME_OPTION, BlockOption::Optional, either, BlockOption::Number);
    declareThresholdOptions(*this);
}

ScanBlock::~ScanBlock() = default;

// An entry matches when the engine's id or name begins with it, in any case of letters: "abc"
// matches "ABC_1", but "abc_1" does not match an engine called "abc". The skip list and the
// excluded engines go through the same test when the scan list is built.
bool ScanBlock::listContains(const QStringList& list, const QString& engineId, const QString& engineName)
{
    for (const QString& entry : list) {
        // An empty entry (a blank row of a form) must not name every engine.
        if (entry.isEmpty())
            continue;
        if (engineId.startsWith(entry, Qt::CaseInsensitive) || engineName.startsWith(entry, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// Turns minutes into milliseconds for the container's wait: 1.5 gives 90000. The negated
// comparison sends zero, negative numbers and NaN alike to 0. The upper limit is reached between
// 35791 minutes (2147460000 ms, which still fits) and 35792 minutes, which is cut to INT_MAX.
int ScanBlock::waitTimeoutMs(float minutes)
{
    const double ms = double(minutes) * 60.0 * 1000.0;
    if (!(ms > 0))
        return 0;
    // The wait takes a signed 32-bit count: a longer time would wrap and end it at once.
    return ms >= double(INT_MAX) ? INT_MAX : int(quint64(ms));
}

// The same conversion for the time a single engine gets, with a 64-bit range: 0.5 minutes give
// 30000. Zero, negative and NaN input gives 0.
quint64 ScanBlock::engineTimeoutMs(float minutes)
{
    const float ms = 60 * minutes * 1000;
    if (!(ms > 0))
        return 0;
    // The test includes equality because ULLONG_MAX rounds up to 2^64 as a float, which no longer
    // fits in 64 bits. Converting a float that is out of range is undefined, so the comparison has
    // to come before the cast.
    return ms >= float(ULLONG_MAX) ? ULLONG_MAX : quint64(ms);
}

// Fills the members that the later steps and the callbacks work from. It needs the services to be
// present, but writes nothing to the database or the context.
void ScanBlock::readOptions()
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    m_dataId = variables.value(DATA_ID_VARIABLE).toString();
    m_excludedEngines = getBlockOptionValue(scanblock::EXCLUDED_ENGINES_OPTION).toStringList();
    m_engineParameters = scanblock::textOf(getBlockOptionValue(scanblock::SETUP_OPTION));
    // Kept in minutes. Booking and error handling both convert it through engineTimeoutMs(), so
    // the limit sent to an engine and the cap on a recorded duration agree.
    m_engineTimeout = getBlockOptionValue(scanblock::ENGINE_TIMEOUT_OPTION).toFloat();
    m_containerLimits.maxDepth = scanblock::limitOf(getBlockOptionValue(scanblock::MAX_DEPTH_OPTION));
    m_containerLimits.maxFiles = scanblock::limitOf(getBlockOptionValue(scanblock::MAX_FILES_OPTION));
    // MiB, as the rule states it.
    const std::optional<quint64> mebibytes = scanblock::limitOf(getBlockOptionValue(scanblock::MAX_SIZE_OPTION));
    m_containerLimits.maxSize = mebibytes ? std::optional<quint64>(mebibytesToBytes(*mebibytes)) : std::nullopt;
    // No time, or none above 0, sets no bound, as for the archive's own extraction.
    const QVariant minutes = getBlockOptionValue(scanblock::MAX_TIME_OPTION);
    // Unlike the other limits, a time of 0 means no bound here: an unset option gives 0
    // milliseconds, and the next line turns 0 into an absent limit.
    const quint32 archiveMs = minutes.isValid() ? archiveTaskTimes(minutes).engineMs : 0;
    m_containerLimits.maxTimeMs = archiveMs > 0 ? std::optional<quint64>(archiveMs) : std::nullopt;
    m_globalTimeoutMs = waitTimeoutMs(getBlockOptionValue(scanblock::GLOBAL_TIMEOUT_OPTION).toFloat());
    m_requestId = variables.value(REQUEST_ID_VARIABLE).toULongLong();
    m_thresholds = readThresholds(*this, Qt::CaseSensitive);
    m_verdictVariable = getBlockOptionValue(scanblock::VERDICT_OPTION).toString();
    // Read before anything is written, so a definition without it leaves the request untouched.
    m_fileId = getBlockOptionValue(scanblock::FILE_ID_OPTION).toString();
}

// Closes the request when no engine could be asked and none was whitelisted. It skips
// updateScanResult(), so the verdict variable and the threat variables of the context stay
// untouched.
void ScanBlock::finishNotScanned() const
{
    TESK_LOG(Log::WARNING, 162, workflowLogCategory(), QStringLiteral("Failed to send scan requests"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
             Log::createLogParameter(QStringLiteral("dataId"), m_dataId));
    m_scanDb->finishScanRequest(m_dataId, Verdict::NotScanned, Verdict::NotScanned);
}

// Returns true when at least one engine was booked or whitelisted and the file was not cancelled
// before the booking. Without a service it returns false before anything is written.
bool ScanBlock::run()
{
    m_statusManager = requiredService<CoreStatusManager>(scanblock::BLOCK);
    m_scanDb = requiredService<ScanDb>(scanblock::BLOCK);
    m_kernel = requiredService<CoreEngineKernel>(scanblock::BLOCK);
    m_skiplist = requiredService<Skiplist>(scanblock::BLOCK);
    if (!m_statusManager || !m_scanDb || !m_kernel || !m_skiplist)
        return false;

    readOptions();
    // One snapshot serves the whole run: whitelisting, the scan list and the substitute records
    // all take their engines and versions from it, even if an engine's status changes during the
    // wait.
    m_activeEngines = m_statusManager->getEngineStatus(AV_ENGINE);
    const qint64 runStart = now();
    m_fileName = decodedFileName(m_context.m_variables);
    if (m_activeEngines.isEmpty()) {
        finishNotScanned();
        return false;
    }

    // Comes before the cancel check, so the whitelist records are stored even for a file that
    // turns out to be cancelled.
    const int whitelistedCount = handleWhitelistedEngines();
    if (checkCancelled()) {
        m_state.overall = Verdict::Cancelled;
        m_own = Verdict::Cancelled;
        // The normal path gets its counters from m_state.load() just before the wait. This path
        // never gets there, yet updateScanResult() publishes the counters, so they are loaded
        // here.
        m_state.loadCounters(m_context.m_variables);
        updateScanResult();
        return false;
    }

    TESK_LOG(Log::INFO, 3491, workflowLogCategory(), QStringLiteral("Start scan"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
             Log::createLogParameter(QStringLiteral("dataId"), m_dataId),
             Log::createLogParameter(QStringLiteral("fileName"), m_fileName));
    // Comes back null when no engine is left to scan with or when every booking was refused;
    // whitelistedCount then decides whether that is a failure.
    std::shared_ptr<EngineResultContainer> container = sendScanRequest(whitelistedCount);
    if (container) {
        processScanResults(container);
        TESK_LOG(Log::INFO, 3492, workflowLogCategory(), QStringLiteral("Scan finish"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("dataId"), m_dataId),
                 Log::createLogParameter(QStringLiteral("fileName"), m_fileName),
                 Log::createLogParameter(QStringLiteral("scanDuration"), now() - runStart));
        updateScanResult();
        return true;
    }
    // Nothing scanned and nothing whitelisted means there is no verdict to offer. With at least
    // one whitelisted engine the run goes on and closes with the verdict set by
    // handleWhitelistedEngines().
    if (whitelistedCount == 0) {
        finishNotScanned();
        return false;
    }
    // Engines whose booking failed beside whitelisted ones keep a record, as
    // after a wait; the unavailable packages are recorded only after a wait.
    recordTimedOut(m_remaining);
    m_state.loadCounters(m_context.m_variables);
    updateScanResult();
    return true;
}

// Stores a "Whitelisted" record, verdict No Threat Detected, for each active engine that the skip
// list names for one of the file's three hashes, and returns how many it stored. An empty skip
// list returns 0 and leaves the verdicts alone.
int ScanBlock::handleWhitelistedEngines()
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    m_skipList = m_skiplist->skippedEnginesForHashes({variables.value(SHA256_VARIABLE).toString(),
                                                      variables.value(SHA1_VARIABLE).toString(),
                                                      variables.value(MD5_VARIABLE).toString()});
    if (m_skipList.isEmpty())
        return 0;

    // Starts from the verdict the run already has, so a whitelisted engine is merged with earlier
    // findings. m_own covers this block alone and starts afresh.
    m_state.overall = scanblock::verdictOf(variables.value(SCAN_RESULT_VARIABLE), Verdict::NoThreatDetected);
    m_own = Verdict::NoThreatDetected;
    // The indicator is passed as if it were an engine's id and name, which puts the test for "all
    // engines" through the same matching as a single engine.
    const bool allEngines =
        listContains(m_skipList, scanblock::ALL_ENGINES_INDICATOR, scanblock::ALL_ENGINES_INDICATOR);
    int count = 0;
    for (const CoreEngineStatus& engine : std::as_const(m_activeEngines)) {
        if (!allEngines && !listContains(m_skipList, engine.id, engine.engineName))
            continue;
        ScanResult result;
        result.requestId = m_requestId;
        result.engineParameters = m_engineParameters;
        result.verdict = Verdict::NoThreatDetected;
        result.scanDescription = scanblock::WHITELISTED_TEXT;
        // A fixed value, not a measurement, as no engine ran.
        result.scanDuration = 1;
        result.waitTime = 0;
        result.engineId = engine.id;
        result.engineName = engine.engineName;
        result.engineVersion = engine.engineVersion;
        result.engineDbVersion = engine.databaseVersion;
        result.engineDbTimeStamp = engine.definitionTime;
        m_state.overall = scanblock::consolidate(m_state.overall, Verdict::NoThreatDetected);
        m_scanDb->insertScanResult(m_dataId, result);
        // Remembering the name keeps handleRemainingEngines() from adding an "Unavailable" record
        // for a package of the same name.
        m_enginesWithResults.insert(result.engineName);
        ++count;
    }
    return count;
}

// Builds the scan list, prepares the bookkeeping for the callbacks and books the engines. A null
// result means there is nothing to wait for.
std::shared_ptr<EngineResultContainer> ScanBlock::sendScanRequest(int whitelistedCount)
{
    m_scanList.clear();
    readInstalledPackages();
    if (!listContains(m_skipList, scanblock::ALL_ENGINES_INDICATOR, scanblock::ALL_ENGINES_INDICATOR)) {
        for (const CoreEngineStatus& engine : std::as_const(m_activeEngines)) {
            // Done for every active engine before the filters below, so an excluded or whitelisted
            // engine loses its package entry too. What stays in m_packages has no active engine
            // with the same id and is reported as unavailable after the wait.
            m_packages.removeIf([&engine](const update::Package& package) { return package.engineId == engine.id; });
            if (engine.engineType == AV_ENGINE && !listContains(m_excludedEngines, engine.id, engine.engineName) &&
                !listContains(m_skipList, engine.id, engine.engineName)) {
                m_scanList.append(engine.id);
                m_engineNames.insert(engine.id, engine.engineName);
            }
        }
    }

    const auto logEmpty = [this](quint64 id, const QString& text) {
        TESK_LOG(Log::DEBUG, id, workflowLogCategory(), text,
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("given"), m_excludedEngines),
                 Log::createLogParameter(QStringLiteral("produced"), m_scanList),
                 Log::createLogParameter(QStringLiteral("dataId"), m_dataId));
    };
    // Both cases return null, but they differ for run(): here there is no record at all, while in
    // the next case whitelisted engines already have theirs.
    if (whitelistedCount + m_scanList.size() == 0) {
        logEmpty(529, QStringLiteral("Engine list provided for scan is empty"));
        return {};
    }
    if (m_scanList.isEmpty()) {
        logEmpty(2912, QStringLiteral("All engines are whitelisted"));
        return {};
    }

    TESK_LOG(Log::DEBUG, 79, workflowLogCategory(), QStringLiteral("Sending scan task"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
             Log::createLogParameter(QStringLiteral("dataId"), m_dataId),
             Log::createLogParameter(QStringLiteral("fileId"), m_fileId),
             Log::createLogParameter(QStringLiteral("engines"), m_scanList),
             Log::createLogParameter(QStringLiteral("block"), scanblock::BLOCK));
    // Both callbacks work on this block's members. The container first expects one result per
    // listed engine; sendRequestToEngines() corrects the number once it knows which bookings
    // succeeded.
    std::shared_ptr<EngineResultContainer> container = EngineResultContainer::createContainer(
        [this](const QVariantMap& answer) { _handleResult(answer); },
        [this](const QString& engineId, const QString& error) { _handleError(engineId, error); },
        quint16(m_scanList.size()));
    // m_remaining holds store ids, because answers are reduced to the same form before they are
    // struck off; m_storeIds leads back to the engine's own id for the record. Both have to be
    // complete before the first booking, since the callbacks rely on them.
    m_remaining.clear();
    for (const QString& engineId : std::as_const(m_scanList)) {
        const QString storeKey = CoreStatusManager::engineIdToStoreId(engineId);
        m_remaining.append(storeKey);
        m_storeIds.insert(storeKey, engineId);
    }
    // Taken before the bookings, so the recorded wait times include the time spent on booking.
    m_dispatchStart = now();
    sendRequestToEngines(container, m_fileId);
    return container;
}

// Books each listed engine separately; one refusal does not stop the others. The container is
// passed by reference because it is reset when no booking succeeded, which is how
// sendScanRequest() comes to return null.
bool ScanBlock::sendRequestToEngines(std::shared_ptr<EngineResultContainer>& container, const QString& fileId)
{
    const QString signature = m_context.m_variables.value(SHA256_VARIABLE).toString();
    const quint64 timeout = engineTimeoutMs(m_engineTimeout);
    QStringList errors;
    int booked = 0;
    for (const QString& engineId : std::as_const(m_scanList)) {
        QString error;
        if (m_kernel->scanFile(container, fileId, engineId, timeout, signature, error, m_containerLimits))
            ++booked;
        else
            errors.append(QStringLiteral("%1 error = %2").arg(engineId, error));
    }
    if (!errors.isEmpty()) {
        TESK_LOG(Log::WARNING, 4641, workflowLogCategory(), QStringLiteral("Failed to send scan requests"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("dataId"), m_dataId),
                 Log::createLogParameter(QStringLiteral("success"), booked),
                 Log::createLogParameter(QStringLiteral("total_av_engines"), m_scanList.size()),
                 Log::createLogParameter(QStringLiteral("error"), errors.join(QStringLiteral(", "))));
    }
    // Lowers the expected number to the real bookings: with 5 engines listed and 2 refused, 3
    // results are awaited. This method leaves the refused engines in m_remaining, so they can
    // still get a record afterwards.
    container->setMaxNumberResult(quint16(booked));
    if (booked == 0)
        container.reset();
    return booked > 0;
}

// Builds a record for an engine that delivered no result of its own. Versions and definition time
// come from the snapshot of active engines; without a match the versions stay "na" and the engine
// id and name stay empty.
ScanResult ScanBlock::createScannedResult(const QString& storeKey, Verdict verdict, const QString& text) const
{
    ScanResult result;
    result.engineVersion = scanblock::NOT_AVAILABLE;
    result.engineDbVersion = scanblock::NOT_AVAILABLE;
    result.verdict = verdict;
    result.scanDescription = text;
    result.requestId = m_requestId;
    result.engineParameters = m_engineParameters;
    for (const CoreEngineStatus& engine : m_activeEngines) {
        if (CoreStatusManager::engineIdToStoreId(engine.id) == storeKey) {
            result.engineVersion = engine.engineVersion;
            result.engineDbVersion = engine.databaseVersion;
            result.engineDbTimeStamp = engine.definitionTime;
            result.engineId = engine.id;
            break;
        }
    }
    result.engineName = m_engineNames.value(result.engineId);
    // The engine reported no duration, so the time since the booking began stands for both the
    // duration and the wait.
    result.scanDuration = now() - m_dispatchStart;
    result.waitTime = result.scanDuration;
    return result;
}

// Called after an engine answered Failed, to tell a file the kernel can no longer describe from a
// mere engine failure. Only if the kernel's query fails is a fatal issue, with the kernel's error
// text, added to the request.
void ScanBlock::_checkResourceAvailable()
{
    QVariantMap info;
    QString error;
    if (!m_kernel->getResourceInfo(m_fileId, info, error, 0))
        m_scanDb->addProcessIssue(
            m_dataId, {{scanblock::SEVERITY_KEY, scanblock::SEVERITY_FATAL}, {scanblock::DESCRIPTION_KEY, error}});
}

void ScanBlock::processScanResults(std::shared_ptr<EngineResultContainer>& container)
{
    TESK_LOG(Log::DEBUG, 80, workflowLogCategory(), QStringLiteral("Receiving scan results"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
             Log::createLogParameter(QStringLiteral("dataId"), m_dataId));
    // Has to precede the wait, because each answer is folded into m_state while the wait runs.
    m_state.load(m_context.m_variables);
    // Replaces whatever whitelisting left in m_own. If no answer changes it, In Progress shows at
    // the end that nothing was decided.
    m_own = Verdict::InProgress;

    m_waitStart = now();
    m_waitingNotices = 0;
    container->wait(m_globalTimeoutMs);
    container.reset();

    // By now m_remaining holds only engines that delivered neither a result nor an error. Their
    // records have to be stored before the cached results are refreshed in the next line.
    handleRemainingEngines(m_remaining);
    m_scanDb->updateCachedScanResults(m_dataId);
    // Both verdicts are judged by the same thresholds and counters; they differ only in the
    // verdict they start from, that of the run or that of this block.
    m_state.overall = _evaluateOverallResult(m_state.failedCount, m_state.withoutInfected, m_state.overall);
    m_own = _evaluateOverallResult(m_state.failedCount, m_state.withoutInfected, m_own);

    m_state.store(m_context);

    // The context keeps In Progress for the blocks after; the request itself fails.
    if (m_state.overall == Verdict::InProgress) {
        m_state.overall = Verdict::Failed;
        m_own = Verdict::Failed;
    }
}

// Stores one engine's answer, merges its verdict and strikes the engine off m_remaining. The
// record is written before the merge, so the database has the answer even while others are
// awaited.
void ScanBlock::_handleResult(const QVariantMap& answer)
{
    const QVariantMap properties = answer.value(ekm::key::engineProperties()).toMap();
    const QString receivedId = properties.value(ekm::key::engineId()).toString();
    const QString receivedKey = CoreStatusManager::engineIdToStoreId(receivedId);
    const QString description = answer.value(ekm::key::description()).toString();

    ScanResult result;
    result.requestId = m_requestId;
    result.engineParameters = m_engineParameters;
    // Goes back from the store id to the id the engine was booked under; an answer from an engine
    // that is not in the map keeps the id it came with.
    result.engineId = m_storeIds.value(receivedKey, receivedId);
    result.verdict = Verdict(quint16(answer.value(ekm::key::scanResult()).toInt()));
    result.scanDescription = description;
    result.scanDuration = qint64(answer.value(ekm::key::duration()).toULongLong());
    result.engineName = properties.value(ekm::key::name()).toString();
    result.engineVersion = properties.value(ekm::key::version()).toString();
    result.engineDbVersion = properties.value(ekm::key::dbVersion()).toString();
    result.engineDbTimeStamp = properties.value(ekm::key::dbTimestamp()).toULongLong();
    result.waitTime = answerWaitTime(now() - m_dispatchStart, result.scanDuration);
    if (result.engineName.isEmpty())
        result.engineName = m_engineNames.value(result.engineId);
    // Once the file is cancelled, a late answer still gets its record, but it counts as Cancelled
    // whatever the engine found.
    if (checkCancelled())
        result.verdict = Verdict::Cancelled;
    m_scanDb->insertScanResult(m_dataId, result);
    m_enginesWithResults.insert(result.engineName);

    const Verdict verdict = result.verdict;
    if (verdict == Verdict::Failed)
        _checkResourceAvailable();
    // m_state gathers the verdicts of the whole run with its counters, m_own those of this block
    // only.
    m_state.fold(verdict, result.engineName);
    m_own = scanblock::consolidate(m_own, verdict);
    // The first description that is not empty becomes the threat name in the context; later ones
    // do not replace it.
    if (m_firstThreat.isEmpty() && !description.isEmpty())
        m_firstThreat = description;

    TESK_LOG(Log::DEBUG, 81, workflowLogCategory(), QStringLiteral("Scan result received"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
             Log::createLogParameter(QStringLiteral("dataId"), m_dataId),
             Log::createLogParameter(QStringLiteral("engine"), result.engineName),
             Log::createLogParameter(QStringLiteral("scanResult"), verdictToString(verdict, false)),
             Log::createLogParameter(QStringLiteral("threatFound"), description));
    m_remaining.removeOne(receivedKey);

    const qint64 elapsed = now() - m_waitStart;
    // Integer division counts the full periods, and one answer logs at most one notice. If the
    // first answer comes after 25 minutes, 1500000 / 600000 gives 2: this answer logs one notice
    // and the next one the other. The engine just struck off is no longer listed.
    if (m_waitingNotices < elapsed / scanblock::NOTICE_PERIOD_MS) {
        ++m_waitingNotices;
        QString engineIds;
        for (const QString& storeKey : std::as_const(m_remaining))
            engineIds += storeKey + QLatin1Char('|');
        TESK_LOG(Log::INFO, 3797, workflowLogCategory(), QStringLiteral("Waiting for scan result from engines"),
                 Log::createLogParameter(QStringLiteral("dataId"), m_dataId),
                 Log::createLogParameter(QStringLiteral("engineIds"), engineIds),
                 Log::createLogParameter(QStringLiteral("elapsedTime"), elapsed));
    }
}

// Records an engine that ended with an error as Not Scanned, with the error as its description,
// and strikes it off so that it is not recorded again as timed out.
void ScanBlock::_handleError(const QString& engineId, const QString& error)
{
    const QString storeKey = CoreStatusManager::engineIdToStoreId(engineId);
    ScanResult result = createScannedResult(storeKey, Verdict::NotScanned, QString());
    result.scanDescription = error;
    const quint64 limit = engineTimeoutMs(m_engineTimeout);
    // The duration is cut to the engine's limit, while the wait time keeps the full value: with a
    // limit of 120000 ms and 125000 ms elapsed, 120000 and 125000 are stored. Testing for a
    // positive number first keeps a negative one from turning into a huge unsigned value.
    if (result.scanDuration > 0 && quint64(result.scanDuration) > limit)
        result.scanDuration = qint64(limit);
    m_scanDb->insertScanResult(m_dataId, result);
    m_enginesWithResults.insert(result.engineName);
    m_remaining.removeOne(storeKey);
    // The verdicts are merged directly instead of through fold(), so no counter of m_state is
    // changed here.
    m_state.withoutInfected = scanblock::consolidate(m_state.withoutInfected, Verdict::NotScanned);
    m_state.overall = scanblock::consolidate(m_state.overall, Verdict::NotScanned);
    m_own = scanblock::consolidate(m_own, Verdict::NotScanned);
}

void ScanBlock::readInstalledPackages()
{
    m_packages.clear();
    // Optional: without a pool the scan goes on without the package records.
    auto* pool = m_context.m_services ? m_context.m_services->get<UpdatePool>() : nullptr;
    if (!pool)
        return;
    const bool windowsHost = m_statusManager->isRunOnWindowsOs();
    for (update::Package& package : pool->getEnginePackages()) {
        // The last test keeps packages of the host's own platform. On a Windows host an id without
        // "windows" is skipped; on any other host an id that contains it is skipped.
        if (package.state == update::PackageState::disabled || package.type != scanblock::AV_PACKAGE_TYPE ||
            package.engineId.contains(scanblock::WINDOWS_ID_PART) != windowsHost)
            continue;
        m_packages.append(std::move(package));
    }
}

void ScanBlock::recordTimedOut(const QStringList& storeKeys)
{
    // Even when the file was cancelled meanwhile: the engine never answered.
    for (const QString& storeKey : storeKeys) {
        // The name goes into m_enginesWithResults as well, so the package pass that follows a wait
        // does not record the same engine a second time.
        const ScanResult result = createScannedResult(storeKey, Verdict::NotScanned, scanblock::TIMED_OUT_TEXT);
        m_scanDb->insertScanResult(m_dataId, result);
        m_enginesWithResults.insert(result.engineName);
    }
}

// The timed-out engines come first, because the package loop skips names that already have a
// record.
void ScanBlock::handleRemainingEngines(const QStringList& storeKeys)
{
    recordTimedOut(storeKeys);
    for (const update::Package& package : std::as_const(m_packages)) {
        if (m_excludedEngines.contains(package.name) || m_enginesWithResults.contains(package.name))
            continue;
        ScanResult result = createScannedResult(package.engineId, Verdict::NotScanned, QString());
        // Whatever active engine the id resembles, the record is the package's own.
        result.engineId.clear();
        result.engineVersion = scanblock::NOT_AVAILABLE;
        result.engineDbVersion = scanblock::NOT_AVAILABLE;
        result.engineDbTimeStamp = 0;
        result.engineName = package.name;
        result.scanDescription = scanblock::UNAVAILABLE_TEXT.arg(update::stateValueToString(package.state));
        m_scanDb->insertScanResult(m_dataId, result);
        // Also covers two packages of the same name: the second finds the name here and adds no
        // record.
        m_enginesWithResults.insert(package.name);
    }
}

// Passes the caller's failure count and verdicts on, together with the number of detections and of
// threats from m_state, to the shared threshold rules. It changes no member, so
// processScanResults() can call it twice in a row.
Verdict ScanBlock::_evaluateOverallResult(int failedCount, Verdict withoutInfected, Verdict current) const
{
    return evaluateOverallResult(
        m_thresholds, {failedCount, withoutInfected, m_state.suspiciousOrInfectedCount, m_state.threatList.size()},
        current);
}

// The common end of a cancelled, a scanned and a whitelisted-only run. m_state, m_own and
// m_firstThreat have to be final by now, since they are only read here.
void ScanBlock::updateScanResult()
{
    // Without a variable name the verdict goes to the database only.
    if (!m_verdictVariable.isEmpty())
        m_context.insert(m_verdictVariable, verdictToString(m_state.overall, false));
    m_scanDb->finishScanRequest(m_dataId, m_state.overall, m_own);

    const workflow::WorkflowVariables& variables = m_context.m_variables;
    // Asked after the request was finished, so that it sees the verdict just stored. Without one
    // the counters in the context keep their earlier values.
    if (m_scanDb->getVerdict(m_dataId, m_requestId)) {
        m_context.insert(THREAT_FOUND_COUNT_VARIABLE, qint64(m_state.threatList.size()));
        // Saves the present number of threat items as the previous one; an unset variable counts
        // as 0.
        m_context.insert(PREVIOUS_THREAT_ITEMS_VARIABLE, variables.value(THREAT_ITEMS_VARIABLE).toInt());
        m_context.insert(RESULT_COUNT_VARIABLE, m_state.totalResultCount);
        m_context.insert(ENGINES_FOUND_THREAT_VARIABLE, m_state.threatList.join(QLatin1Char(',')));
        m_context.insert(THREAT_NAME_VARIABLE, m_firstThreat);
    }
    recordThreat(m_context, *m_scanDb, m_dataId, m_state.overall, m_state.suspiciousOrInfectedCount);
}

} // namespace tesk::core
