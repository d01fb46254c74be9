/*
 * Turns the stored verdict and the outcomes of earlier steps into one decision, allowed or
 * blocked, with its reasons. The decision starts from the verdict; the later tests can change it
 * from allowed to blocked but not back. Reasons gather in a set and are sorted when they go to the
 * context. The order matters: the verdict must be settled in the scan database before it is read,
 * and the reasons must be in the context before the distributed values are built from it.
 */
#include "core/finalize/finalizescanresultblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/textutils.h"
#include "core/coreconstants.h"
#include "core/finalize/finalizesupport.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "workflow/workflowexception.h"

#include <QtCore/QVariantList>

#include <algorithm>
#include <utility>

namespace tesk::core {

namespace {

const QString BLOCK_WHEN_SANITIZE_FAILED_OPTION = QStringLiteral("block_when_sanitize_failed");
const QString ENCRYPT_FAILED_OPTION = QStringLiteral("encrypt_failed");
const QString OUTPUT_OPTION = QStringLiteral("output");
const QString SANITIZED_FAIL_REASON_OPTION = QStringLiteral("sanitized_fail_reason");
const QString PASSWORD_VALID_OPTION = QStringLiteral("password_valid");
const QString FAILED_BY_EXTRACTION_OPTION = QStringLiteral("failed_by_extraction");
const QString BLOCK_WHEN_PREVENT_DATA_LEAK_FAILED_OPTION = QStringLiteral("block_when_prevent_data_leak_failed");
const QString PREVENT_DATA_LEAK_FAIL_REASON_OPTION = QStringLiteral("prevent_data_leak_fail_reason");

const QString VERDICT_VARIABLE = QStringLiteral("_verdict");
const QString ARCHIVE_BLOCKED_REASON_VARIABLE = QStringLiteral("archive_blocked_reason");

// A reason code of a failed step that means it timed out.
constexpr int TIMED_OUT_REASON = 5;
// The processing record keeps this many trailing characters of a file name.
constexpr qsizetype LOGGED_FILE_NAME_LENGTH = 256;

const QString FINALIZE_SCAN_RESULT_BLOCK = QStringLiteral("FinalizeScanResultBlock");
const QString FILE_NOT_FOUND_TEXT = QStringLiteral("Cannot find file in FinalizeScanResultBlock");

// The reason verdict of a failed action; false for another text.
bool convertActionFailedToInternalVerdict(const QString& action, Verdict& verdict)
{
    // The table holds addresses of the shared action texts, so no text is copied. Comparison is
    // exact, including case. A new failure action needs a row here, or its reason is silently left
    // out of the set.
    static const std::pair<const QString*, Verdict> ACTIONS[] = {
        {&ACTION_SANITIZE_FAILED, Verdict::SanitizationFailed},
        {&ACTION_SANITIZE_TIMEOUT, Verdict::SanitizationTimedOut},
        {&ACTION_ENCRYPT_FAILED, Verdict::EncryptionFailed},
        {&ACTION_ENCRYPT_TIMEOUT, Verdict::EncryptionTimedOut},
        {&ACTION_PREVENT_DATA_LEAK_FAILED, Verdict::PreventDataLeakFailed},
        {&ACTION_PREVENT_DATA_LEAK_TIMEOUT, Verdict::PreventDataLeakTimedOut},
    };
    for (const auto& [text, reason] : ACTIONS) {
        if (*text == action) {
            verdict = reason;
            return true;
        }
    }
    // The caller's verdict is left untouched here, so it must look at the return value before
    // using it.
    return false;
}

// Adds the reason verdict of a failed action to the reasons.
void addActionReason(const QString& action, QSet<Verdict>& reasons)
{
    // InProgress is just a starting value: it is not inserted, since the insert depends on a match
    // that overwrites it.
    Verdict reason = Verdict::InProgress;
    if (convertActionFailedToInternalVerdict(action, reason))
        reasons.insert(reason);
}

// The reasons in ascending order, as numbers.
QVariantList reasonList(const QSet<Verdict>& reasons)
{
    QList<quint16> numbers;
    for (const Verdict reason : reasons)
        numbers.append(quint16(reason));
    // A QSet has no defined iteration order, so without the sort the same reasons could come out
    // in a different order from run to run.
    std::sort(numbers.begin(), numbers.end());
    QVariantList list;
    // Each number is widened to quint32, the same type in which run() stores the verdict variable.
    for (const quint16 number : numbers)
        list.append(quint32(number));
    return list;
}

// The archive a file was extracted from, else the batch it belongs to.
QString parentDataId(const workflow::WorkflowVariables& variables)
{
    for (const QString& name : {QStringLiteral("parent_archive_data_id"), QStringLiteral("batch_id")}) {
        // Presence decides, not content: an archive id that is set but empty still wins over the
        // batch id.
        if (variables.contains(name))
            return variables.value(name).toString();
    }
    return QString();
}

} // namespace

FinalizeScanResultBlock::FinalizeScanResultBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // Most options are optional references that differ in name and type alone; the two literal
    // ones, the allowed results and the output name, are declared in full.
    const auto optionalReference = [this](const QString& name, BlockOption::Types type) {
        addBlockOption(name, BlockOption::Optional, BlockOption::Reference, type);
    };
    optionalReference(USE_CUSTOM_ALLOWED_RESULTS_OPTION, BlockOption::Bool);
    addBlockOption(ALLOWED_RESULTS_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    optionalReference(BLOCK_WHEN_SANITIZE_FAILED_OPTION, BlockOption::Bool);
    optionalReference(FINALIZE_SANITIZE_FAILED, BlockOption::Bool);
    optionalReference(ENCRYPT_FAILED_OPTION, BlockOption::Bool);
    addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    optionalReference(ENCRYPTED_DOCUMENTS_OPTION, BlockOption::Bool);
    optionalReference(SANITIZED_FAIL_REASON_OPTION, BlockOption::Number);
    optionalReference(PASSWORD_VALID_OPTION, BlockOption::Bool);
    optionalReference(FAILED_BY_EXTRACTION_OPTION, BlockOption::Bool);
    optionalReference(BLOCK_WHEN_PREVENT_DATA_LEAK_FAILED_OPTION, BlockOption::Bool);
    optionalReference(FINALIZE_PREVENT_DATA_LEAK_FAILED, BlockOption::Bool);
    optionalReference(PREVENT_DATA_LEAK_FAIL_REASON_OPTION, BlockOption::Number);
    optionalReference(IS_DISTRIBUTE_EXTRACTED_REQUEST_OPTION, BlockOption::Bool);
}

FinalizeScanResultBlock::~FinalizeScanResultBlock() = default;

bool FinalizeScanResultBlock::run()
{
    // All options are read before the scan database is touched, so one that cannot be read stops
    // the run while the request is still unchanged. The two members set here are the ones that
    // isVerdictAllowed() needs below.
    m_useCustomAllowedResults = getBlockOptionValue(USE_CUSTOM_ALLOWED_RESULTS_OPTION).toBool();
    m_allowedResults = getBlockOptionValue(ALLOWED_RESULTS_OPTION).toString();
    const bool blockWhenSanitizeFailed = getBlockOptionValue(BLOCK_WHEN_SANITIZE_FAILED_OPTION).toBool();
    const bool sanitizeFailed = getBlockOptionValue(FINALIZE_SANITIZE_FAILED).toBool();
    const bool encryptFailed = getBlockOptionValue(ENCRYPT_FAILED_OPTION).toBool();
    const bool encryptedDocument = getBlockOptionValue(ENCRYPTED_DOCUMENTS_OPTION).toBool();
    const int sanitizeFailReason = getBlockOptionValue(SANITIZED_FAIL_REASON_OPTION).toInt();
    const bool blockWhenDataLeakFailed = getBlockOptionValue(BLOCK_WHEN_PREVENT_DATA_LEAK_FAILED_OPTION).toBool();
    const bool dataLeakFailed = getBlockOptionValue(FINALIZE_PREVENT_DATA_LEAK_FAILED).toBool();
    const int dataLeakFailReason = getBlockOptionValue(PREVENT_DATA_LEAK_FAIL_REASON_OPTION).toInt();
    const bool distributed = getBlockOptionValue(IS_DISTRIBUTE_EXTRACTED_REQUEST_OPTION).toBool();
    const bool passwordValid = getBlockOptionValue(PASSWORD_VALID_OPTION).toBool();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const bool failedByExtraction = getBlockOptionValue(FAILED_BY_EXTRACTION_OPTION).toBool();

    // This is a reference to the live variables, not a snapshot, so values inserted into the
    // context later in this method are visible through it.
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    m_requestId = variables.value(REQUEST_ID_VARIABLE).toULongLong();
    const QString dataId = variables.value(DATA_ID_VARIABLE).toString();
    auto* scanDb = requiredService<ScanDb>(FINALIZE_SCAN_RESULT_BLOCK);
    if (!scanDb)
        return false;

    // This must come before getVerdict(), so that the verdict read below already takes the missing
    // password into account. With a valid password the encrypted document goes on with the verdict
    // it has.
    if (encryptedDocument && !passwordValid)
        scanDb->finishScanRequest(dataId, Verdict::PasswordProtectedDocument, Verdict::InProgress);
    // An empty optional means that no such request is known, which differs from a request whose
    // verdict is still InProgress. There is nothing to decide on then, so the run ends with an
    // exception instead of a default verdict.
    const std::optional<Verdict> found = scanDb->getVerdict(dataId, m_requestId);
    if (!found) {
        TESK_LOG(Log::WARNING, 2651, workflowLogCategory(), FILE_NOT_FOUND_TEXT,
                 Log::createLogParameter(QStringLiteral("dataId"), dataId));
        throw workflow::WorkflowException(FILE_NOT_FOUND_TEXT);
    }
    const Verdict verdict = *found;
    m_context.insert(VERDICT_VARIABLE, quint32(verdict));

    const bool unsupportedBySanitization = variables.value(UNSUPPORTED_FILE_TYPE_DS_VARIABLE).toBool();
    // This is the decision by verdict alone; the failure checks further down may still turn an
    // allowed file into a blocked one.
    bool blocked = !isVerdictAllowed(verdict, m_useCustomAllowedResults, m_allowedResults, variables);

    QSet<Verdict> reasons;
    // Reasons already left in the context are taken over whether or not this file's own verdict
    // blocks it. The set drops duplicates, so a reason found again below is listed once.
    for (const QVariant& reason : variables.value(ARCHIVE_BLOCKED_REASON_VARIABLE).toList())
        reasons.insert(Verdict(quint16(reason.toInt())));
    if (blocked) {
        // A file type that sanitization does not support is no ground for blocking by itself; it
        // is added as a reason when the verdict has already blocked the file.
        if (unsupportedBySanitization)
            reasons.insert(Verdict::UnsupportedSanitizationFileType);
        reasons.insert(verdict);
        // A failed scan gets more specific reasons next to the general one. For example, a blocked
        // file with the verdict Failed and failed_by_extraction set ends up with Failed,
        // ScanFailed and ExtractionFailed.
        if (verdict == Verdict::Failed) {
            reasons.insert(Verdict::ScanFailed);
            if (failedByExtraction)
                reasons.insert(Verdict::ExtractionFailed);
        }
    }

    // A failed sanitization or encryption blocks the file even when its verdict is allowed,
    // provided the option asks for it. Without that option the failure leaves neither a reason nor
    // an action here.
    if (blockWhenSanitizeFailed && (sanitizeFailed || encryptFailed)) {
        blocked = true;
        // One reason code serves both steps, as encryption has no reason option of its own.
        const bool timedOut = sanitizeFailReason == TIMED_OUT_REASON;
        // Sanitization goes first when both steps failed, so a single action is recorded. For
        // example, sanitize_failed false, encrypt_failed true and a reason of 5 give
        // ACTION_ENCRYPT_TIMEOUT, which the next line turns into EncryptionTimedOut. With any
        // other reason code the result is ACTION_ENCRYPT_FAILED and EncryptionFailed.
        const QString& action = sanitizeFailed ? (timedOut ? ACTION_SANITIZE_TIMEOUT : ACTION_SANITIZE_FAILED)
                                               : (timedOut ? ACTION_ENCRYPT_TIMEOUT : ACTION_ENCRYPT_FAILED);
        addActionReason(action, reasons);
        scanDb->addAction(dataId, action, false);
    }
    // This check is independent of the one above, so a file that failed both steps carries a
    // reason for each. The data-loss step has its own reason code, with the same value for a
    // timeout.
    if (blockWhenDataLeakFailed && dataLeakFailed) {
        blocked = true;
        addActionReason(dataLeakFailReason == TIMED_OUT_REASON ? ACTION_PREVENT_DATA_LEAK_TIMEOUT
                                                               : ACTION_PREVENT_DATA_LEAK_FAILED,
                        reasons);
    }

    TESK_LOG(Log::DEBUG, 1882, workflowLogCategory(), QStringLiteral("Finalizing scan"),
             Log::createLogParameter(QStringLiteral("requestId"), QString::number(m_requestId)),
             Log::createLogParameter(QStringLiteral("verdict"), QString::number(quint16(verdict))),
             Log::createLogParameter(QStringLiteral("allowed"), blocked ? QStringLiteral("false") : QStringLiteral("true")),
             Log::createLogParameter(QStringLiteral("dataId"), dataId));
    // The final set goes both to the log record and to the database, so anything that adds a
    // reason or changes the decision belongs above this line.
    logResult(blocked, verdict, reasons);
    scanDb->setIsBlocked(dataId, blocked, reasons);

    // distributedExtractedValues() reads this variable, so it has to be set before the distributed
    // branch below. An empty set is stored as an empty list, which replaces reasons left by an
    // earlier run of the block.
    m_context.insert(FINALIZE_BLOCKED_REASON, reasonList(reasons));
    // The workflow chooses the variable name through the output option; the value is true for an
    // allowed file, the opposite of the local flag.
    m_context.insert(output, !blocked);

    if (distributed) {
        // The verdict is read back from the context, where it was stored above, while its priority
        // comes from the local value. The resulting list stays in the context for the block that
        // later hands it to the shared cache.
        m_context.insert(DISTRIBUTED_EXTRACTED_VALUES, distributedExtractedValues(m_context.m_variables,
                                                                    m_context.m_variables.value(VERDICT_VARIABLE).toInt(),
                                                                    verdictToPriority(verdict),
                                                                    m_context.m_variables.value(ALLOWED_VARIABLE).toBool()));
        scanDb->linkExtractedToArchiveFinalize(dataId);
    }
    return true;
}

// Both records take their data from the arguments and the context, so the method can be called
// without run() having set the members. The first record is written for each file, the second for
// blocked files alone.
void FinalizeScanResultBlock::logResult(bool blocked, const Verdict& verdict, const QSet<Verdict>& blockedReasons)
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    // Only a missing variable gives "Unknown"; a user name that is present but empty is logged as
    // empty.
    const QVariant userName = variables.value(QStringLiteral("user.name"));
    const QString user = userName.isValid() ? userName.toString() : QStringLiteral("Unknown");
    const QString fileName = decodedFileName(variables);
    // The end of the name is kept because it holds the extension: a name of 300 characters loses
    // its first 44. Cutting comes before escaping, so an escape sequence is not split, but the
    // escaped text can be longer than 256 characters.
    const QString loggedFileName = escapeControlCharacters(fileName.right(LOGGED_FILE_NAME_LENGTH));
    const QString reasonsText = verdictsSetToString(blockedReasons, false);

    // A missing variable gives an empty text here and "0" from the number helper, so the record
    // keeps the same parameters whatever the run has set.
    const auto text = [&variables](const QString& name) { return variables.value(name).toString(); };
    const auto number = [&variables](const QString& name) {
        return QString::number(variables.value(name).toInt());
    };
    // The parameters are built only when the record is admitted.
    TESK_LOG(Log::INFO, 82, workflowLogCategory(), QStringLiteral("Processing finished"),
             Log::createLogParameter(QStringLiteral("user"), user),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
             Log::createLogParameter(QStringLiteral("parentDataId"), parentDataId(variables)),
             Log::createLogParameter(QStringLiteral("dataId"), text(DATA_ID_VARIABLE)),
             Log::createLogParameter(QStringLiteral("fileName"), loggedFileName),
             Log::createLogParameter(QStringLiteral("fileSize"), text(FILE_SIZE_VARIABLE)),
             Log::createLogParameter(QStringLiteral("fileTypeDesc"), text(FILE_TYPE_DESCRIPTION_VARIABLE)),
             Log::createLogParameter(QStringLiteral("sha256sum"), text(SHA256_VARIABLE)),
             Log::createLogParameter(QStringLiteral("blocked"), blocked ? QStringLiteral("true") : QStringLiteral("false")),
             Log::createLogParameter(QStringLiteral("blocked_reason"), blocked ? reasonsText : QString()),
             Log::createLogParameter(QStringLiteral("overallResult"), verdictToString(verdict, false)),
             Log::createLogParameter(QStringLiteral("threatFoundCount"), number(THREAT_FOUND_COUNT_VARIABLE)),
             Log::createLogParameter(QStringLiteral("embeddedObjectsWithThreat"), number(PREVIOUS_THREAT_ITEMS_VARIABLE)),
             Log::createLogParameter(QStringLiteral("totalResultCount"), number(RESULT_COUNT_VARIABLE)),
             Log::createLogParameter(QStringLiteral("threatDetectedBy"), text(ENGINES_FOUND_THREAT_VARIABLE)),
             Log::createLogParameter(QStringLiteral("threatName"), text(THREAT_NAME_VARIABLE)),
             Log::createLogParameter(QStringLiteral("yaraRuleMatched"), text(YARA_MATCHED_RULE_VARIABLE)),
             Log::createLogParameter(QStringLiteral("ruleName"), text(RULE_NAME_VARIABLE)),
             Log::createLogParameter(QStringLiteral("source"), text(QStringLiteral("source"))),
             Log::createLogParameter(QStringLiteral("engines-metadata"),
                                     mapToJson(variables.value(ENGINES_METADATA_VARIABLE).toMap())),
             Log::createLogParameter(QStringLiteral("totalProcessingTime"),
                                     QString::number(elapsedSince(
                                         variables.value(SCAN_START_TIMESTAMP_VARIABLE).toULongLong()))));

    if (!blocked)
        return;
    // The path is built from the full name, not from the shortened one used in the parameters.
    QString filePath = fileName;
    const QVariant rootFileName = variables.value(QStringLiteral("root_file_name"));
    // A file from inside a container is shown below its root: root "a.zip" and name "doc/b.txt"
    // give "a.zip/doc/b.txt". Without a text in the root variable the path is the bare name.
    if (rootFileName.typeId() == QMetaType::QString)
        filePath = rootFileName.toString() + QLatin1Char('/') + fileName;
    // With a root name the path holds at least the slash, so this ends the method when both the
    // root and the file name are missing.
    if (filePath.isEmpty())
        return;
    TESK_LOG(Log::INFO, 3695, workflowLogCategory(), QStringLiteral("File has been blocked"),
             Log::createLogParameter(QStringLiteral("fileName"), loggedFileName),
             Log::createLogParameter(QStringLiteral("reason"), reasonsText),
             Log::createLogParameter(QStringLiteral("filePath"), escapeControlCharacters(filePath)));
}

} // namespace tesk::core
