/*
 * Asks the archive's engine for the next entry and turns the answer into context variables for the
 * blocks that follow. The run first writes a failure result, then starts the task and waits; one
 * of two handlers replaces that result when an answer comes. An entry is checked against the
 * tree's limits before it is hashed, and only a hashed entry is described in the context. The
 * kernel and the earlier extraction time are kept in members, because the handlers need them and
 * are called from inside the task.
 */
#include "core/archive/nextextractblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/sharedcache/redismanager.h"
#include "core/intake/diskspace.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/scansupport/compressionmanager.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QElapsedTimer>

namespace tesk::core {

namespace {

const QString ROOT_DATA_ID_OPTION = QStringLiteral("root_data_id");
const QString SKIP_HASH_OPTION = QStringLiteral("skip_hash");
const QString MAX_FILES_OPTION = QStringLiteral("max_files");
const QString MAX_SIZE_OPTION = QStringLiteral("max_size");

// The block name the hashing failure has always been logged under.
const QString HASH_FAILURE_BLOCK = QStringLiteral("NextExtractBlock");

} // namespace

NextExtractBlock::NextExtractBlock(workflow::WorkflowContext& context)
    : CancellableBlock(context)
{
    using workflow::BlockOption;
    declareArchiveTaskOptions(*this);
    // Required, though this block uses it only in log lines.
    addBlockOption(ROOT_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(SKIP_HASH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    workflow::declareVariableName(*this, CREATED_FILE_INFO_OPTION);
    // "max_size" is given in mebibytes and converted to bytes before it is compared.
    for (const QString& name : {MAX_FILES_OPTION, MAX_SIZE_OPTION})
        addBlockOption(name, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    for (const QString& name : {workflow::OUTPUT_OPTION, ARCHIVE_OUTPUT_DESCRIPTION_OPTION})
        workflow::declareVariableName(*this, name);
    declareDistributedExtractionOptions(*this);
}

NextExtractBlock::~NextExtractBlock() = default;

// Returns true whatever happens; later blocks learn of a failure from the output variables alone.
bool NextExtractBlock::run()
{
    // Written up front so that a path that ends without a handler, such as a refused task, leaves
    // a failure and not the result of the previous entry.
    writeExtractResult(*this, m_context, EXTRACT_FAILED);
    if (!_sendNextTask()) {
        // The description keeps "EXTRACT_FAILED", as readers of it expect.
        m_context.insert(getBlockOptionValue(workflow::OUTPUT_OPTION).toString(), int(EXTRACT_ERROR));
        m_context.insert(EXTRACTED_ERROR_INFO, DEFAULT_ERROR_JSON);
    }
    return true;
}

// Returns false only when no engine can be found for the archive. A cancelled, refused or
// timed-out task returns true, which keeps run from replacing the result with EXTRACT_ERROR.
bool NextExtractBlock::_sendNextTask()
{
    const QString dataId = getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString();
    const QString rootDataId = getBlockOptionValue(ROOT_DATA_ID_OPTION).toString();
    // Has to be read before the task starts, as the handler passes it on together with the
    // duration of this step.
    m_timeBefore = getBlockOptionValue(ARCHIVE_EXTRACTION_TIME_OPTION).toLongLong();
    if (checkCancelled())
        return true;

    const QString fileId = getBlockOptionValue(ARCHIVE_FILE_ID_OPTION).toString();
    const bool skipHash = getBlockOptionValue(SKIP_HASH_OPTION).toBool();
    const ArchiveTaskTarget target = archiveTaskTarget(m_context);
    if (!target.isValid()) {
        TESK_LOG(Log::WARNING, 4673, workflowLogCategory(), QStringLiteral("No engine found for next task"),
                 Log::createLogParameter(QStringLiteral("block"), blockName()),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("root_data_id"), rootDataId),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId));
        return false;
    }
    // Must be set before the task runs: the handler uses it to hash the entry or to delete its
    // resource.
    m_kernel = target.kernel;

    const ArchiveTaskTimes times = archiveTaskTimes(getBlockOptionValue(ARCHIVE_TIMEOUT_OPTION));
    QString error;
    // The first callback captures locals by reference, so the task must be done with it before
    // this method returns. The engine gets its own time limit, and waitMs bounds the wait for its
    // answer.
    const ArchiveTaskEnd end = runArchiveTask(
        m_context, m_timeBefore,
        [&](const std::shared_ptr<EngineResultContainer>& container, QString& refusal) {
            return target.kernel->nextArchive(container, fileId, target.engineId, times.engineMs, dataId, skipHash,
                                              refusal);
        },
        [this](const QVariantMap& result) { _handleNextTask(result); },
        [this](const QString& failedEngine, const QString& failure) { _handleNextFailed(failedEngine, failure); },
        times.waitMs, error);

    // Only logged: the output keeps the EXTRACT_FAILED that run wrote.
    if (end == ArchiveTaskEnd::Refused) {
        TESK_LOG(Log::WARNING, 4674, workflowLogCategory(), QStringLiteral("Failed to get next file"),
                 Log::createLogParameter(QStringLiteral("block"), blockName()),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("root_data_id"), rootDataId),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId),
                 Log::createLogParameter(QStringLiteral("error"), error));
    } else if (end == ArchiveTaskEnd::NoAnswer) {
        writeExtractResult(*this, m_context, EXTRACT_TIMEOUT);
        TESK_LOG(Log::DEBUG, 4675, workflowLogCategory(), QStringLiteral("Extraction task timed out"),
                 Log::createLogParameter(QStringLiteral("data_id"), m_context.m_variables.value(DATA_ID_VARIABLE)));
    }
    return true;
}

// Works on a local code that the limit check, the hashing and the error text may each change, and
// writes it once at the end.
void NextExtractBlock::_handleNextTask(const QVariantMap& result)
{
    const QString fileId = getBlockOptionValue(ARCHIVE_FILE_ID_OPTION).toString();
    const QString dataId = getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString();
    // An answer without a result code counts as OK.
    int code = result.value(YVO_EK_KEY_RESULT, int(OK)).toInt();
    QString errorInfo = result.value(YVO_EK_KEY_ERROR_INFO).toString();
    // Done before the code is looked at, so failed steps and the step that finds no more files are
    // timed as well. A missing duration counts as 0.
    setExtractionTime(m_context, m_timeBefore, qint64(result.value(YVO_EK_KEY_DURATION).toULongLong()));

    switch (code) {
    case OK:
    case EXTRACT_FAST_SYMLINK:
    // Symbolic links pass the same limits and hashing as plain files and keep their own code, by
    // which later blocks can tell them apart.
    case EXTRACT_PERSISTENT_SYMLINK: {
        // Comes before the hashing, so no time is spent on an entry that is refused. The check
        // puts the reason into code, and the entry's resource is deleted because no child will
        // take it over.
        if (_checkArchiveExceedNumberOrSize(result, code)) {
            _destroyEntryResource(result);
            break;
        }
        Hashes hashes;
        QString newFileId;
        QString hashError;
        if (_calculateHashExtractedFile(result, hashes, newFileId, hashError)) {
            _fillExtractedInfo(result, hashes, newFileId);
            _disallowEmptyCompressMaps();
        } else {
            // The entry's resource is already gone at this point: _calculateHashExtractedFile
            // deletes it when it fails.
            errorInfo = mapToJson({{ekm::key::errCategory(), QStringLiteral("Calculate hash error")},
                                   {ekm::key::errDetails(), hashError}});
            code = EXTRACT_ERROR;
        }
        break;
    }
    // The normal end of the archive: no entry is described, and the compression maps are left
    // alone.
    case EXTRACT_NO_MORE_FILE:
        break;
    case EXTRACT_ERROR:
        _disallowEmptyCompressMaps();
        // The engine's error text can narrow the general error to a more exact code; without a
        // text EXTRACT_ERROR stays.
        if (!errorInfo.isEmpty())
            code = nextErrorResult(errorInfo);
        break;
    default:
        _disallowEmptyCompressMaps();
        break;
    }

    TESK_LOG(Log::DEBUG, 4676, workflowLogCategory(), QStringLiteral("Finished next task"),
             Log::createLogParameter(QStringLiteral("block"), blockName()),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("file_id"), fileId),
             Log::createLogParameter(QStringLiteral("result"), QString::number(code)));
    // An empty text leaves the variable as it is.
    if (!errorInfo.isEmpty())
        m_context.insert(EXTRACTED_ERROR_INFO, errorInfo);
    writeExtractResult(*this, m_context, code);
}

// Called when the engine fails instead of answering. Neither the extraction time nor the entry's
// variables are touched.
void NextExtractBlock::_handleNextFailed(const QString&, const QString& error)
{
    TESK_LOG(Log::WARNING, 4678, workflowLogCategory(), QStringLiteral("Failed to handle next task"),
             Log::createLogParameter(QStringLiteral("block"), blockName()),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("file_id"), getBlockOptionValue(ARCHIVE_FILE_ID_OPTION)),
             Log::createLogParameter(QStringLiteral("data_id"), getBlockOptionValue(ARCHIVE_DATA_ID_OPTION)),
             Log::createLogParameter(QStringLiteral("error"), error));
    writeExtractResult(*this, m_context, EXTRACT_FAILED);
    m_context.insert(EXTRACTED_ERROR_INFO, CUSTOM_ENGINE_ERROR_JSON(error));
}

// Tells whether one more entry would break a limit, and sets code only when it returns true. It
// counts nothing itself: the totals must be raised elsewhere once the entry is accepted.
bool NextExtractBlock::_checkArchiveExceedNumberOrSize(const QVariantMap& result, int& code)
{
    const quint64 maxFiles = getBlockOptionValue(MAX_FILES_OPTION).toULongLong();
    // A "max_size" of 1 becomes 1048576 bytes.
    const quint64 maxBytes = mebibytesToBytes(getBlockOptionValue(MAX_SIZE_OPTION).toULongLong());
    const quint64 size = result.value(YVO_EK_KEY_FILE_SIZE).toULongLong();
    const QString dataId = getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString();

    // With distributed extraction the totals are checked through the shared cache, and the
    // counters in the context are not looked at.
    if (asksForDistributedExtraction(*this))
        return exceedsSharedArchiveLimits(requiredService<RedisManager>(blockName()), m_context, 1, size, maxFiles,
                                          maxBytes, code);


    const QSharedPointer<ArchiveTreeCounter> treeFiles
        = archiveTreeCounterOf(m_context.m_variables.value(ALL_LEVELS_ARCHIVE_NUMBER));
    const QSharedPointer<ArchiveTreeCounter> treeBytes
        = archiveTreeCounterOf(m_context.m_variables.value(ALL_LEVELS_ARCHIVE_SIZE));
    // Without counters the limits cannot be judged, so the entry is refused instead of passing
    // unchecked.
    if (!treeFiles || !treeBytes) {
        TESK_LOG(Log::WARNING, 4682, workflowLogCategory(),
                 QStringLiteral("Cannot check the archive limits: the extraction tree has no counters"),
                 Log::createLogParameter(QStringLiteral("block"), blockName()),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId));
        code = EXTRACT_FAILED;
        return true;
    }
    // At most "max_files" files pass; reaching "max_size" is past it.
    if (exceedsTreeLimit(treeFiles->load(), 1, maxFiles, false)) {
        // With "max_files" 500, the entry after 499 counted ones passes and the one after 500 ends
        // here. The number is checked first, so an entry that breaks both limits is reported by
        // this code.
        code = EXTRACT_EXCEED_MAX_NUMBER;
        return true;
    }
    if (exceedsTreeLimit(treeBytes->load(), size, maxBytes, true)) {
        // With "max_size" 1 and 1048000 bytes counted, an entry of 575 bytes passes, while one of
        // 576 reaches 1048576 and is refused.
        code = EXTRACT_EXCEED_MAX_SIZE;
        return true;
    }
    return false;
}

// Returns true when the entry can be used, which includes entries with nothing to hash. On failure
// the entry's resource is deleted and the reason is left in error for the caller.
bool NextExtractBlock::_calculateHashExtractedFile(const QVariantMap& result, Hashes& hashes, QString& newFileId,
                                                   QString& error)
{
    const QString resourceId = result.value(YVO_EK_KEY_RESOURCE_ID).toString();
    const bool skipHash = getBlockOptionValue(SKIP_HASH_OPTION).toBool();
    QElapsedTimer clock;
    clock.start();
    // A directory or an entry without a resource has no content to hash. The digests and newFileId
    // stay as the caller made them, and no hash time is written.
    if (result.value(YVO_EK_KEY_IS_DIR).toBool() || resourceId.isEmpty())
        return true;

    // Called even with "skip_hash", because the call is also what supplies the new file id.
    const bool hashed = m_kernel->calculateHashForFileGeneratedByEngine(resourceId, hashes, newFileId, error);
    // Written for a failed hashing too, as the time was spent either way.
    if (!skipHash)
        m_context.insert(HASH_TIME_VARIABLE, qint64(clock.elapsed()));
    if (hashed)
        return true;

    _destroyEntryResource(result);
    TESK_LOG(Log::WARNING, 4677, workflowLogCategory(), QStringLiteral("Failed to calculate hash for child file of archive"),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), getBlockOptionValue(ARCHIVE_DATA_ID_OPTION)),
             Log::createLogParameter(QStringLiteral("root_data_id"), getBlockOptionValue(ROOT_DATA_ID_OPTION)),
             Log::createLogParameter(QStringLiteral("error"), error),
             Log::createLogParameter(QStringLiteral("block"), HASH_FAILURE_BLOCK));
    return false;
}

// Expects an entry that has passed the limits and the hashing. It overwrites the variables of the
// previous entry, so a child has to be made from them before the next run.
void NextExtractBlock::_fillExtractedInfo(const QVariantMap& result, const Hashes& hashes, const QString& newFileId)
{
    const quint64 size = result.value(YVO_EK_KEY_FILE_SIZE).toULongLong();
    const bool isDir = result.value(YVO_EK_KEY_IS_DIR).toBool();
    m_context.insert(EXTRACTED_FILE_SIZE, size);
    m_context.insert(EXTRACTED_FILE_NAME, result.value(YVO_EK_KEY_FILE_NAME).toString());
    m_context.insert(EXTRACTED_FILE_IS_DIR, isDir);
    m_context.insert(EXTRACTED_FILE_EXTRA_INFO, result.value(YVO_EK_KEY_EXTRA_INFO).toString());

    const QString createdFileInfo = getBlockOptionValue(CREATED_FILE_INFO_OPTION).toString();
    if (isDir) {
        // Directories skip the hashing and so have no new file id; the engine's resource id takes
        // its place.
        m_context.insert(createdFileInfo, result.value(YVO_EK_KEY_RESOURCE_ID).toString());
        // A directory has no digests: those of an earlier entry must not
        // pass to its child as its own.
        for (const QString& key : {EXTRACTED_FILE_HASH_MD5, EXTRACTED_FILE_HASH_SHA1, EXTRACTED_FILE_HASH_SHA256})
            m_context.m_variables.remove(key);
    } else {
        m_context.insert(createdFileInfo, newFileId);
        m_context.insert(EXTRACTED_FILE_HASH_MD5, hashes.md5);
        m_context.insert(EXTRACTED_FILE_HASH_SHA1, hashes.sha1);
        m_context.insert(EXTRACTED_FILE_HASH_SHA256, hashes.sha256);
    }

    // The size is recorded for directories as well. Without a scan database the context is still
    // complete and only this record is left out.
    if (auto* scanDb = requiredService<ScanDb>(blockName())) {
        scanDb->updateExtractedFileSize(m_context.m_variables.value(REQUEST_ID_VARIABLE).toULongLong(),
                                        getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString(), size);
    }
}

// Called after an entry is accepted and when the engine reports an error or a code not handled by
// name. An archive without a compression manager has no maps to mark.
void NextExtractBlock::_disallowEmptyCompressMaps()
{
    const QSharedPointer<CompressionManager> manager
        = compressionManagerOf(m_context.m_variables.value(ARCHIVE_COMPRESS_LIST));
    if (!manager)
        return;
    manager->setDisallowEmptyMap(CompressMapType::Dlp);
    manager->setDisallowEmptyMap(CompressMapType::Sanitized);
}

// Relies on m_kernel, which _sendNextTask sets before an answer can arrive. An entry without a
// resource id has nothing to delete.
void NextExtractBlock::_destroyEntryResource(const QVariantMap& result)
{
    const QString resourceId = result.value(YVO_EK_KEY_RESOURCE_ID).toString();
    QString ignored;
    // The entry is refused either way; a failed deletion changes nothing.
    if (!resourceId.isEmpty())
        m_kernel->destroyResource(resourceId, ignored);
}

} // namespace tesk::core
