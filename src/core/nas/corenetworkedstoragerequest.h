#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tesk::core {

class CoreNetWorkedStorage;

// One exchange with the network storage, created by
// CoreNetWorkedStorage::initiateRequest() and owned by the shared pointer
// its opener receives there.
//
// The module's threads hand answers in with addResult(), which only queues
// them under the mutex. Everything else runs on the thread that drives the
// exchange (one at a time; successive calls may come from different
// threads), which takes the whole queue at each wait and handles it after
// unlocking. Time-outs are in milliseconds, negative waits without limit.
// A wait that runs out answers "wait timeout" and cancels the request
// through the module. An answer with a negative "rc" puts the request in
// error and drops the answers behind it in that batch; it fails the wait
// that handles it, unless answers before it in the batch gave that wait
// what it waited for: then it fails the next wait, after the body pieces
// that came before it have been handed out. So the outcome never depends
// on how the module's answers were batched. Every wait returns true on
// success. A response status is not judged here.
//
// Order of use: waitInitiateRequest(); waitAttachBodyChunk() per body
// piece; waitCompleteRequest(); waitResponseChunk() until last is true.
// cancelRequest() may come at any time after the acknowledgement.
//
// The module sends a response body only as fast as it is read: each piece
// waitResponseChunk() hands out lets it send one more, so no more than
// nsh2::ResponseWindow pieces wait here however slow the reader. A request
// released while its stream may still be open (a reader that stopped
// half-way, an error path) cancels it, so the module reads no further.
class CoreNetworkedStorageRequest
{
public:
    // The client sends pieces, the completion and cancellations; it lives
    // for the whole run.
    explicit CoreNetworkedStorageRequest(CoreNetWorkedStorage* storage);
    virtual ~CoreNetworkedStorageRequest();

    // Any thread.
    void addResult(QVariantMap&& answer);

    bool waitInitiateRequest(int timeout, QString& error);
    // Sends the piece and waits for one answer; true without sending once
    // the response head has arrived.
    bool waitAttachBodyChunk(QByteArray&& piece, int timeout, QString& error);
    bool waitAttachBodyChunk(const QByteArray& piece, int timeout, QString& error);
    // Ends the request body and waits for the head; when the head has
    // already arrived, returns it without sending. The headers are moved out.
    bool waitCompleteRequest(int timeout, int& status, QVariantMap& headers, QString& error);
    // The next body piece as the module delivered it (waiting for one when
    // none is queued; empty when the awaited answer brought none); last with
    // the final piece. One piece a call, so that what a reader forwards in
    // one frame never grows with the pieces that piled up while it was busy.
    bool waitResponseChunk(int timeout, QByteArray& piece, bool& last, QString& error);
    // Asks the module to cancel; no wait.
    bool cancelRequest(QString& error);

private:
    bool _wait(int timeout);
    void _handleResults(QList<QVariantMap>&& answers);
    void _handleInitResult(const QVariantMap& output);
    void _handleHeadersResult(const QVariantMap& output);
    void _handleChunkResult(const QVariantMap& output, int rc);
    bool _isError() const;
    void _cancelRequestWhenTimeout();
    // Shared by the two piece overloads once the piece is ours.
    bool _attach(QByteArray&& piece, int timeout, QString& error);
    // The end of every wait: the timeout's cancellation or the error state;
    // reached: this wait got what it waited for.
    bool _afterWait(bool woken, bool reached, QString& error);

    CoreNetWorkedStorage* storage;
    // Standard primitives keep ThreadSanitizer runs meaningful: a request
    // is often made where a released one lay, which Qt's annotated mutex
    // reports as a lock of a destroyed one.
    std::mutex mutex;
    std::condition_variable resultsCondition;
    QList<QVariantMap> pendingResults; // guarded by mutex
    qint16 lastRc = 0;
    QString errorText;
    bool initiated = false;
    quint64 connectionIndex = 0;
    int streamId = -1;
    int statusCode = 0;
    QVariantMap responseHeaders;
    std::deque<QByteArray> bodyPieces;
    bool lastChunk = false;
    // An error answer that no wait has returned yet.
    bool errorUnreported = false;
    // Answers handled without an error, so that a wait sees whether one came.
    quint64 handledAnswers = 0;
    // The stream was cancelled from here.
    bool cancelled = false;
};

} // namespace tesk::core
