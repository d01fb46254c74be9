/*
 * Puts one open request to an archive engine and turns its outcome into workflow variables. run()
 * writes a failure first, then _sendOpenTask() books the task and waits; the engine's answer or
 * error reaches one of two handlers inside that wait, and they overwrite the failure. A successful
 * answer goes through _exceedNumberOrSize() before its code is written, so the published code
 * already reflects the tree's limits. m_timeBefore is read before the booking because the answer's
 * handler adds the engine's duration to it.
 */
#include "core/archive/openextractblock.h"

#include "common/foundation/log/logger.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/sharedcache/redismanager.h"
#include "core/engines/coreenginekernel.h"
#include "core/intake/diskspace.h"
#include "core/logcategory.h"
#include "core/policy/policyoptions.h"
#include "core/intake/scanadmission.h"
#include "core/scansupport/compressionmanager.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

namespace tesk::core {

namespace {

const QString ARCHIVE_MAX_FILES_OPTION = QStringLiteral("max_files");
const QString ARCHIVE_MAX_SIZE_OPTION = QStringLiteral("max_size");
const QString OUTPUT_ERROR_OPEN_OPTION = QStringLiteral("output_error_open");

// The candidate passwords of the variables: every one whose name starts
// with ARCHIVE_PASSWORD_HEADER_PREFIX (letter case counts), in name order,
// percent-decoded as UTF-8.
QStringList archivePasswords(const workflow::WorkflowVariables& variables)
{
    QStringList passwords;
    // A QVariantMap iterates in key order, which fixes the order of the passwords. Names compare
    // as text, so a name ending in 10 comes before one ending in 2. An empty value is kept as an
    // empty password.
    const QVariantMap candidates = variables.withPrefix(ARCHIVE_PASSWORD_HEADER_PREFIX);
    // The escapes are undone on bytes before the UTF-8 decoding, because one character may span
    // several of them: "%C3%A9" becomes two bytes and then the single letter é. A plus sign stays
    // a plus sign.
    for (const QVariant& password : candidates)
        passwords.append(QString::fromUtf8(QByteArray::fromPercentEncoding(password.toByteArray())));
    return passwords;
}

} // namespace

OpenExtractBlock::OpenExtractBlock(workflow::WorkflowContext& context)
    : CancellableBlock(context)
{
    using workflow::BlockOption;
    declareArchiveTaskOptions(*this);
    for (const QString& name : {ARCHIVE_MAX_FILES_OPTION, ARCHIVE_MAX_SIZE_OPTION})
        addBlockOption(name, BlockOption::Required, BlockOption::Literal | BlockOption::Reference, BlockOption::Number);
    addBlockOption(FILE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // These options hold names of variables, not values; the results are inserted under whatever
    // names the definition gives.
    for (const QString& name : {workflow::OUTPUT_OPTION, ARCHIVE_OUTPUT_DESCRIPTION_OPTION, OUTPUT_ERROR_OPEN_OPTION})
        workflow::declareVariableName(*this, name);
    // Any value is taken for the flags: only the boolean true counts.
    addBlockOption(IS_ENCRYPTED_DOCUMENTS_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
    declareDistributedExtractionOptions(*this);
}

OpenExtractBlock::~OpenExtractBlock() = default;

bool OpenExtractBlock::run()
{
    // Written before anything is sent, so that a path which only logs, such as a refused booking,
    // still leaves a failure and not the result of an earlier block.
    writeExtractResult(*this, m_context, EXTRACT_FAILED);
    // Stays true until the engine reports a successful open.
    m_context.insert(getBlockOptionValue(OUTPUT_ERROR_OPEN_OPTION).toString(), true);
    if (!_sendOpenTask()) {
        // The description keeps "EXTRACT_FAILED", as readers of it expect.
        m_context.insert(getBlockOptionValue(workflow::OUTPUT_OPTION).toString(), int(EXTRACT_ERROR));
        m_context.insert(EXTRACTED_ERROR_INFO, DEFAULT_ERROR_JSON);
    }
    return true;
}

// True means that a booking was tried, not that the archive opened. run() then keeps the code
// written during the call; false makes it replace the code with EXTRACT_ERROR.
bool OpenExtractBlock::_sendOpenTask()
{
    const QString dataId = getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString();
    m_timeBefore = getBlockOptionValue(ARCHIVE_EXTRACTION_TIME_OPTION).toLongLong();
    // Asked before the passwords are read and the task is booked, so a file already cancelled
    // takes up no engine.
    if (checkCancelled())
        return false;

    const QString fileId = getBlockOptionValue(ARCHIVE_FILE_ID_OPTION).toString();
    const QString fileType = getBlockOptionValue(FILE_TYPE_OPTION).toString();
    const QStringList passwords = archivePasswords(m_context.m_variables);

    const ArchiveTaskTarget target = archiveTaskTarget(m_context);
    if (!target.isValid()) {
        TESK_LOG(Log::WARNING, 4667, workflowLogCategory(), QStringLiteral("No engine found for open task"),
                 Log::createLogParameter(QStringLiteral("block"), blockName()),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId),
                 Log::createLogParameter(QStringLiteral("file_type"), fileType));
        return false;
    }

    // The wait outlasts the engine's own limit so that an answer given at the last moment still
    // arrives: a timeout of 2 gives the engine 120000 ms and the wait 125000 ms.
    const ArchiveTaskTimes times = archiveTaskTimes(getBlockOptionValue(ARCHIVE_TIMEOUT_OPTION));
    // The engine takes the limit in bytes: 100 MiB is passed as 104857600.
    const quint64 maxBytes = mebibytesToBytes(getBlockOptionValue(ARCHIVE_MAX_SIZE_OPTION).toULongLong());
    QString error;
    // The booking lambda holds references to locals of this method, so it may run only while this
    // call lasts. Both handlers use members of the block and write the context themselves, which
    // is why an answered task needs no further work below.
    const ArchiveTaskEnd end = runArchiveTask(
        m_context, m_timeBefore,
        [&](const std::shared_ptr<EngineResultContainer>& container, QString& refusal) {
            return target.kernel->openArchive(container, fileId, target.engineId, times.engineMs, maxBytes, fileType,
                                              passwords, dataId, refusal);
        },
        [this](const QVariantMap& result) { _handleOpenTask(result); },
        [this](const QString& failedEngine, const QString& failure) { _handleOpenFailed(failedEngine, failure); },
        times.waitMs, error);

    // A refusal is only logged, as the variables still hold the EXTRACT_FAILED from run().
    if (end == ArchiveTaskEnd::Refused) {
        TESK_LOG(Log::WARNING, 4668, workflowLogCategory(), QStringLiteral("Failed to open file"),
                 Log::createLogParameter(QStringLiteral("block"), blockName()),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId),
                 Log::createLogParameter(QStringLiteral("file_type"), fileType),
                 Log::createLogParameter(QStringLiteral("error"), error));
    } else if (end == ArchiveTaskEnd::NoAnswer) {
        writeExtractResult(*this, m_context, EXTRACT_TIMEOUT);
        TESK_LOG(Log::DEBUG, 4669, workflowLogCategory(), QStringLiteral("Extraction task timed out"),
                 Log::createLogParameter(QStringLiteral("data_id"), m_context.m_variables.value(DATA_ID_VARIABLE)));
    }
    return true;
}

void OpenExtractBlock::_handleOpenTask(const QVariantMap& result)
{
    const QString fileId = getBlockOptionValue(ARCHIVE_FILE_ID_OPTION).toString();
    const QString dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    int code = result.value(YVO_EK_KEY_RESULT).toInt();
    const QString errorInfo = result.value(YVO_EK_KEY_ERROR_INFO).toString();
    // Recorded before the code is looked at, so the time spent on an archive that failed to open
    // counts too.
    setExtractionTime(m_context, m_timeBefore, qint64(result.value(YVO_EK_KEY_DURATION).toULongLong()));

    if (code == OK) {
        // Cleared before the limits are checked: an archive refused for its size or number of
        // files did open.
        m_context.insert(getBlockOptionValue(OUTPUT_ERROR_OPEN_OPTION).toString(), false);
        const quint64 files = result.value(ekm::key::extractedFiles()).toULongLong();
        const quint64 bytes = result.value(ekm::key::extractedSize()).toULongLong();
        // The check may replace code. With an OK answer and too many files, code becomes
        // EXTRACT_EXCEED_MAX_NUMBER, no compression manager is shared, and the log and the output
        // below carry the new code.
        if (!_exceedNumberOrSize(files, bytes, code)) {
            const QVariant unsupported = m_context.m_variables.value(NOT_SUPPORT_SANITIZE_STRING);
            // A flag that is unset is not true, so with neither variable set the manager is
            // created. It is left out only when sanitizing is marked unsupported and the documents
            // are not marked encrypted.
            if (isBooleanTrue(getBlockOptionValue(IS_ENCRYPTED_DOCUMENTS_OPTION)) || !isBooleanTrue(unsupported)) {
                m_context.insert(
                    ARCHIVE_COMPRESS_LIST,
                    compressionManagerValue(QSharedPointer<CompressionManager>(new DynamicCompressionManager)));
            }
        }
    }

    TESK_LOG(Log::DEBUG, 4670, workflowLogCategory(), QStringLiteral("Finished open task"),
             Log::createLogParameter(QStringLiteral("block"), blockName()),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("file_id"), fileId),
             Log::createLogParameter(QStringLiteral("result"), QString::number(code)));
    // Comes after the limit check, so details from the engine replace the default ones that the
    // check may have written. Empty details leave the variable as it is.
    if (!errorInfo.isEmpty())
        m_context.insert(EXTRACTED_ERROR_INFO, errorInfo);
    writeExtractResult(*this, m_context, code);
}

void OpenExtractBlock::_handleOpenFailed(const QString&, const QString& error)
{
    TESK_LOG(Log::WARNING, 4671, workflowLogCategory(), QStringLiteral("Failed to handle open task"),
             Log::createLogParameter(QStringLiteral("block"), blockName()),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("file_id"), getBlockOptionValue(ARCHIVE_FILE_ID_OPTION)),
             Log::createLogParameter(QStringLiteral("data_id"), getBlockOptionValue(ARCHIVE_DATA_ID_OPTION)),
             Log::createLogParameter(QStringLiteral("error"), error));
    writeExtractResult(*this, m_context, EXTRACT_FAILED);
    m_context.insert(EXTRACTED_ERROR_INFO, CUSTOM_ENGINE_ERROR_JSON(error));
}

// With the tree's own counters, code changes only when the result is true, and the counters are
// read but not raised.
bool OpenExtractBlock::_exceedNumberOrSize(quint64 files, quint64 bytes, int& code)
{
    const quint64 maxFiles = getBlockOptionValue(ARCHIVE_MAX_FILES_OPTION).toULongLong();
    const quint64 maxBytes = mebibytesToBytes(getBlockOptionValue(ARCHIVE_MAX_SIZE_OPTION).toULongLong());
    const QString dataId = getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString();
    // Returns true so that limits which cannot be checked refuse the archive instead of letting it
    // through.
    const auto cannotCheck = [&](quint64 id, const QString& message) {
        TESK_LOG(Log::WARNING, id, workflowLogCategory(), message,
                 Log::createLogParameter(QStringLiteral("block"), blockName()),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId));
        code = EXTRACT_FAILED;
        m_context.insert(EXTRACTED_ERROR_INFO, DEFAULT_ERROR_JSON);
        return true;
    };

    // The shared check decides alone; the tree's own counters are not consulted after it.
    if (asksForDistributedExtraction(*this))
        return exceedsSharedArchiveLimits(requiredService<RedisManager>(blockName()), m_context, files, bytes, maxFiles,
                                          maxBytes, code);

    const QSharedPointer<ArchiveTreeCounter> treeFiles
        = archiveTreeCounterOf(m_context.m_variables.value(ALL_LEVELS_ARCHIVE_NUMBER));
    const QSharedPointer<ArchiveTreeCounter> treeBytes
        = archiveTreeCounterOf(m_context.m_variables.value(ALL_LEVELS_ARCHIVE_SIZE));
    // Both counters must exist before either limit is compared, even if the archive reports no
    // files or no bytes.
    if (!treeFiles || !treeBytes)
        return cannotCheck(4682,
                           QStringLiteral("Cannot check the archive limits: the extraction tree has no counters"));

    // With 450 files in the tree and max_files 500, an archive of 60 is refused (510) and one of
    // 40 passes (490). An archive reporting zero files skips the test, however full the tree is.
    // If both limits are broken, the number of files decides the code.
    if (files != 0 && exceedsTreeLimit(treeFiles->load(), files, maxFiles, false)) {
        code = EXTRACT_EXCEED_MAX_NUMBER;
        return true;
    }
    if (bytes != 0 && exceedsTreeLimit(treeBytes->load(), bytes, maxBytes, true)) {
        code = EXTRACT_EXCEED_MAX_SIZE;
        return true;
    }
    return false;
}

} // namespace tesk::core
