/*
 * Closes an archive after its extraction: turns the extraction result code into a status text, a
 * verdict and stored details. The run offers the code to one handler after another until one
 * claims it; that handler writes the status, weighs in the worst extraction problem known for the
 * archive and passes a verdict on to be merged with that of the members. The members' verdict
 * comes from the context or, with distributed extraction, from the shared cache, and the merged
 * one closes the scan request. The data id and the distributed flag are read from the options at
 * the start, and all later steps rely on them.
 */
#include "core/archive/finalizeextractblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/batch/batchvariables.h"
#include "core/logcategory.h"
#include "core/policy/policyoptions.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/redismanager.h"
#include "core/status/corestatusmanager.h"

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

namespace tesk::core {

namespace {

const QString FINALIZE_DATA_ID_OPTION = QStringLiteral("data_id");
const QString FIN_INVALID_STRUCTURE_OPTION = QStringLiteral("is_invalid_fileStructure");
const QString FIN_EXTRACTED_PARTIALLY_OPTION = QStringLiteral("is_extracted_partially");
const QString FIN_UNSUPPORTED_ARCHIVE_OPTION = QStringLiteral("is_unsupported_archive");
const QString FIN_OTHER_ERRORS_OPTION = QStringLiteral("is_other_errors");
const QString FIN_EXTRACT_TASK_FAILED_OPTION = QStringLiteral("is_extract_task_failed");
const QString FINALIZE_ROOT_DATA_ID_OPTION = QStringLiteral("root_data_id");
const QString FINALIZE_ROOT_ARCHIVE_OPTION = QStringLiteral("root_archive");
const QString FINALIZE_EXTRACT_RESULT_OPTION = QStringLiteral("extract_result");
const QString FINALIZE_OUTPUT_OPTION = QStringLiteral("output");
const QString FINALIZE_EXTRACTION_TIME_OPTION = QStringLiteral("extraction_time");
const QString FINALIZE_WAIT_TIME_OPTION = QStringLiteral("wait_child_files_time");
const QString FIN_FAILED_BY_EXTRACTION_OPTION = QStringLiteral("failed_by_extraction");

const QString FINALIZE_DECRYPTED_STATUS = QStringLiteral("decrypted_status");
const QString DETAILS_DESCRIPTION_KEY = QStringLiteral("description");
const QString FINALIZE_PASSWORD_VALID = QStringLiteral("password_valid");
const QString FINALIZE_FILE_TYPE_MISMATCH = QStringLiteral("is_file_type_mismatch");

constexpr quint32 FIN_ARCHIVE_ENGINE_TYPE = 0;
// How long the members' verdict is asked for where the wait left no
// deadline, and the pause between two questions.
constexpr qint64 FINALIZE_CACHE_RETRY_MS = 10000;
// With the full 10000 ms this allows about 50 questions, fewer when the answers themselves take
// time.
constexpr qint64 FINALIZE_CACHE_STEP_MS = 200;

// The verdict of each limit result and the archive's status with it.
struct FIN_LimitOutcome
{
    Verdict verdict;
    QString status;
};
// EXTRACT_FAILED is not a limit but goes the same way, since it too brings a verdict of its own
// that must be weighed against the extraction problem.
const QMap<int, FIN_LimitOutcome> FIN_LIMIT_OUTCOMES = {
    {EXTRACT_TIMEOUT, {Verdict::ExceededArchiveTimeout, RESULT_TIMEOUT_REACHED}},
    {EXTRACT_EXCEED_MAX_DEPTH, {Verdict::ExceededArchiveDepth, RESULT_MAX_DEPTH_REACHED}},
    {EXTRACT_EXCEED_MAX_NUMBER, {Verdict::ExceededArchiveFileNumber, RESULT_MAX_NUM_REACHED}},
    {EXTRACT_EXCEED_MAX_SIZE, {Verdict::ExceededArchiveSize, RESULT_MAX_SIZE_REACHED}},
    {EXTRACT_FAILED, {Verdict::Failed, RESULT_FAILED}},
};

// Serves as texts and as a filter: _handleExtractedFileDetails() reacts to these codes and to
// EXTRACT_ERROR, which it names separately because that one has no text here.
const QMap<int, QString> FIN_DETAILS_DESCRIPTIONS = {
    {EXTRACT_PARTIALLY_EXTRACTED, QStringLiteral("Partially Extracted Archive")},
    {CORRUPTED_ARCHIVE, QStringLiteral("Corrupted Archive")},
    {UNSUPPORTED_ARCHIVE, QStringLiteral("Unsupported Archive")},
};

Verdict finalizeVerdictOf(const QVariant& value)
{
    return static_cast<Verdict>(static_cast<quint16>(value.toInt()));
}

} // namespace

FinalizeExtractBlock::FinalizeExtractBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(FINALIZE_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(USE_CUSTOM_ALLOWED_RESULTS_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
    addBlockOption(ALLOWED_RESULTS_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    // Any value is taken for the archive-handling flags: only the boolean
    // true counts.
    for (const QString& name : {FIN_INVALID_STRUCTURE_OPTION, FIN_EXTRACTED_PARTIALLY_OPTION, FIN_UNSUPPORTED_ARCHIVE_OPTION,
                                FIN_OTHER_ERRORS_OPTION, FIN_EXTRACT_TASK_FAILED_OPTION})
        addBlockOption(name, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
    addBlockOption(FINALIZE_ROOT_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(FINALIZE_ROOT_ARCHIVE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Any);
    addBlockOption(FINALIZE_EXTRACT_RESULT_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::String | BlockOption::Number);
    addBlockOption(IS_ENCRYPTED_DOCUMENTS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Any);
    // This option and "failed_by_extraction" are literals because they hold the names of variables
    // this block writes, not values it reads.
    addBlockOption(FINALIZE_OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(FINALIZE_EXTRACTION_TIME_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::Number);
    addBlockOption(FINALIZE_WAIT_TIME_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(FIN_FAILED_BY_EXTRACTION_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(USE_DISTRIBUTED_EXTRACTION_OPTION, BlockOption::Optional,
                   BlockOption::Literal | BlockOption::Reference, BlockOption::Any);
}

FinalizeExtractBlock::~FinalizeExtractBlock() = default;

bool FinalizeExtractBlock::run()
{
    const int result = getBlockOptionValue(FINALIZE_EXTRACT_RESULT_OPTION).toInt();
    m_dataId = getBlockOptionValue(FINALIZE_DATA_ID_OPTION).toString();
    const qint64 extractionTime = getBlockOptionValue(FINALIZE_EXTRACTION_TIME_OPTION).toLongLong();
    const qint64 waitTime = getBlockOptionValue(FINALIZE_WAIT_TIME_OPTION).toLongLong();
    useDistributedExtraction = isBooleanTrue(getBlockOptionValue(USE_DISTRIBUTED_EXTRACTION_OPTION));

    bool blockResult = true;
    // The handlers claim separate sets of codes, and the first that returns true ends the chain.
    // Only a claiming handler may change blockResult, so a symlink or an unclaimed code leaves the
    // block successful.
    if (!_handleUnsupportedCorruptedPartiallyErrorArchiveVerdict(result, blockResult, extractionTime, waitTime)
        && !_handleExceedDepthTimeoutNumberSizeError(result, blockResult, extractionTime, waitTime)
        && !_handlePasswordError(result, blockResult, extractionTime, waitTime)
        && !_handleNoMoreFileNotArchive(result, blockResult, extractionTime, waitTime))
        _handleSymlink(result);
    // The two times are stored together with the details, so they would be lost when no handler
    // had any details to store.
    if (!archiveDetailsSet)
        _setArchiveDetails(QString(), extractionTime, waitTime);
    // Comes last because it removes variables from the context that the handlers work on.
    _cleanupRootArchive();
    return blockResult;
}

bool FinalizeExtractBlock::_handleUnsupportedCorruptedPartiallyErrorArchiveVerdict(int result, bool& blockResult,
                                                                                   qint64 extractionTime,
                                                                                   qint64 waitTime)
{
    // A corrupted or unsupported file is reported as no archive, while a partial extraction or
    // another error still counts as done; what went wrong is carried by the details and the
    // verdict instead.
    switch (result) {
    case CORRUPTED_ARCHIVE:
    case UNSUPPORTED_ARCHIVE:
        setStatus(RESULT_NOT_ARCHIVE);
        break;
    case EXTRACT_PARTIALLY_EXTRACTED:
    case EXTRACT_ERROR:
        setStatus(RESULT_DONE);
        break;
    default:
        return false;
    }
    // The extraction's own error text goes in first; a fixed description for the problem may be
    // stored after it by _handleExtractedFileDetails().
    setErrorInfoDetails(extractionTime, waitTime);
    // The archive keeps its descendants' problem when that ranks better; on
    // a hub the cache's script keeps it, children fold there.
    if (useDistributedExtraction) {
        // Has to come before _handleExtractedFileDetails(), which reads the merged value back from
        // the cache.
        if (auto* cache = requiredService<RedisManager>(blockName()))
            cache->updateExtractedFileDetails(m_dataId, result, archiveDetailsPriority(result));
    } else {
        const int previous = m_context.m_variables.value(EXTRACTED_FILE_DETAILS).toInt();
        // The lower priority number wins and a tie goes to this archive's own result. If the
        // earlier problem has priority 2 and the result 5, the earlier one stays; with 5 and 5 the
        // result is written.
        const int kept = archiveDetailsPriority(result) > archiveDetailsPriority(previous) ? previous : result;
        m_context.insert(EXTRACTED_FILE_DETAILS, kept);
    }

    // In progress and allowed mean that there is no objection so far; both stay that way unless
    // the options turn the problem into a failure.
    Verdict verdict = Verdict::InProgress;
    bool allowed = true;
    blockResult = _handleExtractedFileDetails(verdict, allowed, extractionTime, waitTime);
    // Needed even when the verdict is still in progress, because this call also merges the
    // members' verdict and finishes the scan request.
    updateVerdict(verdict, allowed);
    return true;
}

bool FinalizeExtractBlock::_handleExceedDepthTimeoutNumberSizeError(int result, bool& blockResult,
                                                                    qint64 extractionTime, qint64 waitTime)
{
    const auto outcome = FIN_LIMIT_OUTCOMES.constFind(result);
    if (outcome == FIN_LIMIT_OUTCOMES.cend())
        return false;
    setStatus(outcome->status);
    // The verdict is booked on the root archive's request here; the archive's own request follows
    // through updateVerdict() with the merged verdict.
    if (auto* scanDb = requiredService<ScanDb>(blockName()))
        scanDb->finishScanRequest(getBlockOptionValue(FINALIZE_ROOT_DATA_ID_OPTION).toString(), outcome->verdict,
                                  Verdict::InProgress);
    setErrorInfoDetails(extractionTime, waitTime);
    // The policy may allow a limit verdict, so the flag is looked up and not assumed to be false.
    const bool limitAllowed = _isVerdictAllowed(outcome->verdict);

    Verdict detailsVerdict = Verdict::InProgress;
    bool detailsAllowed = true;
    blockResult = _handleExtractedFileDetails(detailsVerdict, detailsAllowed, extractionTime, waitTime);
    bool allowed = true;
    // If the limit is blocked and there is no extraction problem, the limit's verdict stands,
    // blocked. If the policy allows the limit but the problem became a blocked Failed, Failed
    // wins.
    const Verdict verdict =
        _compareAndReturnScanVerdict(outcome->verdict, limitAllowed, detailsVerdict, detailsAllowed, allowed);
    updateVerdict(verdict, allowed);
    return true;
}

bool FinalizeExtractBlock::_handlePasswordError(int result, bool& blockResult, qint64 extractionTime,
                                                qint64 waitTime)
{
    if (result != EXTRACT_PASSWORD)
        return false;
    setStatus(RESULT_PASSWORD_MISSING);
    // Starts from the error information of the extraction, so the decryption status is added to it
    // and does not replace it.
    QVariantMap details = jsonToMap(m_context.m_variables.value(EXTRACTED_ERROR_INFO).toString());
    details.insert(FINALIZE_DECRYPTED_STATUS, QStringLiteral("Failed"));
    _setArchiveDetails(mapToJson(details), extractionTime, waitTime);
    const bool encryptedAllowed = _isVerdictAllowed(Verdict::EncryptedArchive);

    Verdict detailsVerdict = Verdict::InProgress;
    bool detailsAllowed = true;
    blockResult = _handleExtractedFileDetails(detailsVerdict, detailsAllowed, extractionTime, waitTime);
    bool allowed = true;
    // The encrypted verdict and the extraction problem are weighed before the members come in, so
    // updateVerdict() receives a single verdict for the archive itself.
    const Verdict verdict = _compareAndReturnScanVerdict(Verdict::EncryptedArchive, encryptedAllowed, detailsVerdict,
                                                         detailsAllowed, allowed);
    updateVerdict(verdict, allowed);
    return true;
}

bool FinalizeExtractBlock::_handleNoMoreFileNotArchive(int result, bool& blockResult, qint64 extractionTime,
                                                       qint64 waitTime)
{
    if (result != NOT_ARCHIVE && result != EXTRACT_NO_MORE_FILE)
        return false;
    // Reaching the end of the files is the normal success; the other code this method claims means
    // that the file could not be opened as an archive.
    const bool done = result == EXTRACT_NO_MORE_FILE;
    setStatus(done ? RESULT_DONE : RESULT_NOT_ARCHIVE);
    QVariantMap details = jsonToMap(m_context.m_variables.value(EXTRACTED_ERROR_INFO).toString());
    // For an encrypted document the result also tells whether decryption worked: running through
    // all files marks the password valid and reports "Succeed", while a file that is no archive
    // reports "Failed".
    if (getBlockOptionValue(IS_ENCRYPTED_DOCUMENTS_OPTION).toBool()) {
        if (done)
            m_context.insert(FINALIZE_PASSWORD_VALID, true);
        details.insert(FINALIZE_DECRYPTED_STATUS, done ? QStringLiteral("Succeed") : QStringLiteral("Failed"));
    }
    // With nothing to tell, no details are stored here and archiveDetailsSet is left as it is, so
    // run() can still store the times with an empty text.
    if (!details.isEmpty())
        _setArchiveDetails(mapToJson(details), extractionTime, waitTime);

    Verdict verdict = Verdict::InProgress;
    bool allowed = true;
    blockResult = _handleExtractedFileDetails(verdict, allowed, extractionTime, waitTime);
    updateVerdict(verdict, allowed);
    return true;
}

// Last in the chain and without an answer: it writes only the status for the two symlink codes and
// ignores any other code that got this far.
void FinalizeExtractBlock::_handleSymlink(int result)
{
    if (result == EXTRACT_FAST_SYMLINK || result == EXTRACT_PERSISTENT_SYMLINK)
        setStatus(RESULT_DONE);
}

bool FinalizeExtractBlock::_handleExtractedFileDetails(Verdict& verdict, bool& allowed, qint64 extractionTime,
                                                       qint64 waitTime)
{
    // The archive's own problem or a descendant's, whichever ranked better when it was written.
    // With distributed extraction a successful cache read replaces the context's value.
    int details = m_context.m_variables.value(EXTRACTED_FILE_DETAILS).toInt();
    if (useDistributedExtraction) {
        // Unreadable, the verdict fails the archive anyway.
        const std::optional<QStringList> cached =
            _readArchiveHash(requiredService<RedisManager>(blockName()), {EXTRACTED_FILE_DETAILS});
        if (cached)
            details = cached->first().toInt();
    }
    // Without a known problem the caller's verdict and allowed flag stay untouched, so the neutral
    // values it set beforehand remain in force.
    if (details != EXTRACT_ERROR && !FIN_DETAILS_DESCRIPTIONS.contains(details))
        return true;
    // EXTRACT_ERROR is skipped here, so details stored earlier for it are not followed by a
    // description.
    if (FIN_DETAILS_DESCRIPTIONS.contains(details))
        _setArchiveDetails(mapToJson({{DETAILS_DESCRIPTION_KEY, FIN_DETAILS_DESCRIPTIONS.value(details)}}), extractionTime, waitTime);
    verdict = _overrideScanVerdictBasedOnExtractVerdict(details, allowed);
    // The block fails only when the problem was turned into a Failed verdict; a problem that the
    // options tolerate is described but lets the run go on.
    return verdict != Verdict::Failed;
}

Verdict FinalizeExtractBlock::_overrideScanVerdictBasedOnExtractVerdict(int details, bool& allowed)
{
    // The general switch and the option for the particular problem must both be the boolean true.
    // A corrupted archive with "is_extract_task_failed" on and "is_invalid_fileStructure" off does
    // not fail.
    const bool failedSwitch = isBooleanTrue(getBlockOptionValue(FIN_EXTRACT_TASK_FAILED_OPTION));
    const auto failsOn = [&](const QString& option) {
        return failedSwitch && isBooleanTrue(getBlockOptionValue(option));
    };
    allowed = true;
    const bool fails = (details == UNSUPPORTED_ARCHIVE && failsOn(FIN_UNSUPPORTED_ARCHIVE_OPTION))
                    || (details == EXTRACT_ERROR && failsOn(FIN_OTHER_ERRORS_OPTION))
                    || (details == CORRUPTED_ARCHIVE && failsOn(FIN_INVALID_STRUCTURE_OPTION))
                    || (details == EXTRACT_PARTIALLY_EXTRACTED && failsOn(FIN_EXTRACTED_PARTIALLY_OPTION));
    if (!fails)
        return Verdict::InProgress;
    // The policy may list Failed among the allowed results, so a failed extraction does not have
    // to block the archive.
    allowed = _isVerdictAllowed(Verdict::Failed);
    // The option gives the name of the variable. It is set to true here and not written at all
    // when the extraction does not fail the archive.
    m_context.insert(getBlockOptionValue(FIN_FAILED_BY_EXTRACTION_OPTION).toString(), true);
    return Verdict::Failed;
}

Verdict FinalizeExtractBlock::_compareAndReturnScanVerdict(Verdict first, bool firstAllowed, Verdict second,
                                                           bool secondAllowed, bool& allowed)
{
    // When just one side is blocked, its verdict wins whatever the priorities say: an allowed
    // verdict with priority 1 loses to a blocked one with priority 9.
    if (firstAllowed != secondAllowed) {
        allowed = false;
        return firstAllowed ? second : first;
    }
    // Both sides agree on the flag, so the lower priority number decides; on a tie the second
    // verdict is returned.
    allowed = firstAllowed;
    return verdictToPriority(first) < verdictToPriority(second) ? first : second;
}

void FinalizeExtractBlock::_updateOverallVerdict(Verdict verdict, bool allowed)
{
    bool overallAllowed = m_context.m_variables.value(ARCHIVE_OVERALL_ALLOWED, true).toBool();
    // overallAllowed goes in as a value and comes out through the last reference. The value is
    // copied before the call starts, so the result written there cannot disturb the comparison.
    const Verdict overall = _compareAndReturnScanVerdict(
        verdict, allowed, finalizeVerdictOf(m_context.m_variables.value(ARCHIVE_OVERALL_VERDICT)), overallAllowed,
        overallAllowed);
    m_context.insert(ARCHIVE_OVERALL_ALLOWED, overallAllowed);
    m_context.insert(ARCHIVE_OVERALL_VERDICT, int(overall));
}

void FinalizeExtractBlock::_storeArchiveFinalVerdict()
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const int verdict = variables.value(ARCHIVE_OVERALL_VERDICT).toInt();
    // Written before the database is looked for, so the context has the result even when there is
    // no database to store it in.
    m_context.insert(SCAN_RESULT_VARIABLE, verdict);
    auto* scanDb = requiredService<ScanDb>(blockName());
    if (!scanDb)
        return;
    scanDb->finishScanRequest(m_dataId, finalizeVerdictOf(verdict), Verdict::InProgress);
    if (variables.contains(FINALIZE_FILE_TYPE_MISMATCH)) {
        // The mismatch is raised on the archive's parent archive or batch.
        QString target;
        // The parent archive goes before the batch: an archive inside another one raises the
        // mismatch on that parent, even when a batch id is present too.
        if (variables.contains(PARENT_ARCHIVE_DATA_ID))
            target = variables.value(PARENT_ARCHIVE_DATA_ID).toString();
        else if (variables.contains(BATCH_ID_VARIABLE))
            target = variables.value(BATCH_ID_VARIABLE).toString();
        scanDb->updateScanRequestIsFileTypeMismatch(target);
    }
    // If no child was recorded as the worst one, the request id reads 0 and the data id falls back
    // to the text "0".
    scanDb->setWorstChildrenId(m_dataId, variables.value(WORST_REQUEST_ID_STRING).toULongLong(),
                               variables.value(WORST_DATA_ID_STRING, QStringLiteral("0")).toString());
}

void FinalizeExtractBlock::_setArchiveDetails(const QString& details, qint64 extractionTime, qint64 waitTime)
{
    // Without an archive engine online no extraction took place: a zero
    // time is not recorded.
    if (extractionTime == 0) {
        const auto* statusManager = requiredService<CoreStatusManager>(blockName());
        if (!statusManager || statusManager->getEngineStatus(FIN_ARCHIVE_ENGINE_TYPE).isEmpty())
            extractionTime = -1;
    }
    if (auto* scanDb = requiredService<ScanDb>(blockName()))
        scanDb->setArchiveDetails(m_dataId, details, extractionTime, waitTime);
    // Set even without a scan database, as it records that a handler supplied details; run() then
    // leaves out its own call with an empty text.
    archiveDetailsSet = true;
}

void FinalizeExtractBlock::_cleanupRootArchive()
{
    // Nested archives stop here, because the variables below belong to the whole tree and are
    // removed only by its root.
    if (!getBlockOptionValue(FINALIZE_ROOT_ARCHIVE_OPTION).toBool())
        return;
    TESK_LOG(Log::DEBUG, 4727, workflowLogCategory(), QStringLiteral("Root archive cleanup"),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("block"), blockName()));
    // Shared with every child context: the counters go with the last of
    // them.
    m_context.m_variables.remove(ALL_LEVELS_ARCHIVE_NUMBER);
    m_context.m_variables.remove(ALL_LEVELS_ARCHIVE_SIZE);
    m_context.m_variables.remove(ROOT_DATA_ID);
}

bool FinalizeExtractBlock::_isVerdictAllowed(Verdict verdict)
{
    return isVerdictAllowed(verdict, getBlockOptionValue(USE_CUSTOM_ALLOWED_RESULTS_OPTION).toBool(),
                            getBlockOptionValue(ALLOWED_RESULTS_OPTION).toString(), m_context.m_variables);
}

void FinalizeExtractBlock::setStatus(const QString& status)
{
    m_context.insert(getBlockOptionValue(FINALIZE_OUTPUT_OPTION).toString(), status);
}

std::optional<QStringList> FinalizeExtractBlock::_readArchiveHash(RedisManager* cache, const QStringList& fields)
{
    // Until the deadline the members' wait left, one question at least;
    // without one (the wait did not run) a short time of its own.
    const QVariant until = m_context.m_variables.value(ARCHIVE_MEMBERS_DEADLINE);
    // The deadline is a point in time, so what is left can be negative when the wait used it up;
    // the lower bound of 0 below then gives a timer that has already expired.
    const qint64 leftMs = until.isValid() ? until.toLongLong() - QDateTime::currentMSecsSinceEpoch()
                                          : FINALIZE_CACHE_RETRY_MS;
    const QDeadlineTimer deadline(qMax<qint64>(leftMs, 0));
    int attempts = 0;
    // Without a cache the loop is skipped and the record counts as unreadable at once, with 0
    // attempts in the log.
    while (cache && !m_hashUnreadable) {
        ++attempts;
        const QStringList stored = cache->getCachingValues(m_dataId, QStringList(fields));
        // An answer with another number of values than fields asked for is a failed read. A field
        // that is present but empty still counts as read, and the callers deal with it.
        if (stored.size() == fields.size())
            return stored;
        // Checked after the question and not before it, which guarantees one attempt even when the
        // deadline has passed or a stop was requested.
        if (deadline.hasExpired() || isInterrupted())
            break;
        // The pause never reaches past the deadline. With 450 ms left and instant answers the
        // questions come at 0, 200, 400 and 450 ms; the minimum of 1 ms keeps the loop from
        // spinning.
        QThread::msleep(quint64(qMin<qint64>(FINALIZE_CACHE_STEP_MS, qMax<qint64>(deadline.remainingTime(), 1))));
    }
    // Once unreadable the archive fails: no second wait for the same cache.
    if (!m_hashUnreadable) {
        TESK_LOG(Log::ERROR, 4686, workflowLogCategory(),
                 QStringLiteral("Could not read the state of an archive's members from the shared cache"),
                 Log::createLogParameter(QStringLiteral("data_id"), m_dataId),
                 Log::createLogParameter(QStringLiteral("attempts"), attempts));
    }
    // Stays set for the rest of the block's life. If reading the extraction problem already
    // failed, the later read of the members' verdict gives up immediately and the archive ends as
    // failed.
    m_hashUnreadable = true;
    return std::nullopt;
}

std::optional<FinalizeExtractBlock::MembersVerdict> FinalizeExtractBlock::_readMembersVerdict(RedisManager* cache)
{
    // The values come back in the order of these names, and the positions 0, 1 and 2 below depend
    // on it.
    const std::optional<QStringList> stored =
        _readArchiveHash(cache, {ARCHIVE_OVERALL_VERDICT, ARCHIVE_OVERALL_ALLOWED, WORST_REQUEST_ID_STRING});
    if (!stored)
        return std::nullopt;
    // The initialization wrote both: empty, the record was lost and asking
    // again cannot bring it back.
    if (stored->at(0).isEmpty() || stored->at(1).isEmpty()) {
        TESK_LOG(Log::ERROR, 4689, workflowLogCategory(),
                 QStringLiteral("The shared cache holds no record of an archive's members"),
                 Log::createLogParameter(QStringLiteral("data_id"), m_dataId));
        return std::nullopt;
    }
    // The allowed flag is stored as a number, where 0 means blocked. The worst request id may be
    // empty when no child was recorded, and then reads 0.
    return MembersVerdict{finalizeVerdictOf(stored->at(0).toInt()), stored->at(1).toInt() != 0,
                          stored->at(2).toULongLong()};
}

void FinalizeExtractBlock::_updateOverallVerdictDistributed(Verdict verdict, bool allowed)
{
    auto* cache = requiredService<RedisManager>(blockName());
    const std::optional<MembersVerdict> members = _readMembersVerdict(cache);
    // These starting values are the outcome for an unreadable record: failed, blocked and without
    // a worst child.
    Verdict overall = Verdict::Failed;
    bool overallAllowed = false;
    quint64 worst = 0;
    // Members whose verdicts nobody can read may hold a threat: the
    // archive fails blocked, never allowed on its own result alone.
    if (members) {
        // A members' verdict exists only if the cache answered, so the cache pointer cannot be
        // null inside this branch.
        overall = _compareAndReturnScanVerdict(verdict, allowed, members->verdict, members->allowed, overallAllowed);
        worst = members->worstRequestId;
        // Written back only when read: a record the cache lost is not made
        // again without its expiry.
        cache->insertCachingValues(m_dataId, {{ARCHIVE_OVERALL_VERDICT, int(overall)},
                                              {ARCHIVE_OVERALL_VERDICT_PRIORITY, verdictToPriority(overall)},
                                              {ARCHIVE_OVERALL_ALLOWED, overallAllowed ? 1 : 0}});
    }
    // In this mode the context receives only the scan result; the overall verdict and its allowed
    // flag are kept in the cache record.
    m_context.insert(SCAN_RESULT_VARIABLE, int(overall));
    if (auto* scanDb = requiredService<ScanDb>(blockName())) {
        scanDb->finishScanRequest(m_dataId, overall, Verdict::InProgress);
        // The record read above names the worst child by its request id alone, so no data id is
        // passed with it.
        scanDb->setWorstChildrenId(m_dataId, worst, QString());
    }
}

void FinalizeExtractBlock::updateVerdict(Verdict verdict, bool allowed)
{
    // The two ways exclude each other: with distributed extraction the members' results are in the
    // cache, and the overall verdict in this context is neither read nor written.
    if (useDistributedExtraction) {
        _updateOverallVerdictDistributed(verdict, allowed);
        return;
    }
    // The merge has to come first, because the storing step takes the overall verdict from the
    // context variable written here.
    _updateOverallVerdict(verdict, allowed);
    _storeArchiveFinalVerdict();
}

void FinalizeExtractBlock::setErrorInfoDetails(qint64 extractionTime, qint64 waitTime)
{
    const QString errorInfo = m_context.m_variables.value(EXTRACTED_ERROR_INFO).toString();
    // An empty text is not stored, which leaves it to a later step, or at the latest to run(), to
    // store the times.
    if (!errorInfo.isEmpty())
        _setArchiveDetails(errorInfo, extractionTime, waitTime);
}

} // namespace tesk::core
