#include "core/nas/corenetworkedstoragerequest.h"

#include "core/logcategory.h"
#include "core/nas/corenetworkedstorage.h"

#include "common/extension/nsh2wire.h"
#include "common/foundation/log/logger.h"

#include <chrono>

namespace tesk::core {

namespace {

namespace key = nsh2::key;

const QString NETWORKED_STORAGE_TIMEOUT_DETAIL = QStringLiteral("wait timeout");

} // namespace

CoreNetworkedStorageRequest::CoreNetworkedStorageRequest(CoreNetWorkedStorage* storage)
    : storage(storage)
{
}

CoreNetworkedStorageRequest::~CoreNetworkedStorageRequest()
{
    // What arrived may already end the stream: nothing to cancel then.
    QList<QVariantMap> taken;
    {
        std::lock_guard locker(mutex);
        taken.swap(pendingResults);
    }
    if (!errorUnreported)
        _handleResults(std::move(taken));
    if (!initiated || cancelled || lastChunk || _isError())
        return;
    QString error;
    if (!storage->completeRequest(connectionIndex, streamId, true, error))
        TESK_LOG(Log::DEBUG, 4695, workflowLogCategory(), QStringLiteral("Could not cancel a released request"),
                 Log::createLogParameter(QStringLiteral("error"), error));
}

void CoreNetworkedStorageRequest::addResult(QVariantMap&& answer)
{
    {
        std::lock_guard locker(mutex);
        pendingResults.append(std::move(answer));
    }
    resultsCondition.notify_one();
}

bool CoreNetworkedStorageRequest::_wait(int timeout)
{
    QList<QVariantMap> taken;
    bool woken = true;
    {
        std::unique_lock locker(mutex);
        const auto queued = [this] { return !pendingResults.isEmpty(); };
        if (timeout < 0)
            resultsCondition.wait(locker, queued);
        else
            woken = resultsCondition.wait_for(locker, std::chrono::milliseconds(timeout), queued);
        taken.swap(pendingResults);
    }
    if (woken)
        _handleResults(std::move(taken));
    return woken;
}

void CoreNetworkedStorageRequest::_handleResults(QList<QVariantMap>&& answers)
{
    for (const QVariantMap& answer : std::as_const(answers)) {
        lastRc = qint16(answer.value(key::rc()).toInt());
        if (_isError()) {
            errorText = answer.value(key::error()).toString();
            errorUnreported = true;
            return;
        }
        errorUnreported = false;
        ++handledAnswers;
        const QVariantMap output = answer.value(key::output()).toMap();
        switch (quint16(answer.value(key::mid()).toUInt())) {
        case nsh2::mid::OpenRequest:
            _handleInitResult(output);
            break;
        case nsh2::mid::ResponseHead:
            _handleHeadersResult(output);
            break;
        case nsh2::mid::ResponsePiece:
            _handleChunkResult(output, answer.value(key::rc()).toInt());
            break;
        default:
            break;
        }
    }
}

void CoreNetworkedStorageRequest::_handleInitResult(const QVariantMap& output)
{
    initiated = true;
    streamId = output.value(key::streamId()).toInt();
    connectionIndex = output.value(key::connectionIndex()).toULongLong();
}

void CoreNetworkedStorageRequest::_handleHeadersResult(const QVariantMap& output)
{
    statusCode = output.value(key::httpCode()).toInt();
    responseHeaders = output.value(key::headers()).toMap();
}

void CoreNetworkedStorageRequest::_handleChunkResult(const QVariantMap& output, int rc)
{
    lastChunk = rc == 0;
    QByteArray piece = output.value(key::chunk()).toByteArray();
    if (!piece.isEmpty())
        bodyPieces.push_back(std::move(piece));
}

bool CoreNetworkedStorageRequest::_isError() const
{
    return lastRc < 0;
}

void CoreNetworkedStorageRequest::_cancelRequestWhenTimeout()
{
    cancelled = true;
    QString error;
    if (!storage->completeRequest(connectionIndex, streamId, true, error))
        TESK_LOG(Log::WARNING, 5111, workflowLogCategory(),
                 QStringLiteral("Failed to cancel request when this request timeout"),
                 Log::createLogParameter(QStringLiteral("error"), error));
}

bool CoreNetworkedStorageRequest::_afterWait(bool woken, bool reached, QString& error)
{
    if (!woken) {
        error = NETWORKED_STORAGE_TIMEOUT_DETAIL;
        _cancelRequestWhenTimeout();
        return false;
    }
    // What came before an error is this wait's; the error is the next one's.
    if (errorUnreported && reached)
        return true;
    if (_isError()) {
        error = errorText;
        errorUnreported = false;
        return false;
    }
    return true;
}

bool CoreNetworkedStorageRequest::waitInitiateRequest(int timeout, QString& error)
{
    if (!initiated && errorUnreported)
        return _afterWait(true, false, error);
    const bool woken = initiated || _wait(timeout);
    return _afterWait(woken, initiated, error);
}

bool CoreNetworkedStorageRequest::waitAttachBodyChunk(QByteArray&& piece, int timeout, QString& error)
{
    return _attach(std::move(piece), timeout, error);
}

bool CoreNetworkedStorageRequest::waitAttachBodyChunk(const QByteArray& piece, int timeout, QString& error)
{
    return _attach(QByteArray(piece), timeout, error);
}

bool CoreNetworkedStorageRequest::_attach(QByteArray&& piece, int timeout, QString& error)
{
    if (statusCode != 0)
        return true;
    if (errorUnreported)
        return _afterWait(true, false, error);
    if (!storage->attachChunk(connectionIndex, streamId, std::move(piece), error))
        return false;
    const quint64 before = handledAnswers;
    const bool woken = _wait(timeout);
    return _afterWait(woken, handledAnswers != before, error);
}

bool CoreNetworkedStorageRequest::waitCompleteRequest(int timeout, int& status, QVariantMap& headers, QString& error)
{
    if (statusCode == 0) {
        if (errorUnreported)
            return _afterWait(true, false, error);
        if (!storage->completeRequest(connectionIndex, streamId, false, error))
            return false;
        const bool woken = statusCode != 0 || _wait(timeout);
        if (!_afterWait(woken, statusCode != 0, error))
            return false;
    }
    status = statusCode;
    headers = std::move(responseHeaders);
    responseHeaders = QVariantMap();
    return true;
}

bool CoreNetworkedStorageRequest::waitResponseChunk(int timeout, QByteArray& piece, bool& last, QString& error)
{
    if (bodyPieces.empty() && !lastChunk) {
        if (errorUnreported)
            return _afterWait(true, false, error);
        const bool woken = _wait(timeout);
        if (!_afterWait(woken, !bodyPieces.empty() || lastChunk, error))
            return false;
    }
    if (bodyPieces.empty()) {
        piece.clear();
    } else {
        piece = std::move(bodyPieces.front());
        bodyPieces.pop_front();
        // After the last piece the stream is over: nothing more to ask for.
        QString ignored;
        if (!lastChunk)
            storage->takeResponsePiece(connectionIndex, streamId, ignored);
    }
    last = lastChunk && bodyPieces.empty();
    return true;
}

bool CoreNetworkedStorageRequest::cancelRequest(QString& error)
{
    cancelled = true;
    return storage->completeRequest(connectionIndex, streamId, true, error);
}

} // namespace tesk::core
