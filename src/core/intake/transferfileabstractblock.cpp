/*
 * Runs a transfer as a fixed chain of steps: create a kernel resource, fill it from
 * getDataChunk(), close it, hash it into a stored file and publish that file's id. Subclass hooks
 * sit between the steps and can stop the chain by returning false, after which storeError() turns
 * errorReason and errorCode into variables. m_resourceHeld records whether the resource still has
 * to be destroyed: it is set after creation and cleared by destruction or successful hashing, so
 * each failing step can clean up without doing so twice.
 */
#include "core/intake/transferfileabstractblock.h"

#include "common/foundation/log/logger.h"
#include "core/engines/coreenginekernel.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>

#include <utility>

namespace tesk::core {

namespace {

const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString ERROR_REASON_OPTION = QStringLiteral("error_reason");
const QString ERROR_CODE_OPTION = QStringLiteral("error_code");

const QString ABORTED_REASON = QStringLiteral("ABORTED");
const QString HASH_REASON = QStringLiteral("HASH");
const QString UNKNOWN_REASON = QStringLiteral("UNKNOWN");

} // namespace

TransferFileAbstractBlock::TransferFileAbstractBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    workflow::declareVariableName(*this, FILE_ID_OPTION);
    workflow::declareVariableName(*this, ERROR_REASON_OPTION, BlockOption::Optional);
    workflow::declareVariableName(*this, ERROR_CODE_OPTION, BlockOption::Optional);
}

TransferFileAbstractBlock::~TransferFileAbstractBlock() = default;

bool TransferFileAbstractBlock::run()
{
    // Fetched before the guard below is set up, because the guard's clean-up calls the kernel.
    kernel = requiredService<CoreEngineKernel>(QStringLiteral("TransferFileAbstractBlock"));
    if (!kernel)
        return false;
    // The base's steps never leave a resource behind; only an exception out
    // of a subclass's step (a dropped client, a failed reply) can.
    const auto guard = qScopeGuard([this] { destroyHeldResource(); });
    if (init() && createNewResourceFile()) {
        // Set only after creation succeeded, so a refusal in init() or by the kernel leaves the
        // clean-up with nothing to destroy.
        m_resourceHeld = true;
        // The steps stop at the first false. If deinit() is the one to fail, the file id is
        // already published and the stored file stays.
        if (storeData() && calculatorHashFile() && deinit())
            return true;
    }
    storeError();
    return true;
}

bool TransferFileAbstractBlock::createNewResourceFile()
{
    // The kernel clears its error text on success, which would drop a
    // reason the subclass set before.
    QString error;
    if (kernel->createResource(getDataSize(), skipHash, resourceId, error))
        return true;
    errorReason = error;
    return false;
}

bool TransferFileAbstractBlock::storeData()
{
    QString error;
    bool aborted = false;
    bool completed = false;
    TransferStatus status = Completed;
    for (;;) {
        bool last = false;
        QByteArray chunk = getDataChunk(&last, &aborted);
        // Tested before the data and the last flag, so a chunk marked both last and aborted is
        // dropped and the transfer counts as aborted.
        if (aborted) {
            TESK_LOG(Log::DEBUG, 4728, workflowLogCategory(), QStringLiteral("User aborted scan"),
                     Log::createLogParameter(QStringLiteral("id"), workflowId()),
                     Log::createLogParameter(QStringLiteral("block"), QStringLiteral("DataChannelBlock")),
                     Log::createLogParameter(QStringLiteral("resource_id"), resourceId));
            status = Aborted;
            break;
        }
        bool diskFull = false;
        // An empty chunk skips the append but still reaches the last test, so a body may end with
        // an empty final piece, or consist of nothing else.
        if (!chunk.isEmpty() && !kernel->appendResource(resourceId, std::move(chunk), error, &diskFull)) {
            TESK_LOG(Log::WARNING, 4729, workflowLogCategory(), QStringLiteral("Store data chunk for disk issuse"),
                     Log::createLogParameter(QStringLiteral("resource_id"), resourceId),
                     Log::createLogParameter(QStringLiteral("error"), error));
            // A disk that filled during the body answers as one full before it.
            if (diskFull)
                errorReason = INSUFFICIENT_SPACE_REASON;
            status = StoreFailed;
            break;
        }
        // Tested before the stop request, so a run told to stop while its final chunk is written
        // keeps the complete body.
        if (last) {
            completed = true;
            break;
        }
        // A run told to stop ends as an abort: what came so far is no whole file.
        if (isInterrupted()) {
            aborted = true;
            status = Aborted;
            break;
        }
    }

    // The resource is closed whatever ended the loop. A failed close is only logged, and a
    // completed transfer still goes on to hashing.
    if (!kernel->closeResource(resourceId, error))
        TESK_LOG(Log::WARNING, 4730, workflowLogCategory(), QStringLiteral("Close resource failed"),
                 Log::createLogParameter(QStringLiteral("resource_id"), resourceId),
                 Log::createLogParameter(QStringLiteral("error"), error));

    // The hook hears of every outcome, and false from it fails even a completed transfer. It runs
    // before hashing, so what hashing needs, such as the file size variable, must be set there.
    if (!handleTransferCompleted(status)) {
        TESK_LOG(Log::ERROR, 4731, workflowLogCategory(),
                 QStringLiteral("Error occurred after data was transferred, before hashes arrived"),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("block"), QStringLiteral("TransferFileAbstractBlock")),
                 Log::createLogParameter(QStringLiteral("resourceId"), resourceId));
        destroyHeldResource();
        return false;
    }
    if (aborted) {
        destroyHeldResource();
        // A reason the subclass left when it raised the abort flag, such as "SIZE" or "TIMEOUT",
        // is kept; only a plain abort becomes "ABORTED".
        if (errorReason.isEmpty())
            errorReason = ABORTED_REASON;
        return false;
    }
    // Only a refused append gets here. The kernel's text went to the log alone, so unless the disk
    // was full or the hook set a reason, the variable reads "UNKNOWN".
    if (!completed) {
        destroyHeldResource();
        return false;
    }
    return true;
}

bool TransferFileAbstractBlock::calculatorHashFile()
{
    // Read before the kernel makes a stored file, which a failing lookup
    // would leave behind.
    const QString fileIdName = getBlockOptionValue(FILE_ID_OPTION).toString();
    const quint64 size = m_context.m_variables.value(FILE_SIZE_VARIABLE).toULongLong();
    // The shift turns bytes into whole KiB: 5242880 bytes give 5120, and anything under 1024
    // bytes, or a missing size variable, gives 0.
    const quint64 timeout = hashTimeout(size >> 10);

    Hashes hashes;
    QString fileId;
    QString error;
    QElapsedTimer clock;
    clock.start();
    const bool hashed = kernel->hashFile(resourceId, timeout, hashes, fileId, error);
    if (!skipHash)
        m_context.insert(HASH_TIME_VARIABLE, qint64(clock.elapsed()));
    // Written even when hashing failed or was skipped, unlike the hash time above, which is left
    // out when skipHash is set.
    m_context.insert(START_TIME_VARIABLE, quint64(QDateTime::currentMSecsSinceEpoch()));
    if (!hashed) {
        destroyHeldResource();
        errorReason = HASH_REASON;
        return false;
    }
    // From here the bytes belong to the stored file. Undoing the transfer now means destroyFile()
    // with the new id, and the guard in run() must no longer touch the resource.
    m_resourceHeld = false;
    // A subclass that cannot vouch for the stored bytes refuses them: the
    // new file goes, so no later block works on content nobody checked.
    if (!handleHashResult(hashes)) {
        kernel->destroyFile(fileId, error);
        errorReason = HASH_REASON;
        return false;
    }
    // Published last, so the id of a file the hook refused never reaches the variables.
    m_context.insert(fileIdName, fileId);
    return true;
}

void TransferFileAbstractBlock::storeError()
{
    const QString reasonName = getBlockOptionValue(ERROR_REASON_OPTION).toString();
    const QString codeName = getBlockOptionValue(ERROR_CODE_OPTION).toString();
    // An empty name means the option was not given, and nothing is written for it. A code of 0
    // stands for "no code" and is left out as well.
    if (!reasonName.isEmpty())
        m_context.insert(reasonName, errorReason.isEmpty() ? UNKNOWN_REASON : errorReason);
    if (!codeName.isEmpty() && errorCode != 0)
        m_context.insert(codeName, errorCode);
}

void TransferFileAbstractBlock::setSkipHash()
{
    // Takes effect only before createNewResourceFile(), which passes the flag to the kernel. A
    // subclass whose init() assigns skipHash, as TransferBodyBlock does, overrides an earlier
    // call.
    skipHash = true;
}

void TransferFileAbstractBlock::destroyHeldResource()
{
    if (!m_resourceHeld)
        return;
    // Cleared before the kernel call, so the guard at the end of run() finds nothing to do after a
    // step has already cleaned up, and a failed destroy is not tried again.
    m_resourceHeld = false;
    QString ignored;
    kernel->destroyResource(resourceId, ignored);
}

} // namespace tesk::core
