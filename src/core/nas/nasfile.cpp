#include "core/nas/nasfile.h"

#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/nas/nasfile_p.h"

#include "common/extension/nsh2wire.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"

#include <QtCore/QMap>
#include <QtCore/QVariantMap>

#include <atomic>

namespace tesk::core::nas {

namespace {

namespace header = tesk::nsh2::header;
namespace processType = tesk::nsh2::processType;

const QMap<NASProcessFileType, QString> g_process_type_to_string{
    {NASProcessFileType::ORIGIN, processType::origin()},
    {NASProcessFileType::DLP, processType::dlp()},
    {NASProcessFileType::CDR, processType::cdr()},
    {NASProcessFileType::PROCESS, processType::process()},
    {NASProcessFileType::QUARANTINE, processType::quarantine()},
};
const QString UNKNOWN_STRING = QStringLiteral("UNKNOWN");

constexpr int NAS_WAIT_TIMEOUT_MS = 150000;
std::atomic<int> g_waitTimeout{NAS_WAIT_TIMEOUT_MS};

const QString COULD_NOT_INIT_TEXT = QStringLiteral("Could not init request to NAS server");
const QString REQUEST_FAILED_TEXT = QStringLiteral("Request to NAS server failed");

QString kindText(NASProcessFileType kind)
{
    return g_process_type_to_string.value(kind, UNKNOWN_STRING);
}

QString filePath(const QString& fileId)
{
    return tesk::nsh2::route::fileOf() + fileId;
}

void logWarning(quint64 id, const QString& text, const QString& error)
{
    TESK_LOG(Log::WARNING, id, workflowLogCategory(), text, Log::createLogParameter(QStringLiteral("error"), error));
}

[[noreturn]] void fail(const QString& text)
{
    throw tesk::Exception(text, 0);
}

// Opens the request and waits for its acknowledgement, with the log ids of
// the caller's operation; throws like the upload and the download.
void openAcknowledged(CoreNetWorkedStorage* client, const QString& path, HTTPMethod method, QVariantMap&& headers,
                      std::shared_ptr<CoreNetworkedStorageRequest>& request, quint64 refusedId, quint64 unansweredId)
{
    QString error;
    if (!client->initiateRequest(path, method, std::move(headers), request, error)) {
        logWarning(refusedId, COULD_NOT_INIT_TEXT, error);
        fail(COULD_NOT_INIT_TEXT);
    }
    if (!request->waitInitiateRequest(internal::waitTimeout(), error)) {
        logWarning(unansweredId, REQUEST_FAILED_TEXT, error);
        fail(REQUEST_FAILED_TEXT);
    }
}

} // namespace

namespace internal {

bool isLowerHex(const QString& text, qsizetype length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

int waitTimeout()
{
    return g_waitTimeout.load();
}

WaitTimeoutOverride::WaitTimeoutOverride(int milliseconds)
    : m_previous(g_waitTimeout.exchange(milliseconds))
{
}

WaitTimeoutOverride::~WaitTimeoutOverride()
{
    g_waitTimeout.store(m_previous);
}

} // namespace internal

bool isNasFile(const QString& path)
{
    return internal::isLowerHex(path, tesk::nsh2::FileIdLength);
}

void initializePostNasRequest(CoreNetWorkedStorage* client, NASProcessFileType kind, const QString& /*fileId*/,
                              const QString& /*dataId*/, unsigned long long size, const QString& contentType,
                              std::shared_ptr<CoreNetworkedStorageRequest>& request)
{
    QVariantMap headers{{header::fileProcessType(), kindText(kind)},
                        {header::skipHashesCalculation(), false},
                        {header::contentLength(), quint64(size)},
                        {header::contentType(), contentType}};
    openAcknowledged(client, tesk::nsh2::route::file(), HTTPMethod::POST, std::move(headers), request, 4968, 4969);
}

void writeFileUsingNasStorage(const std::shared_ptr<CoreNetworkedStorageRequest>& request, const QByteArray& piece)
{
    QString error;
    if (!request->waitAttachBodyChunk(piece, internal::waitTimeout(), error))
        fail(QStringLiteral("Failed to write chunk to body, error: %1").arg(error));
}

void finalizeFileUsingNasStorage(const std::shared_ptr<CoreNetworkedStorageRequest>& request, QString& storedFileId)
{
    int status = 0;
    QVariantMap headers;
    QString error;
    if (!request->waitCompleteRequest(internal::waitTimeout(), status, headers, error))
        fail(QStringLiteral("Failed to finalize request, error: %1").arg(error));
    if (status != 200)
        fail(QStringLiteral("Finalize request failed, code: %1, error: %2").arg(status).arg(error));
    storedFileId = headers.value(header::fileId()).toString();
}

void initializeGetNasRequest(CoreNetWorkedStorage* client, NASProcessFileType kind, const QString& fileId,
                             QString& contentType, std::shared_ptr<CoreNetworkedStorageRequest>& request)
{
    openAcknowledged(client, filePath(fileId), HTTPMethod::GET, {{header::fileProcessType(), kindText(kind)}},
                     request, 4970, 4971);
    int status = 0;
    QVariantMap headers;
    QString error;
    if (!request->waitCompleteRequest(internal::waitTimeout(), status, headers, error))
        fail(QStringLiteral("Failed to request response, error: %1").arg(error));
    if (status != 200)
        fail(QStringLiteral("Request failed, http_code=%1").arg(status));
    const QVariant type = headers.value(header::contentType());
    contentType = type.isValid() ? type.toString() : tesk::nsh2::route::octetStream();
}

bool getNASChunk(const std::shared_ptr<CoreNetworkedStorageRequest>& request, QByteArray& piece, bool& last,
                 QString& error)
{
    return request->waitResponseChunk(internal::waitTimeout(), piece, last, error);
}

bool isFileExistOnNas(CoreNetWorkedStorage* client, NASProcessFileType kind, const QString& fileId,
                      unsigned long long& size)
{
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    QString error;
    if (!client->initiateRequest(filePath(fileId), HTTPMethod::HEAD, {{header::fileProcessType(), kindText(kind)}},
                                 request, error)) {
        logWarning(4972, COULD_NOT_INIT_TEXT, error);
        return false;
    }
    if (!request->waitInitiateRequest(internal::waitTimeout(), error)) {
        logWarning(4973, REQUEST_FAILED_TEXT, error);
        return false;
    }
    int status = 0;
    QVariantMap headers;
    if (!request->waitCompleteRequest(internal::waitTimeout(), status, headers, error)) {
        TESK_LOG(Log::WARNING, 4974, workflowLogCategory(), QStringLiteral("Getting request headers failed"),
                 Log::createLogParameter(QStringLiteral("http_code"), QString::number(status)),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    if (status != 200)
        return false;
    size = headers.value(header::fileSize()).toULongLong();
    return true;
}

bool deleteFileOnNas(CoreNetWorkedStorage* client, NASProcessFileType kind, const QString& fileId, int& status,
                     QString& error)
{
    status = 0;
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    QVariantMap headers;
    if (!client->initiateRequest(filePath(fileId), HTTPMethod::DELETE, {{header::fileProcessType(), kindText(kind)}},
                                 request, error)
        || !request->waitInitiateRequest(internal::waitTimeout(), error)
        || !request->waitCompleteRequest(internal::waitTimeout(), status, headers, error))
        return false;
    return status == 200;
}

} // namespace tesk::core::nas
