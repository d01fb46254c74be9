// The quarantine service: files kept in network storage.
#include "core/storage/quarantine.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "common/extension/nsh2wire.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/nas/nasfile.h"
#include "core/nas/nasfile_p.h"
#include "core/storage/quarantine_p.h"

#include <QtCore/QThread>

#include <algorithm>

namespace tesk::core {

namespace {

// Each wait of a move into the storage's quarantine area, in milliseconds;
// never longer than a storage wait, so that shortened waits shorten it too.
int moveWaitTimeout()
{
    constexpr int MOVE_WAIT_TIMEOUT_MS = 30000;
    // A storage wait of 5000 gives 5000 here, one of 60000 gives 30000.
    return std::min(MOVE_WAIT_TIMEOUT_MS, nas::internal::waitTimeout());
}

QString callingThread()
{
    // The thread handle is a pointer type on some platforms, so it is cast to an integer that can
    // be printed.
    return QString::number(quintptr(QThread::currentThreadId()));
}

// Shared by the failures to start and to finish a move. The logged "id" is the calling thread, not
// a file.
void logMoveFailure(quint64 id, const QString& text, const QString& dataId, const QString& remoteFileId,
                    const QString& error)
{
    TESK_LOG(Log::ERROR, id, quarantineLogCategory(), text, Log::createLogParameter(QStringLiteral("dataId"), dataId),
             Log::createLogParameter(QStringLiteral("remoteFileId"), remoteFileId),
             Log::createLogParameter(QStringLiteral("error"), error),
             Log::createLogParameter(QStringLiteral("id"), callingThread()));
}

} // namespace

// The reason for a failure goes to the log; the caller's error argument is not written.
bool Quarantine::addFileRemote(const QuarantinedFile& file, const QString& /*owner*/, QString& /*error*/)
{
    TESK_LOG(Log::INFO, 4995, quarantineLogCategory(), QStringLiteral("Adding file to quarantine"),
             Log::createLogParameter(QStringLiteral("file_id"), file.id),
             Log::createLogParameter(QStringLiteral("data_id"), file.dataId));
    QString error;
    // Success needs both a true result and an empty error text; a true result with a text counts
    // as a failure.
    if (priv->addFile(file, error) && error.isEmpty())
        return true;
    TESK_LOG(Log::ERROR, 4996, quarantineLogCategory(), QStringLiteral("Error adding new file to quarantine"),
             Log::createLogParameter(QStringLiteral("file_id"), file.id),
             Log::createLogParameter(QStringLiteral("data_id"), file.dataId),
             Log::createLogParameter(QStringLiteral("reason"),
                                     QStringLiteral("Error occurred registering file into quarantine: %1").arg(error)));
    return false;
}

// Moves a file inside network storage with a POST that has no body: start the request, wait for
// its status, then read the answer to its end. No record is changed here; finalizeFileRemote()
// stores the path.
bool Quarantine::quarantineFileByNas(const QString& dataId, const QString& remoteFileId)
{
    static const QString initFailed = QStringLiteral("Error initializing nas request");
    static const QString finalizeFailed = QStringLiteral("Error finalizing nas request");
    CoreNetWorkedStorage* client = priv->networkStorage();
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    // Set beforehand because a null client ends the condition below before anything else can write
    // a reason.
    QString error = nas::NO_CLIENT_TEXT;
    // Only a network-storage id is ever sent.
    if (!client || !nas::isNasFile(remoteFileId)
        || !client->initiateRequest(tesk::nsh2::route::quarantineOf() + remoteFileId, HTTPMethod::POST,
                                    {{tesk::nsh2::header::contentLength(), 0}}, request, error)
        || !request->waitInitiateRequest(moveWaitTimeout(), error)) {
        // Without this, a wrong id would be logged with the preset text about a missing client.
        // When the client is missing too, the preset text stays.
        if (client && !nas::isNasFile(remoteFileId))
            error = QStringLiteral("not a network-storage file id");
        logMoveFailure(4997, initFailed, dataId, remoteFileId, error);
        return false;
    }
    int status = 0;
    QVariantMap headers;
    if (!request->waitCompleteRequest(moveWaitTimeout(), status, headers, error)) {
        logMoveFailure(4998, finalizeFailed, dataId, remoteFileId, error);
        return false;
    }
    QByteArray body;
    // The answer is read to its last piece even after status 200. The timeout applies to each
    // piece, so the whole read may take longer than one wait.
    for (bool last = false; !last;) {
        QByteArray piece;
        if (!request->waitResponseChunk(moveWaitTimeout(), piece, last, error)) {
            // A broken read is only a warning and ends the loop: the status has already arrived
            // and alone decides the result.
            TESK_LOG(Log::WARNING, 5003, quarantineLogCategory(), QStringLiteral("Get Response chunk via NAS failed"),
                     Log::createLogParameter(QStringLiteral("error"), error),
                     Log::createLogParameter(QStringLiteral("id"), callingThread()));
            break;
        }
        // The body serves only as error text, so the pieces of a successful answer are dropped.
        if (status != 200)
            body += piece;
    }
    if (status == 200)
        return true;
    // Status 404 with the body "gone" is logged as "nas_code: 404, error_msg: gone". The body is
    // inserted last, so a percent marker inside it is not taken for a placeholder.
    logMoveFailure(4998, finalizeFailed, dataId, remoteFileId,
                   QStringLiteral("Finalize request failed, nas_code: %1, error_msg: %2")
                       .arg(status)
                       .arg(QString::fromUtf8(body)));
    return false;
}

bool Quarantine::finalizeFileRemote(const QString& fileId, const QString& remoteFileId)
{
    TESK_LOG(Log::DEBUG, 4999, quarantineLogCategory(), QStringLiteral("Finalizing file"),
             Log::createLogParameter(QStringLiteral("id"), fileId));
    // Only the id and the path are filled in, since finalizing stores nothing but the path; the
    // other fields keep their defaults.
    QuarantinedFile record;
    record.id = fileId;
    record.path = remoteFileId;
    QString error;
    // This failure leaves no log line here, and the error text is not handed on.
    if (!priv->finalizeFile(record, error) || !error.isEmpty())
        return false;
    TESK_LOG(Log::INFO, 5000, quarantineLogCategory(), QStringLiteral("File successfully quarantined"),
             Log::createLogParameter(QStringLiteral("id"), fileId),
             Log::createLogParameter(QStringLiteral("remoteId"), remoteFileId));
    return true;
}

bool Quarantine::removeFileRemote(const QString& fileId)
{
    QString error;
    // An error text turns even a true result into false, so false alone does not prove that the
    // record still exists.
    if (priv->removeFile(fileId, error) && error.isEmpty())
        return true;
    TESK_LOG(Log::ERROR, 5002, quarantineLogCategory(), QStringLiteral("Error removing file from quarantine"),
             Log::createLogParameter(QStringLiteral("fileId"), fileId),
             Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

// Reads one piece per call. The caller keeps the request between calls: a null one starts the
// download, a set one continues it and file is then ignored, so reading another file needs a null
// request again.
bool Quarantine::readFromNAS(const QuarantinedFile& file, QByteArray& data, bool& last, QString& error,
                             std::shared_ptr<CoreNetworkedStorageRequest>& request)
{
    if (!request) {
        // A missing client or a path that is no network-storage id throws instead of returning
        // false, and error is left untouched.
        CoreNetWorkedStorage* client = priv->networkStorage();
        // Only a network-storage id ever reaches the storage.
        if (!client || !nas::isNasFile(file.path))
            throw Exception(QStringLiteral("Could not init request to NAS server"), 0);
        QString discarded;
        nas::initializeGetNasRequest(client, nas::NASProcessFileType::QUARANTINE, file.path, discarded, request);
    }
    // Reset before the read, so that the bytes and the end mark of the previous call are not
    // carried into this one.
    data.clear();
    last = false;
    return nas::getNASChunk(request, data, last, error);
}

} // namespace tesk::core
