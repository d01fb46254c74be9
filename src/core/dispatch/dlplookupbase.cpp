// The DLP lookup blocks: their options, run() and the file-type rules.

#include "core/dispatch/dlplookupbase.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/engines/coreenginekernel.h"
#include "core/dispatch/dlpdetails.h"
#include "core/engines/engineresultcontainer.h"
#include "core/engines/enginetask.h"
#include "core/finalize/finalizesupport.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/optionalservice.h"
#include "core/sanitization_dlp/storedoutputtransfer_p.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/scansupport/outputtemplate.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "rest/configdb.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QFileInfo>

#include <algorithm>
#include <climits>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace dlpblock {

// These are the block's option names; the constructor declares them and run() reads them back, so
// a name changed here changes both sides and also the key a workflow definition has to use.
const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString FILE_GROUPS_OPTION = QStringLiteral("file_groups");
const QString FILE_TYPES_OPTION = QStringLiteral("file_types");
const QString FILE_EXTENSIONS_OPTION = QStringLiteral("file_extensions");
const QString FILE_TYPE_OPTION = QStringLiteral("file_type");
const QString ENABLED_OPTION = QStringLiteral("enabled");
const QString OPTION_PREFIX_OPTION = QStringLiteral("option_prefix");
const QString TIMEOUT_OPTION = QStringLiteral("timeout");
const QString RETRY_OPTION = QStringLiteral("retry");
const QString SKIP_HASH_OPTION = QStringLiteral("skip_hash");
const QString ENGINE_METADATA_KEY_OPTION = QStringLiteral("engine_metadata_key");
const QString SKIP_DLP_LOOKUP_OPTION = QStringLiteral("skip_dlp_lookup");

// Preferences the block adds to the engine's.
const QString WATERMARK_TEXT = QStringLiteral("watermark.text");
// The engine gets the file rules under these names: run() puts "file_groups" under "group_ids",
// "file_types" under "type_ids" and "file_extensions" under "extensions".
const QString GROUP_IDS = QStringLiteral("group_ids");
const QString TYPE_IDS = QStringLiteral("type_ids");
const QString EXTENSIONS = QStringLiteral("extensions");
// A preference whose presence selects the engine's category rule.
const QString METADATA_REMOVAL_JPG = QStringLiteral("metadata_removal.jpg");

const QString FILE_TYPE_NOT_SUPPORTED = QStringLiteral("File type not supported");

// Returns a new list of strings and leaves the input as it is. Each item goes through toString()
// first, so "pdf" becomes "PDF" and a number becomes its text.
QVariantList upperCased(const QVariantList& list)
{
    QVariantList upper;
    upper.reserve(list.size());
    for (const QVariant& item : list)
        upper.append(item.toString().toUpper());
    return upper;
}

} // namespace dlpblock

// The block keeps a reference to the flavour, not a copy, and reads it here as well as in run(),
// so a temporary must never be passed.
DLPLookupBase::DLPLookupBase(workflow::WorkflowContext& context, const Flavour& flavour)
    : CancellableBlock(context)
    , m_flavour(flavour)
{
    using workflow::BlockOption;
    using namespace dlpblock;
    addBlockOption(FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(FILE_GROUPS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    addBlockOption(FILE_TYPES_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    addBlockOption(FILE_EXTENSIONS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    addBlockOption(FILE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(ENABLED_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    // The prefix and the retry count are literals fixed in the workflow definition, while the
    // options declared as references take their values from the run.
    addBlockOption(OPTION_PREFIX_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(TIMEOUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(RETRY_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    // A flavour without the threshold leaves the option undeclared, so reading it has to depend on
    // the same flag.
    if (flavour.certaintyThreshold)
        addBlockOption(dlp::CERTAINTY_THRESHOLD_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(*this);
    workflow::declareVariableName(*this, dlp::FAILED_OUTPUT_OPTION);
    workflow::declareVariableName(*this, dlp::RESULT_OPTION);
    addBlockOption(SKIP_HASH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(ENGINE_METADATA_KEY_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    workflow::declareVariableName(*this, SKIP_DLP_LOOKUP_OPTION, BlockOption::Optional);
}

DLPLookupBase::~DLPLookupBase() = default;

// Works in three stages: leave early when there is nothing to do, read every option once, then
// loop over the attempts. True lets the workflow follow default, even for a recorded engine
// failure; false makes it follow error.
bool DLPLookupBase::run()
{
    using namespace dlpblock;
    // A disabled or skipped block leaves before the failed variable is initialised, so later
    // blocks see no trace of it.
    if (!getBlockOptionValue(ENABLED_OPTION).toBool())
        return true;
    // The option holds the name of a variable, not the flag itself, hence the two lookups. A name
    // without a variable yields an invalid value, which reads as false, and the block runs.
    const QString skipVariable = getBlockOptionValue(SKIP_DLP_LOOKUP_OPTION).toString();
    if (m_context.m_variables.value(skipVariable).toBool())
        return true;
    dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();

    // All four services are requested before the test, so a run that lacks several of them asks
    // for each under the block's name.
    auto* const scanDb = requiredService<ScanDb>(m_flavour.blockName);
    auto* const statusManager = requiredService<CoreStatusManager>(m_flavour.blockName);
    auto* const kernel = requiredService<CoreEngineKernel>(m_flavour.blockName);
    auto* const configDb = requiredService<rest::ConfigDb>(m_flavour.blockName);
    if (!scanDb || !statusManager || !kernel || !configDb)
        return false;
    if (checkCancelled())
        return true;

    const QString fileId = getBlockOptionValue(FILE_ID_OPTION).toString();
    skipHash = m_context.m_variables.value(SKIP_HASH_VARIABLE).toBool();
    const QVariantList fileGroups = getBlockOptionValue(FILE_GROUPS_OPTION).toList();
    const QVariantList fileTypes = getBlockOptionValue(FILE_TYPES_OPTION).toList();
    const QVariantList fileExtensions = getBlockOptionValue(FILE_EXTENSIONS_OPTION).toList();
    qint64 retry = getBlockOptionValue(RETRY_OPTION).toLongLong();
    const QString failedOutput = getBlockOptionValue(dlp::FAILED_OUTPUT_OPTION).toString();
    const QVariant timeoutValue = getBlockOptionValue(TIMEOUT_OPTION);
    // The two flavours can differ slightly for the same option: 0.1 read as a float widens to
    // about 0.1000000015, while the double path keeps 0.1 to double precision.
    const double timeout = m_flavour.singlePrecisionTimeout ? double(timeoutValue.toFloat()) : timeoutValue.toDouble();
    const QString optionPrefix = getBlockOptionValue(OPTION_PREFIX_OPTION).toString();
    const QString engineMetadataKey = getBlockOptionValue(ENGINE_METADATA_KEY_OPTION).toString();
    // Has to come before the first path that can call handleFailure(), which sets this variable to
    // true.
    enginetask::initTaskFailedVariable(m_context, failedOutput);

    const QList<CoreEngineStatus> engines = statusManager->getEngineStatus(DLP_ENGINE);
    if (engines.isEmpty()) {
        // No engine has been asked here, so the details carry no "dlp_time", unlike those of
        // storeOutcome(). The workflow still follows default, with the failure readable from the
        // variables.
        store(dataId, {{dlp::VERDICT, dlp::Failed}, {dlp::CURRENT_FILE_VERDICT, dlp::Failed}});
        handleFailure(dlp::Failed);
        TESK_LOG(Log::DEBUG, m_flavour.noEngineLogId, workflowLogCategory(), QStringLiteral("No Wardex DLP engine found on node"),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("block"), dlp::LOG_BLOCK));
        return true;
    }
    // Refers into the local list, which therefore has to stay alive and unchanged until the loop
    // ends.
    const CoreEngineStatus& engine = engines.first();
    engineId = engine.id;
    const quint64 timeoutMs = dlp::attemptTimeoutMs(timeout);
    // The wait takes an int while the engine gets the full 64-bit time. Capping at INT_MAX keeps a
    // very long timeout from turning negative in the conversion.
    const int waitMs = int(std::min<quint64>(timeoutMs, INT_MAX));

    // A retry of 2 gives two attempts: the count falls to 1, then to 0, and each time the body
    // runs. The third pass only checks for interruption and cancellation, then falls to -1 and
    // breaks, so a cancel during the last attempt is noticed before a failure is recorded. A retry
    // of 0 makes no attempt, and a negative one skips even the checks.
    while (retry >= 0) {
        if (isInterrupted())
            return true;
        // Unlike the check before the loop, a cancel found here returns false and so follows
        // error.
        if (checkCancelled())
            return false;
        if (--retry < 0)
            break;

        // Collected anew for each attempt, because the steps below change the map: the watermark
        // is expanded and the filter switches preferences off. Reusing it would expand an already
        // expanded text.
        QVariantMap prefs = enginetask::collectPreferences(m_context.m_variables, optionPrefix, optionPrefix.size());
        const QString fileName = decodedFileName(m_context.m_variables);
        const QString attemptDataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
        // May be null when the request is not known; the attempt goes on, with 0 as the receive
        // time in the watermark.
        const std::shared_ptr<ScanRequest> request = scanDb->queryScanRequest(attemptDataId);
        const auto [userName, source] = requester(request.get());
        TextBodyGenerator generator(attemptDataId, QFileInfo(fileName).fileName(), fileName, fileName,
                                    request ? quint64(request->receiveDataTimestamp) : 0, userName, source);
        // Expanded before the filter runs, so the filter sees the final text. The key is written
        // even when no preference set it.
        prefs.insert(WATERMARK_TEXT,
                     generator.translateTemplate(prefs.value(WATERMARK_TEXT).toString(),
                                                 m_context.m_variables.value(METADATA_VARIABLE).toMap()));
        // The presence of the key decides, not its value: a preference set to false still selects
        // the category rule.
        const bool supported = prefs.contains(METADATA_REMOVAL_JPG)
                                   ? filterPrefsBySupportedFileTypes_DLP_v6(prefs, engine)
                                   : filterPrefsBySupportedFileTypes(prefs, engine);
        // Decided before the engine is called, so an unsupported type books nothing and uses up no
        // further attempts.
        if (!supported) {
            handleUnsupported(attemptDataId, request.get());
            return true;
        }
        // Added after the filter, which therefore never sees these three entries. Only the types
        // are upper-cased; groups and extensions go as configured.
        prefs.insert(GROUP_IDS, fileGroups);
        prefs.insert(TYPE_IDS, upperCased(fileTypes));
        prefs.insert(EXTENSIONS, fileExtensions);
        const QVariantMap metadata =
            m_context.m_variables.value(ENGINES_METADATA_VARIABLE).toMap().value(engineMetadataKey).toMap();

        // The lambdas capture locals of this pass by reference, which holds because the container
        // runs its callbacks inside the wait on this thread. They must not be kept beyond the
        // attempt.
        const enginetask::Attempt attempt = enginetask::runEngineAttempt(
            dlpTime, waitMs,
            [&](const std::shared_ptr<EngineResultContainer>& container) {
                QString error;
                return kernel->preventDataLeak(container, fileId, engineId, timeoutMs, skipHash, mapToJson(prefs),
                                               mapToJson(metadata), error);
            },
            [&](const QVariantMap& answer) { return handleResult(answer, request); },
            [&](const QString&, const QString& error) { handleEngineError(attemptDataId, error); });
        // The engine accepted the task but did not answer in time. The elapsed time is added
        // first, because the time-out details stored by the next call include "dlp_time". No
        // further attempt follows.
        if (attempt.booked && !attempt.waited) {
            dlpTime += enginetask::sinceMs(attempt.startMs);
            handleEngineError(attemptDataId, dlp::DLP_PROCESS_TIMED_OUT);
            return true;
        }
        // Without a stop the next attempt starts at once, with no pause between them.
        if (attempt.stop)
            return true;
    }

    // Reached when every attempt ended without a stop, or when retry allowed none. The failure is
    // recorded before false is returned, so the error path finds the details and the variable
    // already set.
    TESK_LOG(Log::WARNING, m_flavour.noResultLogId, workflowLogCategory(), QStringLiteral("No result received."),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("block"), dlp::LOG_BLOCK));
    storeOutcome(dataId, dlp::Failed);
    handleFailure(dlp::Failed);
    return false;
}

std::pair<QString, QString> DLPLookupBase::requester(const ScanRequest* request)
{
    return requesterOf(m_context, request);
}

// Keeps an earlier overall verdict and marks only this file as not processed. If the stored
// details hold verdict 1, "verdict" stays 1 while "current_file_verdict" becomes NotProcessed;
// without stored details both are NotProcessed.
void DLPLookupBase::handleUnsupported(const QString& attemptDataId, const ScanRequest* request)
{
    QVariantMap details{{dlp::VERDICT, dlp::NotProcessed}};
    if (request) {
        const QVariantMap stored = jsonToMap(request->dlpDetails);
        if (!stored.isEmpty()) {
            // What the extracted children found stays, and reaches the parent.
            details = stored;
            // Passed on before the entries below are added, so the parent receives what was stored
            // and not this file's own mark or error.
            updateParentDLPInfo(details, request->parentDataId);
        }
    }
    details.insert(dlp::CURRENT_FILE_VERDICT, dlp::NotProcessed);
    // Replaces any "errors" map among the stored details instead of merging with it.
    details.insert(dlp::ERRORS, QVariantMap{{ekm::key::scan(), dlpblock::FILE_TYPE_NOT_SUPPORTED}});
    // Serialised once, so that the stored request and the run's variable hold the same text.
    const QString text = mapToJson(details);
    storeText(attemptDataId, text);
    m_context.insert(DLP_DETAILS_VARIABLE, text);
}

// Changes the caller's map in place. The file type is upper-cased before the comparison, so the
// option may come in either case.
bool DLPLookupBase::filterPrefsBySupportedFileTypes(QVariantMap& prefs, const CoreEngineStatus& engine)
{
    return dlp::filterByFeatureList(prefs, engine.engineFeatures,
                                    getBlockOptionValue(dlpblock::FILE_TYPE_OPTION).toString().toUpper());
}

bool DLPLookupBase::filterPrefsBySupportedFileTypes_DLP_v6(QVariantMap& prefs, const CoreEngineStatus& engine)
{
    return dlp::filterByCategories(prefs, engine.engineFeatures,
                                   getBlockOptionValue(dlpblock::FILE_TYPE_OPTION).toString().toUpper());
}

} // namespace tesk::core
