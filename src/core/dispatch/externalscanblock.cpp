/*
 * Runs the chosen external scanner programs on one stored file and turns what they print into
 * verdicts. run() picks the scanners, sends one kernel request each, then waits; during that wait
 * handleResult() is called with each answer, stores a result and folds its verdict into m_state
 * and m_externalScanResult. m_remainingEngines starts with every chosen name and loses one per
 * answer, so what is left after the wait is recorded as Not Scanned. The order matters: options
 * are read before sending, the carried state is loaded before the wait, thresholds are applied
 * after it, and the request is finished last.
 */
#include "core/dispatch/externalscanblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/textutils.h"
#include "core/config/externalconfighandler.h"
#include "core/engines/coreenginekernel.h"
#include "core/dispatch/externalactionblock.h"
#include "core/dispatch/scanblock.h"
#include "core/dispatch/scanblockconstants.h"
#include "core/engines/engineresultcontainer.h"
#include "core/finalize/finalizesupport.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/results/storescanstatusblock.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace externalscan {

const QString BLOCK = QStringLiteral("ExternalScanBlock");
const QString SCANNERS_OPTION = QStringLiteral("scanners");
const QString EXTERNAL_SCANNER_OPTION = QStringLiteral("externalScanner");

// What a scanner prints: the keys belong to the configured programs.
const QString DEF_TIME = QStringLiteral("def_time");
// Must be present in the output, but its text may be empty: it is copied as it is into the
// result's description.
const QString THREAT_FOUND = QStringLiteral("threat_found");
const QString SCAN_RESULT_I = QStringLiteral("scan_result_i");

// Stands in for both version fields until a scanner has reported a usable "def_time".
const QString NOT_AVAILABLE = QStringLiteral("N/A");
const QString CANCELLED_TEXT = QStringLiteral("Cancelled");

// The verdict numbers a scanner may report.
bool isReportableVerdict(int verdict)
{
    // The number is later cast straight to Verdict, so this range check is what keeps arbitrary
    // integers out of the enum: 0 and 18 pass, -1 does not, and above 18 only the value of
    // PotentiallyUnwanted passes.
    return (verdict >= 0 && verdict <= 18) || verdict == int(Verdict::PotentiallyUnwanted);
}

} // namespace externalscan

ExternalScanBlock::ExternalScanBlock(workflow::WorkflowContext& context)
    : CancellableBlock(context)
{
    using workflow::BlockOption;
    // These options may be written in the workflow as a literal or as a reference to a variable;
    // the file id and the scanner selection accept a reference only.
    const auto either = BlockOption::Values(BlockOption::Literal) | BlockOption::Reference;
    addBlockOption(scanblock::FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(externalscan::SCANNERS_OPTION, BlockOption::Optional, either, BlockOption::List);
    addBlockOption(scanblock::GLOBAL_TIMEOUT_OPTION, BlockOption::Required, either, BlockOption::Number);
    addBlockOption(scanblock::ENGINE_TIMEOUT_OPTION, BlockOption::Required, either, BlockOption::Number);
    // Declares what readThresholds() later reads back in readOptions(), so the two calls belong
    // together.
    declareThresholdOptions(*this);
    addBlockOption(externalscan::EXTERNAL_SCANNER_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::List);
}

ExternalScanBlock::~ExternalScanBlock() = default;

// Needs m_scanDb and m_dataId from run(). The start is in milliseconds since the epoch, as
// FileTypeBlock stores it: a start of 1000000 and a clock at 1004200 give a duration of 4200.
void ExternalScanBlock::setScanDuration() const
{
    const quint64 start = m_context.m_variables.value(SCAN_START_TIMESTAMP_VARIABLE).toULongLong();
    m_scanDb->setScanDuration(m_dataId, QDateTime::currentMSecsSinceEpoch() - qint64(start));
}

bool ExternalScanBlock::run()
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    m_dataId = variables.value(DATA_ID_VARIABLE).toString();
    m_requestId = variables.value(REQUEST_ID_VARIABLE).toULongLong();
    auto* const handler = requiredService<ExternalConfigHandler>(externalscan::BLOCK);
    m_scanDb = requiredService<ScanDb>(externalscan::BLOCK);
    m_kernel = requiredService<CoreEngineKernel>(externalscan::BLOCK);
    // All three services are used without further null checks from here on, so the run ends before
    // the first use when one is absent.
    if (!handler || !m_scanDb || !m_kernel)
        return false;

    // Of two scanners of one name, the one whose hash sorts last wins.
    const QVariantMap configured = handler->getScanners();
    const QStringList wanted = getBlockOptionValue(externalscan::EXTERNAL_SCANNER_OPTION).toStringList();
    QStringList hashes;
    // Walking the configured map rather than the wanted list gives the hashes in key order,
    // without duplicates or unknown ones: wanted "b", "a", "b" yields "a", "b". chooseCommands()
    // lets the later hash win, so this order decides which of two equally named scanners runs.
    for (auto it = configured.cbegin(); it != configured.cend(); ++it) {
        if (wanted.contains(it.key()))
            hashes.append(it.key());
    }
    const QVariantMap chosen = ExternalActionBlock::chooseCommands(configured, hashes);
    // Having nothing to run is no error: only the duration is set, and the verdict and the carried
    // state stay as earlier blocks left them.
    if (chosen.isEmpty()) {
        TESK_LOG(Log::DEBUG, 2094, workflowLogCategory(), QStringLiteral("No external scanners configured"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("dataId"), m_dataId));
        setScanDuration();
        return true;
    }
    // Filled before the cancel check, because handleRemainingEngines() writes its records from
    // this list.
    m_remainingEngines = chosen.keys();
    if (checkCancelled()) {
        // No request has been sent yet, so each chosen scanner gets a Cancelled record with the
        // initial wait duration of 0.
        handleRemainingEngines(true);
        return true;
    }

    readOptions();
    QElapsedTimer elapsed;
    // Started before sending, so the duration given to unanswered scanners covers the sending as
    // well as the wait.
    elapsed.start();
    std::shared_ptr<EngineResultContainer> container = sendScanRequest(chosen);
    if (!container) {
        TESK_LOG(Log::WARNING, 2095, workflowLogCategory(), QStringLiteral("Failed to send external scan requests"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("dataId"), m_dataId),
                 Log::createLogParameter(QStringLiteral("error"), m_bookingError));
        // Both verdicts become Not Scanned. No records for single scanners are written on this
        // path; the reason is found only in the log entry above.
        m_scanDb->finishScanRequest(m_dataId, Verdict::NotScanned, Verdict::NotScanned);
        setScanDuration();
        return false;
    }
    processScanResults(container);
    // Has to be set before handleRemainingEngines(), which copies it into every record it writes.
    m_waitDurationMs = elapsed.elapsed();
    // Comes after the wait, since handleResult() takes the answered names off the list; run
    // earlier, it would record scanners that are still working as Not Scanned.
    handleRemainingEngines(false);
    updateScanResult();
    setScanDuration();
    return true;
}

void ExternalScanBlock::readOptions()
{
    // An empty list means no restriction, not that every scanner is forbidden.
    m_allowedScannerNames = getBlockOptionValue(externalscan::SCANNERS_OPTION).toStringList();
    m_engineTimeoutMs = ScanBlock::engineTimeoutMs(getBlockOptionValue(scanblock::ENGINE_TIMEOUT_OPTION).toFloat());
    // At most what the wait takes: a longer time would wrap and end it at once.
    m_globalTimeoutMs = ScanBlock::waitTimeoutMs(getBlockOptionValue(scanblock::GLOBAL_TIMEOUT_OPTION).toFloat());
    // Scanners' settings name the class in any letter case.
    m_thresholds = readThresholds(*this, Qt::CaseInsensitive);
    // Names the context variable that receives the overall verdict; updateScanResult() writes none
    // when it is empty.
    m_verdictKey = getBlockOptionValue(scanblock::VERDICT_OPTION).toString();
}

// Builds the input document once and gives the same text to every scanner. Acceptance is tracked
// per scanner in m_sentEngines, so one refusal does not stop the others; the container is returned
// once at least one request was accepted.
std::shared_ptr<EngineResultContainer> ExternalScanBlock::sendScanRequest(const QVariantMap& scanners)
{
    if (scanners.isEmpty())
        return {};
    const QString fileId = getBlockOptionValue(scanblock::FILE_ID_OPTION).toString();
    // Stays empty when the database has no request for this data id; the scanners are started all
    // the same.
    QString input;
    if (const std::unique_ptr<ScanRequest> request = m_scanDb->queryScanRequest(m_dataId))
        input = ExternalActionBlock::commandInput(
            StoreScanStatusBlock::createMap(m_dataId, request.get(), m_context, false, false),
            m_context.m_variables.value(METADATA_VARIABLE));

    // The callback uses this block's members, so the block must outlive any delivery of answers.
    // The count given here is an upper bound that is corrected after the loop.
    std::shared_ptr<EngineResultContainer> container = EngineResultContainer::createContainer(
        [this](const QVariantMap& answer) { handleResult(answer); }, {}, quint16(scanners.size()));
    for (auto scanner = scanners.cbegin(); scanner != scanners.cend(); ++scanner) {
        const QString& name = scanner.key();
        const QString command = scanner.value().toString();
        // A scanner skipped here stays in m_remainingEngines and, if another one was sent, ends up
        // recorded as Not Scanned.
        if ((!m_allowedScannerNames.isEmpty() && !m_allowedScannerNames.contains(name)) || command.isEmpty() ||
            name.isEmpty())
            continue;
        QString error;
        // Only the last refusal's text survives in m_bookingError, and run() logs it only if no
        // scanner was accepted.
        if (m_kernel->doExternalScan(container, fileId, m_engineTimeoutMs, name, command, input, error))
            m_sentEngines.append(name);
        else
            m_bookingError = error;
    }
    if (m_sentEngines.isEmpty())
        return {};
    // Filtered and refused scanners never answer. With five chosen and three accepted the
    // container has to expect three results, or the wait would go on for two answers that cannot
    // come.
    container->setMaxNumberResult(quint16(m_sentEngines.size()));
    return container;
}

void ExternalScanBlock::processScanResults(std::shared_ptr<EngineResultContainer>& container)
{
    TESK_LOG(Log::DEBUG, 2096, workflowLogCategory(), QStringLiteral("Receiving external scan results"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()));
    // Must precede the wait: handleResult() folds into m_state, and loading afterwards would
    // overwrite those results with the state of the earlier blocks.
    m_state.load(m_context.m_variables);
    // The block's own verdict starts afresh, while m_state.overall continues from the value
    // carried in the context.
    m_externalScanResult = Verdict::InProgress;

    container->wait(m_globalTimeoutMs);
    container.reset();

    // Taken after the wait so that it covers the carried results together with this block's. The
    // same tally is then weighed against both the overall verdict and the block's own.
    const ScanTally tally = m_state.tally();
    m_state.overall = evaluateOverallResult(m_thresholds, tally, m_state.overall);
    m_externalScanResult = evaluateOverallResult(m_thresholds, tally, m_externalScanResult);
    // Hands the updated state to the file's later scan blocks, which load it from the context in
    // the same way.
    m_state.store(m_context);
}

// Gives a record with no version data and a database time of 0; the caller fills in the duration
// and, for a usable answer, replaces the version fields.
ScanResult ExternalScanBlock::resultOf(const QString& name, Verdict verdict, const QString& description) const
{
    ScanResult result;
    result.requestId = m_requestId;
    result.engineId = name;
    result.engineName = name;
    result.verdict = verdict;
    result.scanDescription = description;
    result.engineVersion = externalscan::NOT_AVAILABLE;
    result.engineDbVersion = externalscan::NOT_AVAILABLE;
    result.engineDbTimeStamp = 0;
    return result;
}

void ExternalScanBlock::handleResult(const QVariantMap& answer)
{
    const QString name = answer.value(ekm::key::name()).toString();
    const qint64 duration = qint64(answer.value(ekm::key::duration()).toULongLong());
    const auto consolidate = StoreScanStatusBlock::consolidateResult;
    // An answer that arrives after cancellation is recorded as Cancelled with its running time,
    // and its output is not read. The verdict is consolidated directly instead of going through
    // m_state.fold().
    if (checkCancelled()) {
        ScanResult result = resultOf(name, Verdict::Cancelled, externalscan::CANCELLED_TEXT);
        result.scanDuration = duration;
        m_scanDb->insertScanResult(m_dataId, result);
        m_state.overall = consolidate(m_state.overall, Verdict::Cancelled);
        m_externalScanResult = consolidate(m_externalScanResult, Verdict::Cancelled);
        m_remainingEngines.removeOne(name);
        return;
    }

    const int exitStatus = answer.value(ekm::key::returnValue()).toInt();
    const QString output = answer.value(ekm::key::output()).toString();
    QByteArray bytes = output.toUtf8();
    // The JSON parser rejects anything after the document, so the text is cut at the first NUL: a
    // complete object followed by a NUL and leftover bytes still parses.
    if (const qsizetype nul = bytes.indexOf('\0'); nul >= 0)
        bytes.truncate(nul);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    const bool parsed = parseError.error == QJsonParseError::NoError;
    // Valid JSON does not rescue a non-zero exit status: a scanner that prints a proper result but
    // exits with 1 is Failed.
    const bool failed = exitStatus != 0 || !parsed;
    if (failed) {
        TESK_LOG(Log::WARNING, 4616, workflowLogCategory(), QStringLiteral("Failed to external scan"),
                 Log::createLogParameter(QStringLiteral("external_scan_error"),
                                         answer.value(ekm::key::error()).toString()),
                 Log::createLogParameter(QStringLiteral("output"), output),
                 Log::createLogParameter(QStringLiteral("parse_output"),
                                         parsed ? QStringLiteral("true") : QStringLiteral("false")));
    }

    // Valid JSON that is not an object, such as an array, gives an empty map here; the key checks
    // below then make the result Failed, though the warning above was not logged.
    const QVariantMap printed = document.object().toVariantMap();
    bool timeOk = false;
    bool verdictOk = false;
    const qint64 defTime = printed.value(externalscan::DEF_TIME).toLongLong(&timeOk);
    const int reported = printed.value(externalscan::SCAN_RESULT_I).toInt(&verdictOk);
    // All conditions must hold together. With exit status 0, a "def_time" of 1700000000000, an
    // empty "threat_found" and a "scan_result_i" of 0 are usable; a "def_time" of -1 or a missing
    // key is not.
    const bool usable = printed.contains(externalscan::DEF_TIME) && printed.contains(externalscan::THREAT_FOUND) &&
                        printed.contains(externalscan::SCAN_RESULT_I) && timeOk && defTime >= 0 && verdictOk &&
                        externalscan::isReportableVerdict(reported) && !failed;
    // Starts as Failed and is upgraded only by a usable answer, so every other case keeps the
    // empty description and the "N/A" versions.
    ScanResult result = resultOf(name, Verdict::Failed, QString());
    result.scanDuration = duration;
    if (usable) {
        result.engineDbTimeStamp = quint64(defTime);
        // Scanners report no version of their own, so the definition time as text serves as both
        // the engine and the database version.
        result.engineVersion = convertTimestampFromMsecToString(quint64(defTime));
        result.engineDbVersion = result.engineVersion;
        result.verdict = Verdict(quint16(reported));
        result.scanDescription = printed.value(externalscan::THREAT_FOUND).toString();
    }
    m_scanDb->insertScanResult(m_dataId, result);

    const Verdict verdict = result.verdict;
    // The carried state takes the scanner's name along with the verdict, while the block's own
    // verdict needs only the consolidation.
    m_state.fold(verdict, name);
    m_externalScanResult = consolidate(m_externalScanResult, verdict);

    TESK_LOG(Log::DEBUG, 2097, workflowLogCategory(), QStringLiteral("External scanner result received"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
             Log::createLogParameter(QStringLiteral("dataId"), m_dataId),
             Log::createLogParameter(QStringLiteral("engine"), name),
             Log::createLogParameter(QStringLiteral("scanResult"), verdictToString(verdict, false)),
             Log::createLogParameter(QStringLiteral("threatFound"), result.scanDescription));
    // Without this the scanner would get a second, Not Scanned record after the wait.
    m_remainingEngines.removeOne(name);
}

// Only writes records: the verdicts used here are not folded into m_state or m_externalScanResult,
// so a silent scanner does not change the outcome.
void ExternalScanBlock::handleRemainingEngines(bool cancelled)
{
    for (const QString& name : std::as_const(m_remainingEngines)) {
        ScanResult result = cancelled ? resultOf(name, Verdict::Cancelled, externalscan::CANCELLED_TEXT)
                                      : resultOf(name, Verdict::NotScanned, QString());
        result.scanDuration = m_waitDurationMs;
        m_scanDb->insertScanResult(m_dataId, result);
    }
}

void ExternalScanBlock::updateScanResult()
{
    if (!m_verdictKey.isEmpty())
        m_context.insert(m_verdictKey, verdictToString(m_state.overall, false));
    // Finishing comes before getVerdict() below, so the log shows the verdict as the database
    // holds it, which is read back rather than assumed equal to m_state.overall.
    m_scanDb->finishScanRequest(m_dataId, m_state.overall, m_externalScanResult);

    const workflow::WorkflowVariables& variables = m_context.m_variables;
    if (const std::optional<Verdict> stored = m_scanDb->getVerdict(m_dataId, m_requestId)) {
        TESK_LOG(Log::INFO, 2098, workflowLogCategory(), QStringLiteral("External scan finished"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("dataId"), m_dataId),
                 Log::createLogParameter(QStringLiteral("fileName"), decodedFileName(variables)),
                 Log::createLogParameter(QStringLiteral("sha256sum"), variables.value(SHA256_VARIABLE).toString()),
                 Log::createLogParameter(QStringLiteral("overallResult"), verdictToString(*stored, false)),
                 Log::createLogParameter(QStringLiteral("threatFoundCount"),
                                         QString::number(m_state.threatList.size())),
                 Log::createLogParameter(QStringLiteral("embeddedObjectsWithThreat"),
                                         QString::number(variables.value(THREAT_ITEMS_VARIABLE).toInt())),
                 Log::createLogParameter(QStringLiteral("totalResultCount"), QString::number(m_state.totalResultCount)),
                 Log::createLogParameter(QStringLiteral("threatDetectedBy"),
                                         m_state.threatList.join(QLatin1Char(','))),
                 Log::createLogParameter(QStringLiteral("ruleName"), variables.value(RULE_NAME_VARIABLE).toString()),
                 Log::createLogParameter(QStringLiteral("source"), workflow::requestSource(m_context)));
    }
    // Stands outside the condition above, so it also runs when the database returned no verdict.
    recordThreat(m_context, *m_scanDb, m_dataId, m_state.overall, m_state.suspiciousOrInfectedCount);
}

// Dereferences m_scanDb, which run() sets before its first checkCancelled(); it must not be called
// before that.
void ExternalScanBlock::handleCancelled()
{
    m_scanDb->finishScanRequest(m_dataId, Verdict::Cancelled, Verdict::Cancelled);
    setScanDuration();
}

} // namespace tesk::core
