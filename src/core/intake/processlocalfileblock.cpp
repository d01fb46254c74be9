/*
 * Takes a file already on disk through registration and hashing in the engine kernel and leaves
 * the outcome in the run's variables. One run() serves both blocks: the Kind each constructor
 * hands to the base selects the branch, the log ids and the texts. The size travels through the
 * context, where a local file's branch writes it and the hashing step reads it back. The transfer
 * flag brackets the whole run, so its removal has to stay the last change to the context.
 */
#include "core/intake/processlocalfileblock.h"

#include "common/foundation/log/logger.h"
#include "core/engines/coreenginekernel.h"
#include "core/intake/filevariables.h"
#include "core/intake/scanadmission.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>

#include <utility>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace processlocalfile {

const QString FILE_OPTION = QStringLiteral("file");
const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString SKIP_HASH_OPTION = QStringLiteral("skip_hash");
const QString IS_DOWNLOADED_FILE_OPTION = QStringLiteral("is_downloaded_file");

void declareCommonOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    block.addBlockOption(FILE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    // A literal, unlike its neighbours: the value is itself the name of the variable that run()
    // stores the kernel's id under.
    block.addBlockOption(FILE_ID_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    block.addBlockOption(DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(SKIP_HASH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
}

} // namespace processlocalfile

LocalFileRegistrationBlock::LocalFileRegistrationBlock(workflow::WorkflowContext& context, Kind kind)
    : BaseWorkflowBlock(context)
    , m_kind(std::move(kind))
{
    processlocalfile::declareCommonOptions(*this);
}

LocalFileRegistrationBlock::~LocalFileRegistrationBlock() = default;

bool LocalFileRegistrationBlock::run()
{
    // Decoding works on UTF-8 bytes, because one character may span several escapes: "%C3%A9"
    // becomes two bytes and only then "é". A percent sign that belongs to the name has to arrive
    // as "%25".
    const QByteArray encodedPath = getBlockOptionValue(processlocalfile::FILE_OPTION).toString().toUtf8();
    const QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(encodedPath));
    const QString fileIdName = getBlockOptionValue(processlocalfile::FILE_ID_OPTION).toString();
    const QString dataId = getBlockOptionValue(processlocalfile::DATA_ID_OPTION).toString();
    skipHash = getBlockOptionValue(processlocalfile::SKIP_HASH_OPTION).toBool();
    // Set before the services are looked up, so that the early return for a missing one leaves the
    // flag behind too.
    m_context.insert(TRANSFER_NOT_COMPLETED_VARIABLE, true);

    auto* kernel = requiredService<CoreEngineKernel>(m_kind.blockName);
    // Stays null for the NAS kind, which therefore runs without a scan database; the pointer is
    // used only inside the m_kind.local branch below.
    ScanDb* scanDb = m_kind.local ? requiredService<ScanDb>(m_kind.blockName) : nullptr;
    if (!kernel || (m_kind.local && !scanDb))
        return false;

    // Returns false in every case, so a caller can log and leave run() in one statement.
    const auto failed = [&](int id, const QString& text, const QString& error) {
        TESK_LOG(Log::WARNING, id, workflowLogCategory(), text, Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("block"), m_kind.blockName),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId));
        return false;
    };

    // The NAS kind keeps this true; only a local file reads the option that may turn it off.
    bool download = true;
    if (m_kind.local) {
        // Taken once, so the variable and the pending request carry the same upload time.
        const quint64 uploaded = quint64(QDateTime::currentMSecsSinceEpoch());
        m_context.insert(UPLOAD_TIMESTAMP_VARIABLE, uploaded);
        download = getBlockOptionValue(processlocalfile::IS_DOWNLOADED_FILE_OPTION).toBool();
        if (!download) {
            const QFileInfo info(path);
            const quint64 size = info.exists() ? quint64(info.size()) : 0;
            scanDb->updateScanRequestLocalFile(dataId, size, uploaded);
            m_context.insert(FILE_SIZE_VARIABLE, size);
        }
    }
    QString resourceId;
    QString error;
    const bool added = download ? kernel->addLocalResourceDownload(path, skipHash, resourceId, error)
                                : kernel->addLocalResource(path, skipHash, resourceId, error);
    if (!added) {
        return failed(download ? m_kind.addDownloadFailedId : m_kind.addFailedId,
                      download ? QStringLiteral("Can't add download file") : QStringLiteral("Can't add local file"),
                      error);
    }

    // Read back from the context because a download never sets a size in this method: its value
    // comes from an earlier step, and an absent one counts as 0.
    const quint64 size = m_context.m_variables.value(FILE_SIZE_VARIABLE).toULongLong();
    Hashes hashes;
    QString fileId;
    QElapsedTimer clock;
    clock.start();
    // Called even with skipHash, since this call also yields the file id. The shift turns bytes
    // into whole KiB for the time-out: 5242880 bytes give 5120, and anything below 1024 gives 0.
    const bool hashed = kernel->hashFile(resourceId, hashTimeout(size >> 10), hashes, fileId, error);
    if (!skipHash)
        m_context.insert(HASH_TIME_VARIABLE, qint64(clock.elapsed()));
    m_context.insert(START_TIME_VARIABLE, quint64(QDateTime::currentMSecsSinceEpoch()));
    if (!hashed) {
        // The result is dropped here because the resource still has to be released before run()
        // returns.
        failed(m_kind.hashFailedId, QStringLiteral("Calculator hash failed"), error);
        // Nobody else knows the resource's id: released here, or the kernel
        // would keep it for good. A local file stays where it is.
        QString ignored;
        kernel->destroyResource(resourceId, ignored);
        return false;
    }

    if (!skipHash) {
        m_context.insert(MD5_VARIABLE, hashes.md5);
        m_context.insert(SHA1_VARIABLE, hashes.sha1);
        m_context.insert(SHA256_VARIABLE, hashes.sha256);
    }
    m_context.insert(fileIdName, fileId);
    TESK_LOG(Log::DEBUG, m_kind.processedId, workflowLogCategory(), m_kind.processedText,
             Log::createLogParameter(QStringLiteral("file_id"), fileId));
    m_context.m_variables.remove(TRANSFER_NOT_COMPLETED_VARIABLE);
    return true;
}

// The Kind is filled by position: failed add, failed download add, failed hash, success. All four
// ids are plain ints, so a swapped pair would still compile and only show up in the log.
ProcessLocalFileBlock::ProcessLocalFileBlock(workflow::WorkflowContext& context)
    : LocalFileRegistrationBlock(context, {true, QStringLiteral("ProcessLocalFileBlock"), 1741, 4825, 4592, 1063,
                                           QStringLiteral("Local file processed")})
{
    using workflow::BlockOption;
    addBlockOption(processlocalfile::IS_DOWNLOADED_FILE_OPTION, BlockOption::Optional, BlockOption::Literal,
                   BlockOption::Bool);
}

ProcessLocalFileBlock::~ProcessLocalFileBlock() = default;

// 4915 stands in both add-failure places, but only the second is ever used, as this kind always
// registers a download.
ProcessFileFromNASBlock::ProcessFileFromNASBlock(workflow::WorkflowContext& context)
    : LocalFileRegistrationBlock(context, {false, QStringLiteral("ProcessFileFromNASBlock"), 4915, 4915, 4916, 4917,
                                           QStringLiteral("The downloaded file from NAS has been processed")})
{
}

ProcessFileFromNASBlock::~ProcessFileFromNASBlock() = default;

} // namespace tesk::core
