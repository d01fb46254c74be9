/*
 * Three workflow blocks that fetch a stored file into the work folder, delete a stored file, and
 * remove a local copy. The two that talk to the storage follow one fixed order: open the request,
 * wait until it is sent, wait for the head, and for a download read chunks until the last. Each
 * step needs the success of the one before, and a failure is logged with its own number and ends
 * the exchange. The blocks share no state of their own: ids, paths and outcomes travel through
 * block options and the workflow context.
 */
#include "core/nas/nasfileblocks.h"

#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/nas/nasfile.h"
#include "core/nas/nasfile_p.h"

#include "common/extension/nsh2wire.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <limits>

namespace tesk::core {

namespace {

using tesk::workflow::BlockOption;
namespace nasHeader = tesk::nsh2::header;

// The option texts serve both the declaration in a constructor and the lookup in run(), so one
// constant keeps the two in step; a changed text changes what a workflow has to spell.
const QString NAS_FILE_OPTION = QStringLiteral("file");
const QString NAS_MAX_FILE_SIZE_OPTION = QStringLiteral("max_file_size");
const QString NAS_DATA_ID_OPTION = QStringLiteral("data_id");
const QString NAS_OUTPUT_OPTION = QStringLiteral("output");
const QString NAS_ERROR_OPTION = QStringLiteral("error");
const QString NAS_ERROR_REJECT_OPTION = QStringLiteral("error_reject");
const QString NAS_ERROR_FAILED_OPTION = QStringLiteral("error_failed");
const QString NAS_FILE_ID_OPTION = QStringLiteral("file_id");
const QString NAS_LOCAL_FILE_PATH_OPTION = QStringLiteral("nas_local_file_path");

// Field names in log entries. NAS_ERROR_PARAMETER has the same text as NAS_ERROR_OPTION but is no
// block option, so either can change without the other.
const QString NAS_HTTP_CODE_PARAMETER = QStringLiteral("http_code");
const QString NAS_ERROR_PARAMETER = QStringLiteral("error");

// A data id: what names the local copy.
constexpr qsizetype NAS_DATA_ID_LENGTH = 32;
constexpr quint64 NAS_MIB = 1024 * 1024;
constexpr quint64 NAS_NO_LIMIT = std::numeric_limits<quint64>::max();

// Nothing is put between the route and the id, so the route has to bring its own trailing slash.
QString nasStoragePath(const QString& fileId)
{
    return tesk::nsh2::route::fileOf() + fileId;
}

// The limit in bytes: only an unsigned 64-bit integer of MiB sets one, and
// one too large to count in bytes is none.
quint64 nasSizeLimit(const QVariant& value)
{
    // The type is compared exactly, without conversion: an int, a double, a text or a missing
    // value gives no limit even when it would convert to a number.
    if (value.metaType() != QMetaType::fromType<qulonglong>())
        return NAS_NO_LIMIT;
    const quint64 mebibytes = value.toULongLong();
    // Dividing first keeps the product from wrapping. 5 gives 5242880 bytes; 2^44 is above the
    // quotient 2^44 - 1 and gives no limit, where the plain product would wrap to 0 and refuse
    // every file with an announced length above 0.
    return mebibytes > NAS_NO_LIMIT / NAS_MIB ? NAS_NO_LIMIT : mebibytes * NAS_MIB;
}

// Used where the download loop fails, so that a partly written copy does not stay under the name
// of a complete one. Closing comes first because some platforms refuse to remove an open file.
void discardNasCopy(QFile& file)
{
    file.close();
    file.remove();
}

namespace Internal {

// Streams the body of the stored file into localPath chunk by chunk; true
// once the last chunk is written. tooBig only for an announced length over
// maxSize, which cancels the request before anything is written.
bool getFile(CoreNetWorkedStorage* storage, const QString& fileId, const QString& localPath,
             unsigned long long maxSize, bool& tooBig)
{
    // Reset before the first exit, so that every failure but the size refusal reaches run() as an
    // ordinary one.
    tooBig = false;
    // Read once for the whole download, but granted anew to every wait: a slow transfer of many
    // chunks may take far longer in total.
    const int timeout = nas::internal::waitTimeout();
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    QString error;
    if (!storage->initiateRequest(nasStoragePath(fileId), HTTPMethod::GET,
                                  {{nasHeader::fileProcessType(), tesk::nsh2::processType::origin()}}, request, error)) {
        TESK_LOG(Log::WARNING, 5034, workflowLogCategory(), QStringLiteral("Failed to initiate request to NAS server"),
                 Log::createLogParameter(NAS_ERROR_PARAMETER, error));
        return false;
    }
    if (!request->waitInitiateRequest(timeout, error)) {
        TESK_LOG(Log::WARNING, 5035, workflowLogCategory(), QStringLiteral("Request to NAS server failed"),
                 Log::createLogParameter(NAS_ERROR_PARAMETER, error));
        return false;
    }
    int status = 0;
    QVariantMap headers;
    // An error status's body (an error page) is no copy of the stored file.
    if (!request->waitCompleteRequest(timeout, status, headers, error) || status != 200) {
        TESK_LOG(Log::WARNING, 5036, workflowLogCategory(), QStringLiteral("Getting request headers failed"),
                 Log::createLogParameter(NAS_HTTP_CODE_PARAMETER, status), Log::createLogParameter(NAS_ERROR_PARAMETER, error));
        return false;
    }
    // A missing or non-numeric header leaves announced false; length is then 0, which exceeds no
    // limit, not even a limit of 0.
    bool announced = false;
    quint64 length = headers.value(nasHeader::contentLength()).toULongLong(&announced);
    if (!announced)
        length = 0;
    // A length equal to the limit passes: with 5 MiB, 5242880 is fetched and 5242881 refused. The
    // test comes before the old copy is removed, so a refusal leaves that copy where it was.
    if (length > maxSize) {
        TESK_LOG(Log::WARNING, 5037, workflowLogCategory(), QStringLiteral("Request exceed max file size"));
        tooBig = true;
        // The outcome is already settled and logged as a size refusal, so the text of a failing
        // cancel is dropped.
        QString ignored;
        request->cancelRequest(ignored);
        return false;
    }
    // The name is made anew, so whatever an earlier delivery left there (a
    // file or a link) is neither followed nor kept.
    QFile::remove(localPath);
    QFile file(localPath);
    // Unbuffered: a failing write shows at the chunk that failed. A file that
    // did not open fails at its first write.
    file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (;;) {
        // Fresh in every round, since the wait expects an empty piece and what it held before must
        // not be written twice.
        QByteArray piece;
        bool last = false;
        if (!request->waitResponseChunk(timeout, piece, last, error)) {
            TESK_LOG(Log::WARNING, 5038, workflowLogCategory(), QStringLiteral("Request to NAS server failed"),
                     Log::createLogParameter(NAS_ERROR_PARAMETER, error));
            discardNasCopy(file);
            return false;
        }
        // A short write counts as a failure too. On a file that did not open, write() returns -1,
        // so even an empty piece (size 0) ends here and an empty stored file is not reported as
        // fetched.
        if (file.write(piece) != piece.size()) {
            TESK_LOG(Log::WARNING, 5039, workflowLogCategory(), QStringLiteral("Request to NAS server failed"),
                     Log::createLogParameter(NAS_ERROR_PARAMETER, file.errorString()));
            discardNasCopy(file);
            return false;
        }
        // Tested only after the write, because the last piece may still carry data.
        if (last) {
            file.close();
            return true;
        }
    }
}

} // namespace Internal

} // namespace

// The ids and the limit are references, resolved to values of the run; the other four are
// literals, being names of variables to write or the texts to put there.
GetFileFromNASBlock::GetFileFromNASBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(NAS_FILE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(NAS_MAX_FILE_SIZE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Number);
    addBlockOption(NAS_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(NAS_OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(NAS_ERROR_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(NAS_ERROR_REJECT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(NAS_ERROR_FAILED_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

GetFileFromNASBlock::~GetFileFromNASBlock() = default;

// Returns true on failure as well: the workflow learns the outcome from the variable that was
// written, not from the result.
bool GetFileFromNASBlock::run()
{
    const QString fileId = getBlockOptionValue(NAS_FILE_OPTION).toString();
    const QString dataId = getBlockOptionValue(NAS_DATA_ID_OPTION).toString();
    const QString errorName = getBlockOptionValue(NAS_ERROR_OPTION).toString();
    const QString rejectText = getBlockOptionValue(NAS_ERROR_REJECT_OPTION).toString();
    const QString failedText = getBlockOptionValue(NAS_ERROR_FAILED_OPTION).toString();
    const quint64 limit = nasSizeLimit(getBlockOptionValue(NAS_MAX_FILE_SIZE_OPTION));

    // A missing client does not return early here, unlike in the two delete blocks: it takes the
    // common failure path and yields the "error_reject" text.
    auto* storage = requiredService<CoreNetWorkedStorage>(blockName());
    bool tooBig = false;
    QString localPath;
    // Both ids come from a broker message: neither may steer a path.
    bool fetched = false;
    // The client is tested first because the branch uses it. A data id of 32 hexadecimal digits
    // holds no separator and no dot, so the copy lands directly in the work folder.
    if (storage && nas::internal::isLowerHex(dataId, NAS_DATA_ID_LENGTH) && nas::isNasFile(fileId)) {
        localPath = storage->getNasFolderPath() + QLatin1Char('/') + dataId;
        fetched = Internal::getFile(storage, fileId, localPath, limit, tooBig);
    }
    if (fetched) {
        TESK_LOG(Log::DEBUG, 5033, workflowLogCategory(), QStringLiteral("NAS file processed"),
                 Log::createLogParameter(NAS_DATA_ID_OPTION, dataId));
        // Written only after the last chunk is on disk, so a later block that finds the variable
        // finds a complete file.
        m_context.insert(getBlockOptionValue(NAS_OUTPUT_OPTION).toString(), localPath);
        return true;
    }
    TESK_LOG(Log::WARNING, 5032, workflowLogCategory(), QStringLiteral("Failed to get file from NAS"),
             Log::createLogParameter(NAS_DATA_ID_OPTION, dataId));
    const QString& text = tooBig ? failedText : rejectText;
    // An empty text writes no variable at all, which leaves the log entry as the only sign of the
    // failure.
    if (!text.isEmpty())
        m_context.insert(errorName, text);
    return true;
}

DeleteFileFromNASBlock::DeleteFileFromNASBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(NAS_FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

DeleteFileFromNASBlock::~DeleteFileFromNASBlock() = default;

// Runs the same exchange as the download up to the head, but reads no body and reports each
// failure through its result.
bool DeleteFileFromNASBlock::run()
{
    const QString fileId = getBlockOptionValue(NAS_FILE_ID_OPTION).toString();
    auto* storage = requiredService<CoreNetWorkedStorage>(blockName());
    if (!storage)
        return false;
    const int timeout = nas::internal::waitTimeout();
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    QString error;
    if (!storage->initiateRequest(nasStoragePath(fileId), HTTPMethod::DELETE, {}, request, error)) {
        TESK_LOG(Log::WARNING, 5004, workflowLogCategory(), QStringLiteral("Failed to initiate request to NAS server"),
                 Log::createLogParameter(NAS_FILE_ID_OPTION, fileId), Log::createLogParameter(NAS_ERROR_PARAMETER, error));
        return false;
    }
    if (!request->waitInitiateRequest(timeout, error)) {
        TESK_LOG(Log::WARNING, 5005, workflowLogCategory(), QStringLiteral("Request to NAS server failed"),
                 Log::createLogParameter(NAS_FILE_ID_OPTION, fileId), Log::createLogParameter(NAS_ERROR_PARAMETER, error));
        return false;
    }
    int status = 0;
    QVariantMap headers;
    if (!request->waitCompleteRequest(timeout, status, headers, error)) {
        TESK_LOG(Log::WARNING, 5006, workflowLogCategory(), QStringLiteral("Getting response code and headers failed"),
                 Log::createLogParameter(NAS_HTTP_CODE_PARAMETER, status), Log::createLogParameter(NAS_FILE_ID_OPTION, fileId),
                 Log::createLogParameter(NAS_ERROR_PARAMETER, error));
        return false;
    }
    // Anything but 200 fails the block, a 404 included: deleting a file that is already gone is no
    // success.
    if (status != 200) {
        TESK_LOG(Log::WARNING, 5007, workflowLogCategory(), QStringLiteral("Delete request failed"),
                 Log::createLogParameter(NAS_HTTP_CODE_PARAMETER, status), Log::createLogParameter(NAS_FILE_ID_OPTION, fileId));
        return false;
    }
    TESK_LOG(Log::DEBUG, 5008, workflowLogCategory(), QStringLiteral("Delete request successfully"),
             Log::createLogParameter(NAS_HTTP_CODE_PARAMETER, status), Log::createLogParameter(NAS_FILE_ID_OPTION, fileId));
    return true;
}

DeleteNasLocalFileBlock::DeleteNasLocalFileBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(NAS_LOCAL_FILE_PATH_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

DeleteNasLocalFileBlock::~DeleteNasLocalFileBlock() = default;

// Checks the place of the entry on canonical folders first, then removes it through the path built
// from them. A file that does not exist counts as a failure.
bool DeleteNasLocalFileBlock::run()
{
    const QString filePath = getBlockOptionValue(NAS_LOCAL_FILE_PATH_OPTION).toString();
    const auto* storage = requiredService<CoreNetWorkedStorage>(blockName());
    if (!storage)
        return false;
    // The entry itself is not resolved: a link is what gets removed.
    const QFileInfo entry(filePath);
    // Resolves links and ".." in the folder part only. A folder that does not exist gives an empty
    // text, which the test below refuses.
    const QString folder = QFileInfo(entry.absolutePath()).canonicalFilePath();
    const QString workFolder = QFileInfo(storage->getNasFolderPath()).canonicalFilePath();
    const QString name = entry.fileName();
    // An empty work folder must fail here, or the prefix would shrink to "/" and match every
    // absolute folder. The slash in the prefix matters as well: with "/data/nas" as work folder,
    // "/data/nas/a" is inside and "/data/nas2" is not.
    const bool inside = !workFolder.isEmpty() && !folder.isEmpty() && !name.isEmpty() && name != QLatin1String(".")
        && name != QLatin1String("..")
        && (folder == workFolder || folder.startsWith(workFolder + QLatin1Char('/')));
    bool removed = false;
    if (inside) {
        // Built from the checked folder instead of filePath, so the removal uses the resolved
        // location that passed the test.
        const QString target = folder + QLatin1Char('/') + name;
        const QFileInfo found(target);
        // Only files are removed: a folder keeps its mode too.
        if (found.isSymLink() || !found.isDir()) {
            // Some platforms refuse to remove a write-protected file, so it is made writable
            // first. A link is left out because setPermissions() follows it and would change the
            // target's mode.
            if (!found.isSymLink())
                QFile::setPermissions(target, QFileDevice::WriteOwner);
            removed = QFile::remove(target);
        }
    }
    if (!removed) {
        TESK_LOG(Log::WARNING, 4920, workflowLogCategory(), QStringLiteral("Failed to delete local source NAS file"),
                 Log::createLogParameter(QStringLiteral("file_path"), filePath));
    }
    return removed;
}

} // namespace tesk::core
