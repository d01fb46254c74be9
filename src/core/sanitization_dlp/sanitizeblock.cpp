// The sanitization block: its options, the target format, the engine
// request with its attempts, and the failures it records.

#include "core/sanitization_dlp/sanitizeblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/archive/archiveconstants.h"
#include "core/coreconstants.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/enginetask.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/optionalservice.h"
#include "core/sanitization_dlp/sanitizeblock_p.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QStringList>

#include <algorithm>
#include <climits>
#include <cmath>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace sanitizeopt {

const QString ENABLED_OPTION = QStringLiteral("enabled");
const QString FILE_OPTION = QStringLiteral("file");
const QString ENABLED_TEMPLATE_OPTION = QStringLiteral("enabled_template");
const QString CONVERT_TO_TEMPLATE_OPTION = QStringLiteral("convert_to_template");
const QString TIMEOUT_OPTION = QStringLiteral("timeout");
const QString RETRY_OPTION = QStringLiteral("retry");
const QString WATERMARKED_FILE_OPTION = QStringLiteral("watermarked_file");
const QString SKIP_HASH_OPTION = QStringLiteral("skip_hash");
const QString RULE_OPTION = QStringLiteral("rule");
const QString OPTION_PREFIX_OPTION = QStringLiteral("option_prefix");
const QString EXCLUDED_PREFIX_OPTION = QStringLiteral("excluded_prefix");
const QString ENGINE_METADATA_KEY_OPTION = QStringLiteral("engine_metadata_key");

const QString FAIL_REASON_VARIABLE = QStringLiteral("sanitized_fail_reason");
const QString PREF_HASHES_VARIABLE = QStringLiteral("_workflow.pref_hashes");
const QString CONVERTED_TO_SUFFIX = QStringLiteral(".converted_to");
const QString TYPE_PLACEHOLDER = QStringLiteral("%1");

// Replaces each "%1" and leaves other text, such as "%2", alone: "sanitize.%1.enabled" with the
// type "pdf" gives "sanitize.pdf.enabled". A template without the placeholder would name one
// variable for all types, which is why run() rejects it.
QString forType(const QString& nameTemplate, const QString& type)
{
    return QString(nameTemplate).replace(TYPE_PLACEHOLDER, type);
}

} // namespace sanitizeopt

namespace sanitize {

// The result carries two limits: engineMs goes to the engine with the request, waitMs bounds the
// wait for its answer.
Timeouts timeoutsOf(const QVariant& minutes)
{
    return enginetask::timeoutsOf(minutes, WAIT_MARGIN_MS);
}

// Cuts off fractions and turns whatever is not a positive number into 0: 2.9 gives 2, while 0.5,
// -1 and a text that is no number give 0. With 0, run() records a failure without asking the
// engine.
qint64 attemptsOf(const QVariant& retry)
{
    const double asked = std::trunc(retry.toDouble());
    // Written as a negation so that NaN, for which every comparison is false, also ends here.
    if (!(asked > 0))
        return 0;
    // The cap comes before the conversion, because converting a double outside the integer's range
    // is undefined. An infinite value becomes 2147483647.
    return asked >= double(INT_MAX) ? INT_MAX : qint64(asked);
}

} // namespace sanitize

SanitizeBlock::SanitizeBlock(workflow::WorkflowContext& context)
    : CancellableBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(sanitizeopt::ENABLED_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(sanitizeopt::FILE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(sanitize::FILE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(sanitize::FILE_TYPES_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::List);
    addBlockOption(sanitizeopt::ENABLED_TEMPLATE_OPTION, BlockOption::Required, BlockOption::Literal,
                   BlockOption::String);
    addBlockOption(sanitizeopt::CONVERT_TO_TEMPLATE_OPTION, BlockOption::Required, BlockOption::Literal,
                   BlockOption::String);
    workflow::declareVariableName(*this);
    workflow::declareVariableName(*this, sanitize::FAILED_OUTPUT_OPTION);
    addBlockOption(sanitizeopt::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    // Counts the first attempt too: 3 allows three engine requests, not four.
    addBlockOption(sanitizeopt::RETRY_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(sanitizeopt::WATERMARKED_FILE_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(sanitizeopt::SKIP_HASH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(sanitizeopt::RULE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(sanitizeopt::OPTION_PREFIX_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(sanitizeopt::EXCLUDED_PREFIX_OPTION, BlockOption::Optional, BlockOption::Literal,
                   BlockOption::String);
    addBlockOption(sanitizeopt::ENGINE_METADATA_KEY_OPTION, BlockOption::Optional, BlockOption::Literal,
                   BlockOption::String);
}

SanitizeBlock::~SanitizeBlock() = default;

// First come the ways out that need no engine, then the choice of formats, the request's
// parameters and the attempts. It returns true also after a recorded failure; false is left for a
// missing service or an interrupted run.
bool SanitizeBlock::run()
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    // Reads dataId when called, not when defined, so it can stand above the assignment but must
    // not be used before it.
    const auto logRun = [this](Log::Level level, int id, const QString& text, const QString& name,
                               const QString& value) {
        TESK_LOG(level, id, workflowLogCategory(), text, Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("block"), sanitize::LOG_BLOCK),
                 Log::createLogParameter(name, value));
    };

    // This way out and the one for an unsupported parent archive come before the failure variable
    // is initialised, so they leave it as it was.
    if (!getBlockOptionValue(sanitizeopt::ENABLED_OPTION).toBool())
        return true;
    const QString file = getBlockOptionValue(sanitizeopt::FILE_OPTION).toString();
    // Kept in a member because the failure, cancellation and detail helpers identify the file by
    // it.
    dataId = variables.value(DATA_ID_VARIABLE).toString();
    skipHash = variables.value(SKIP_HASH_VARIABLE).toBool();
    // The presence of the variable decides, not its value: even false skips the sanitization.
    if (variables.contains(NOT_SUPPORT_SANITIZE_STRING)) {
        TESK_LOG(Log::DEBUG, 3627, workflowLogCategory(),
                 QStringLiteral("Skip sanitization for the parent archive type is not supported"),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("block"), sanitize::LOG_BLOCK));
        return true;
    }

    // Stays a QVariant so that the attempts below can tell an option that was not given from one
    // that was.
    const QVariant watermarkedFile = getBlockOptionValue(sanitizeopt::WATERMARKED_FILE_OPTION);
    QString fileType = getBlockOptionValue(sanitize::FILE_TYPE_OPTION).toString();
    const QStringList fileTypes = getBlockOptionValue(sanitize::FILE_TYPES_OPTION).toStringList();
    const QString enabledTemplate = getBlockOptionValue(sanitizeopt::ENABLED_TEMPLATE_OPTION).toString();
    const QString convertToTemplate = getBlockOptionValue(sanitizeopt::CONVERT_TO_TEMPLATE_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const sanitize::Timeouts timeouts = sanitize::timeoutsOf(getBlockOptionValue(sanitizeopt::TIMEOUT_OPTION));
    const qint64 attempts = sanitize::attemptsOf(getBlockOptionValue(sanitizeopt::RETRY_OPTION));
    const QString failedOutput = getBlockOptionValue(sanitize::FAILED_OUTPUT_OPTION).toString();
    const int ruleId = getBlockOptionValue(sanitizeopt::RULE_OPTION).toInt();
    const QString optionPrefix = getBlockOptionValue(sanitizeopt::OPTION_PREFIX_OPTION).toString();
    const QVariant excludedPrefix = getBlockOptionValue(sanitizeopt::EXCLUDED_PREFIX_OPTION);
    const QString engineMetadataKey = getBlockOptionValue(sanitizeopt::ENGINE_METADATA_KEY_OPTION).toString();
    // When the variable or the key in it is missing, the chain ends in an empty string.
    const QString preferenceHash = variables.value(sanitizeopt::PREF_HASHES_VARIABLE)
                                       .toMap()
                                       .value(schemaconfig::DS_ADVANCED_SETTING_HASH)
                                       .toString();

    // Done before the template checks, so the ways out from here on leave the variable
    // initialised.
    enginetask::initTaskFailedVariable(m_context, failedOutput);

    // A template without the placeholder ends the block with a warning; it is not recorded as a
    // failure.
    if (!enabledTemplate.contains(sanitizeopt::TYPE_PLACEHOLDER)) {
        logRun(Log::WARNING, 1284, QStringLiteral("Enabled template error in SanitizeBlock"),
               QStringLiteral("enabledTemplate"), enabledTemplate);
        return true;
    }
    if (!convertToTemplate.contains(sanitizeopt::TYPE_PLACEHOLDER)) {
        logRun(Log::WARNING, 1285, QStringLiteral("Convert template error in SanitizeBlock"),
               QStringLiteral("convertToTemplate"), convertToTemplate);
        return true;
    }

    // The main type's flag and target are the starting point for the loop below. A variable that
    // does not exist reads as false or as an empty target.
    bool enabled = variables.value(sanitizeopt::forType(enabledTemplate, fileType)).toBool();
    QString convertTo = variables.value(sanitizeopt::forType(convertToTemplate, fileType)).toString();
    QList<QPair<QString, QString>> conversions;
    // While the main type is disabled, the first additional type that passes the tests takes its
    // place; later ones are added to it. Say "doc" is disabled without a target, and "rtf" to
    // "pdf" and "html" to "png" are enabled: "rtf" to "pdf" becomes the main pair and "html" to
    // "png" an additional one.
    for (const QString& type : fileTypes) {
        const QString typeConvertTo = variables.value(sanitizeopt::forType(convertToTemplate, type)).toString();
        if (!variables.value(sanitizeopt::forType(enabledTemplate, type)).toBool())
            continue;
        TESK_LOG(Log::DEBUG, 2794, workflowLogCategory(), QStringLiteral("Additional convert enabled for file"),
                 Log::createLogParameter(QStringLiteral("additionalType"), type),
                 Log::createLogParameter(QStringLiteral("additionalConvertTo"), typeConvertTo));
        // Compares with the current main target, which changes once another type has taken the
        // main place.
        if (typeConvertTo.isEmpty() || typeConvertTo == convertTo)
            continue;
        if (enabled) {
            conversions.append({type, typeConvertTo});
        } else {
            fileType = type;
            convertTo = typeConvertTo;
            enabled = true;
        }
    }
    // Has to come before the main pair is put in front, since after that the list is never empty.
    if (convertTo.isEmpty() && conversions.isEmpty()) {
        logRun(Log::DEBUG, 1296, QStringLiteral("No convert to type set for this type of file"),
               QStringLiteral("fileType"), fileType);
        return true;
    }
    // The main pair goes first and so opens the list sent to the engine.
    conversions.prepend({fileType, convertTo});
    // Still false when the main type is disabled and the loop put no other type in its place.
    if (!enabled) {
        logRun(Log::DEBUG, 1286, QStringLiteral("Sanitization for given type is disabled"), QStringLiteral("fileType"),
               fileType);
        return true;
    }

    // Asked for only now, so the ways out above work without any service. The helpers look up the
    // scan database again as an optional service and skip their writes without it; here its
    // absence ends the run.
    auto* const scanDb = requiredService<ScanDb>(blockName());
    auto* const statusManager = requiredService<CoreStatusManager>(blockName());
    auto* const kernel = requiredService<CoreEngineKernel>(blockName());
    if (!scanDb || !statusManager || !kernel)
        return false;

    const QList<CoreEngineStatus> engines = statusManager->getEngineStatus(DS_ENGINE);
    // Without this test first() below would read from an empty list. Having no engine is recorded
    // as a failure at once, without using up attempts.
    if (engines.isEmpty()) {
        TESK_LOG(Log::WARNING, 1287, workflowLogCategory(), QStringLiteral("Can't find engine to scan"),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("block"), sanitize::LOG_BLOCK));
        handleFailure(sanitize::Failed);
        return true;
    }
    // All attempts go to this engine; there is no change to another one between them.
    engineId = engines.first().id;
    // Set before the first attempt, so the target is known also when sanitization fails. With
    // "output" set to "result" and the target "pdf", the variable "result.converted_to" holds
    // "pdf".
    m_context.insert(output + sanitizeopt::CONVERTED_TO_SUFFIX, convertTo);

    // Only the length of the excluded prefix matters here, not its text. With the option prefix
    // "dlp.pdf." and the excluded prefix "dlp." it is 4; without an excluded prefix it is 8, the
    // length of the whole option prefix.
    const qsizetype cut = excludedPrefix.isValid() ? excludedPrefix.toString().size() : optionPrefix.size();
    const QString preferences = mapToJson(enginetask::collectPreferences(variables, optionPrefix, cut));
    const QString metadata =
        mapToJson(variables.value(ENGINES_METADATA_VARIABLE).toMap().value(engineMetadataKey).toMap());
    QStringList items;
    // Joins type and target with the digit 2, and the pairs with semicolons: "rtf" to "pdf" and
    // "html" to "png" become "rtf2pdf;html2png".
    for (const auto& [type, target] : std::as_const(conversions))
        items.append(type + QLatin1Char('2') + target);
    const QString fromToParameter = items.join(QLatin1Char(';'));

    // The loop has no condition of its own. It ends on interruption or cancellation, when the
    // attempts are used up, on a timeout, or when the answer's handler asks to stop.
    for (qint64 attemptNumber = 1;; ++attemptNumber) {
        // Tested before each attempt, so a run cancelled during one attempt does not start the
        // next.
        if (isInterrupted() || checkCancelled())
            break;
        // Numbers start at 1: with two attempts, passes 1 and 2 ask the engine and pass 3 ends
        // here.
        if (attemptNumber > attempts)
            return noResult();
        // A watermarked file takes the place of the original, so the sanitized output is made from
        // the watermarked copy.
        const QString sentFile = watermarkedFile.isValid() ? watermarkedFile.toString() : file;
        const enginetask::Attempt attempt = enginetask::runEngineAttempt(
            elapsedMs, timeouts.waitMs,
            [&](const std::shared_ptr<EngineResultContainer>& container) {
                QString error;
                return kernel->sanitizeFile(container, sentFile, engineId, timeouts.engineMs, skipHash, fileType,
                                            convertTo, fromToParameter, preferenceHash, preferences, ruleId, metadata,
                                            error);
            },
            [&](const QVariantMap& answer) {
                // The third argument is the number of attempts left: of three, the first answer is
                // handled with 2 and the last with 0.
                return handleResult(answer, output, attempts - attemptNumber, attemptNumber);
            },
            [this](const QString& engine, const QString& error) { handleFailedResult(engine, error); });
        // A request that was not booked still uses up an attempt, because continue goes through
        // the increment. Otherwise an engine that keeps refusing would hold the loop forever.
        if (!attempt.booked)
            continue;
        // A timeout ends the block even when attempts are left. The time of this attempt is added
        // first, so the stored details contain it.
        if (!attempt.answered) {
            elapsedMs += enginetask::sinceMs(attempt.startMs);
            handleFailure(sanitize::TimedOut);
            storeDetails(QString(), elapsedMs);
            break;
        }
        if (attempt.stop)
            break;
    }
    // An interrupted run also goes through noResult(), which records the failure and returns
    // false; the other ways out of the loop return true.
    return isInterrupted() ? noResult() : true;
}

// Serves two cases, attempts used up and an interrupted run, and its return value tells them
// apart: true for the first, false for the second.
bool SanitizeBlock::noResult()
{
    TESK_LOG(Log::WARNING, 4679, workflowLogCategory(), QStringLiteral("No result received"),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("block"), sanitize::LOG_BLOCK));
    handleFailure(sanitize::Failed);
    // Asks for the engines again, since the list may have changed since run() chose one.
    if (engineListed())
        storeDetails(QString(), elapsedMs);
    return !isInterrupted();
}

void SanitizeBlock::handleFailure(int code)
{
    // Only a timeout has an action of its own; other codes, cancellation included, are entered as
    // failed. The exact code still goes to the fail reason variable.
    const QString& action = code == sanitize::TimedOut ? ACTION_SANITIZE_TIMEOUT : ACTION_SANITIZE_FAILED;
    enginetask::markTaskFailed(m_context, getBlockOptionValue(sanitize::FAILED_OUTPUT_OPTION).toString(),
                               sanitizeopt::FAIL_REASON_VARIABLE, code);
    // Comes after the variables, which are therefore set also when there is no scan database.
    if (auto* const scanDb = optionalService<ScanDb>(m_context))
        scanDb->addAction(dataId, action, false);
}

// The engine and its error text are not used: each such result is recorded with the same failure
// code.
void SanitizeBlock::handleFailedResult(const QString&, const QString&)
{
    handleFailure(sanitize::Failed);
}

void SanitizeBlock::handleCancelled()
{
    TESK_LOG(Log::INFO, 4461, sanitizeLogCategory(), QStringLiteral("Abort sanitizing on cancelled file"),
             Log::createLogParameter(QStringLiteral("dataId"), dataId));
    handleFailure(sanitize::Cancelled);
    // Stores an empty JSON object, whereas a timeout or a missing result stores an empty string,
    // so the stored details keep the cases apart.
    storeDetails(QStringLiteral("{}"), elapsedMs);
}

// Without a scan database the details are dropped silently, since a failure path must not fail in
// turn.
void SanitizeBlock::storeDetails(const QString& json, qint64 timeMs)
{
    if (auto* const scanDb = optionalService<ScanDb>(m_context))
        scanDb->setDSProcessDetails(dataId, json, timeMs);
}

// A missing status manager counts as no engine, so noResult() then stores no details.
bool SanitizeBlock::engineListed() const
{
    auto* const statusManager = optionalService<CoreStatusManager>(m_context);
    return statusManager && !statusManager->getEngineStatus(DS_ENGINE).isEmpty();
}

} // namespace tesk::core
