/*
 * Decides whether a caller may download a stored output of a scan request and streams that output
 * to the client piece by piece. checkDownloadAccess resolves the caller, finds the request by data
 * id and hands back the two ids that sendLocalOutput needs; sendNasOutput works from a storage
 * record instead. Both senders alternate one store read with one send until the store marks the
 * last part, and turn a tesk::Exception raised in that loop into a WARNING line and a false
 * result.
 */
#include "core/results/processedfiledownload.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/results/storescanstatusblock.h"
#include "core/scandb/scandb.h"
#include "core/storage/dlpstorage_p.h"
#include "core/storage/sanitizedstorage_p.h"
#include "workflow/workflowexception.h"

#include <QtCore/QMimeDatabase>
#include <QtCore/QUrl>

namespace tesk::core {

bool callerMayDownload(quint32 owner, quint64 callerId, const rest::Rights& rights)
{
    // Looked up with constFind because holding the right with an empty scope list still counts as
    // holding it, which a defaulted value could not tell from a missing right.
    const auto download = rights.constFind(rest::DOWNLOAD_RIGHT);
    const bool held = download != rights.cend();
    // Owner 0 and caller 0 pass without any right; owner 7 and caller 7 pass only when the right
    // is held.
    if (quint64(owner) == callerId)
        return callerId == 0 || held;
    // Caller 9 needs the "anyone" scope for the request of owner 7 and equally for one of owner 0,
    // while caller 0 never gets another's. The held test must precede the dereference, as the
    // iterator may be the end.
    return callerId != 0 && held && download->contains(rest::ANYONE_SCOPE);
}

// Only Allowed lets a download go on. For NoRequest and Failed the reply has been sent here, so
// the calling block must not send another, and the request argument stays as it was passed in.
DownloadAccess checkDownloadAccess(AbstractDownloadFileBlock& block, ScanDb* scanDb, const QString& dataId,
                                   DownloadRequest& request)
{
    QString credential;
    const rest::User caller = block.getUser(credential, QString(), false);
    // Identification is judged by the credential: when it is empty the caller counts as id 0, and
    // the rights passed on below then have no effect on the outcome.
    const quint64 callerId = credential.isEmpty() ? 0 : caller.id();

    if (!scanDb) {
        block._sendError();
        return DownloadAccess::Failed;
    }
    quint32 owner = 0;
    {
        // Only its ids are needed: the request goes at once.
        const std::unique_ptr<ScanRequest> found = StoreScanStatusBlock::getScanRequest(
            scanDb, dataId, stringToType(QStringLiteral("DataId")), 0, -1);
        if (!found) {
            block._sendNotFound();
            return DownloadAccess::NoRequest;
        }
        // Filled before the permission check, so the ids are also set when the result is Refused;
        // go by the return value, not by them.
        request.requestId = found->requestId;
        request.instanceId = found->instanceId;
        owner = found->userId;
    }
    if (!callerMayDownload(owner, callerId, caller.rights))
        return DownloadAccess::Refused;
    return DownloadAccess::Allowed;
}

namespace processedfiledownload {

void logAborted(const DownloadReaderLog& log, const Exception& e, const QString& dataId)
{
    if (log.abortedWithDataId) {
        TESK_LOG(Log::WARNING, log.abortedId, workflowLogCategory(), QString::fromLatin1(log.aborted),
                 Log::createLogParameter(QStringLiteral("message"), e.message()),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId));
    } else {
        TESK_LOG(Log::WARNING, log.abortedId, workflowLogCategory(), QString::fromLatin1(log.aborted),
                 Log::createLogParameter(QStringLiteral("message"), e.message()));
    }
}

// With nothing excluded, only ASCII letters, digits and "-._~" stay as they are: "a b.pdf" becomes
// "a%20b.pdf". The result is plain ASCII, so reading it as Latin-1 loses nothing.
QString replyFileName(const QString& fileName)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(fileName, QByteArray(), QByteArray()));
}

} // namespace processedfiledownload

using processedfiledownload::logAborted;
using processedfiledownload::replyFileName;

template<typename Private>
bool sendLocalOutput(AbstractDownloadFileBlock& block, StoredOutputStore<Private>& store,
                     typename Private::RequestId requestId, qint16 instanceId, const QString& dataId,
                     const QString& ownerPrefix, const QString& fileName, const QString& path, quint64 size,
                     const DownloadReaderLog& log)
{
    // The store is given this key on every read and on the abort, so it is built once. Including
    // the workflow id keeps two workflows that download the same data id apart: prefix "P", data
    // id "abc" and workflow 5 give "P_abc_5".
    const QString owner = QStringLiteral("%1_%2_%3")
                              .arg(ownerPrefix, dataId)
                              .arg(quint64(quintptr(block.workflowId())));
    const QString replyName = replyFileName(fileName);
    const QString contentType = QMimeDatabase().mimeTypeForFile(path).name();
    // Tells _endFailedDownload whether the reply has already begun when a read fails.
    bool piecesSent = false;
    try {
        for (;;) {
            QByteArray chunk;
            bool last = false;
            if (!store.readFromFile(requestId, instanceId, owner, chunk, last)) {
                TESK_LOG(Log::ERROR, log.readFailedId, workflowLogCategory(), QString::fromLatin1(log.readFailed),
                         Log::createLogParameter(QStringLiteral("dataId"), dataId));
                block._endFailedDownload(piecesSent);
                // Caught by the handler below, so a read failure also gets the WARNING line and
                // the abort, just as a failed send does.
                throw workflow::WorkflowException(QString::fromLatin1(log.abortText));
            }
            // Sent before the last mark is tested, so the final part goes out with its mark even
            // if it is empty. The size is that of the whole output, not of this chunk.
            block.sendChunk(chunk, last, replyName, qint64(size), contentType);
            piecesSent = true;
            if (last) {
                TESK_LOG(Log::DEBUG, log.doneId, workflowLogCategory(), QString::fromLatin1(log.done),
                         Log::createLogParameter(QString::fromLatin1(log.doneDataId), dataId));
                return true;
            }
        }
    } catch (const Exception& e) {
        // The channel's own failures (a front end that went away) come as
        // tesk::Exception, the block exchange's as WorkflowException.
        logAborted(log, e, dataId);
        // Must name the same request id and owner key as the reads above, or the store could not
        // match the abort to this read.
        store.abortFileReading(requestId, owner);
        return false;
    }
}

// The template's body is visible only in this source, so other sources link against these
// instantiations; a further storage needs its own. The request id is unsigned here and signed for
// the DLP storage, as each RequestId type says.
template bool sendLocalOutput<SanitizedStoragePrivate>(AbstractDownloadFileBlock&,
                                                       StoredOutputStore<SanitizedStoragePrivate>&, quint64, qint16,
                                                       const QString&, const QString&, const QString&,
                                                       const QString&, quint64, const DownloadReaderLog&);
template bool sendLocalOutput<DLPStoragePrivate>(AbstractDownloadFileBlock&, StoredOutputStore<DLPStoragePrivate>&,
                                                 qint64, qint16, const QString&, const QString&, const QString&,
                                                 const QString&, quint64, const DownloadReaderLog&);

template<typename Private>
bool sendNasOutput(AbstractDownloadFileBlock& block, StoredOutputStore<Private>& store,
                   const typename Private::RecordType& file, const QString& dataId, const DownloadReaderLog& log)
{
    const QString replyName = replyFileName(file.fileName);
    // Passed to each read so that the download carries on across calls. Being local, this
    // reference goes on return and on a throw alike, which is why no abort call follows a failure.
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    QString contentType;
    QByteArray chunk;
    bool last = false;
    QString error;
    // Outside the catch below: a download that cannot be opened is no
    // aborted read, and leaves the block for the engine to handle.
    bool read = store.readFromNAS(file, chunk, last, error, contentType, request);
    bool piecesSent = false;
    try {
        for (;;) {
            // Tested at the top of the loop so that the opening read and the later ones share one
            // failure path; if the opening read returns false, no piece has been sent yet.
            if (!read) {
                TESK_LOG(Log::ERROR, log.readFailedId, workflowLogCategory(), QString::fromLatin1(log.readFailed),
                         Log::createLogParameter(QStringLiteral("dataId"), dataId));
                block._endFailedDownload(piecesSent);
                throw workflow::WorkflowException(QString::fromLatin1(log.abortText));
            }
            block.sendChunk(chunk, last, replyName, qint64(file.fileSize), contentType);
            piecesSent = true;
            if (last) {
                TESK_LOG(Log::DEBUG, log.doneId, workflowLogCategory(), QString::fromLatin1(log.done),
                         Log::createLogParameter(QString::fromLatin1(log.doneDataId), dataId));
                return true;
            }
            // Inside the try, unlike the opening read: an exception here ends as an aborted
            // download with a false result instead of leaving the function.
            read = store.readFromNAS(file, chunk, last, error, contentType, request);
        }
    } catch (const Exception& e) {
        logAborted(log, e, dataId);
        return false;
    }
}

template bool sendNasOutput<SanitizedStoragePrivate>(AbstractDownloadFileBlock&,
                                                     StoredOutputStore<SanitizedStoragePrivate>&,
                                                     const SanitizedFile&, const QString&, const DownloadReaderLog&);
template bool sendNasOutput<DLPStoragePrivate>(AbstractDownloadFileBlock&, StoredOutputStore<DLPStoragePrivate>&,
                                               const WatermarkedFile&, const QString&, const DownloadReaderLog&);

} // namespace tesk::core
