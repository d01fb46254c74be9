#pragma once

#include "core/coredbprivate.h"
#include "core/scanrequest.h"
#include "core/scanresult.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <map>
#include <memory>
#include <mutex>

namespace tesk::core {

// The scan database's private part: the "scan" schema (version 39), beside it
// the "cached_scan" (8) and "webhook" (0) schemas it checks at start-up.
// Every command method runs on the calling thread and takes no lock; a failed
// command is logged under "core.db" and never retried.
class ScanDbPrivate : public QObject, public CoreDbPrivate
{
    Q_OBJECT

public:
    ScanDbPrivate();
    // Withdraws the event booking and stops the retention first: a delivery
    // or a pass may be running on another thread.
    ~ScanDbPrivate() override;

    using CoreDbPrivate::init;
    // The store's start-up (schema "scan" checked, start-up clean-up in every
    // mode but the impersistent one), then the booking of the module's
    // "on_connection_failed_permanently". Throws tesk::Exception as
    // CoreDbPrivate::init does.
    void init(ServiceRegistry* registry) override;
    // Clears what an earlier run left incomplete, then arms the retention.
    void handleStandalone() override;
    // One retention call on the clean-up thread: up to ten slices of ten
    // requests older than cutOff, or this instance's whole history for 0.
    // true: call again at the next tick.
    bool doCleanup(qint64 cutOff) override;
    // Emits connectionFailedPermanently_signal() for the event of that exact
    // name; ignores every other. Runs on a thread of the module.
    void handleEvent(const QVariantMap& event) override;

    // Check the stored version of "cached_scan" (8) and of "webhook" (0),
    // storing it when none is; throw tesk::Exception on another version.
    void initCachedDb();
    void initWebhookDb();
    // Closes this instance's requests left in progress and drops its cached
    // requests, results and size estimates; each step runs whatever the
    // earlier ones did.
    void clearIncompleteRequests();

    // The extracted-size estimate of a root request of any instance; the
    // outputs stay as the caller set them when there is none. false: the
    // command failed.
    bool getEstSize(quint64 requestId, qint16 instanceId, quint64& estimatedSize, quint64& currentSize) const;
    // The request of a data id, of any instance, as a new copy; request is
    // reset first. false when the command failed (error holds the module's
    // text) or nothing could be read.
    bool getScanRequestByDataId(const QString& dataId, std::unique_ptr<ScanRequest>& request, QString& error) const;
    // The number of children linked to a request, -1 when it cannot be read.
    int _updateRequestIdNumberOfDirectChild(quint64 requestId) const;

    // Intake. Each sends one command and answers whether it succeeded; error
    // receives the module's text on failure and is never cleared.

    // Stores a new file request In Progress. On success stamps this
    // instance's id and name and sets requestId to the id the database
    // assigned (0 when no row came back); on failure sets requestId to 0.
    bool newScanRequest(ScanRequest& request, QString& error);
    // Stores a new batch In Progress, as newScanRequest() does, except that a
    // failure leaves requestId as it was.
    bool newBatchRequest(ScanRequest& request, QString& error);
    // Writes what the download produced (size, hashes, verdicts, download
    // state) into this instance's row of the request.
    bool updateScanRequest(ScanRequest& request, QString& error);
    // Takes a request the hub stored over for this instance with its rule,
    // user and skip-hash flag; a failure is not logged.
    bool updateRequestFromHub(ScanRequest& request, QString& error);

    // Finalization and links; each logs its failure.

    // Stores one engine result of a request.
    void _newScanResult(const ScanResult& result, QString& error);
    // Writes the finished request, then its results in order (a failed one
    // does not stop the next) and, when it has linked children, its children
    // summary. counter receives the number the write answered. false: the
    // request or its summary could not be written.
    bool finalizeScanRequest(ScanRequest& request, const QList<ScanResult>& results, int& counter);
    // The children summary: worst child, total and linked children.
    bool _finalizeExtracted(const ScanRequest& request);
    bool finalizeBatch(ScanRequest& request, QString& error);
    // -1 as batchInstanceId is this instance.
    bool linkToBatch(quint64 requestId, quint64 batchRequestId, qint64 batchInstanceId, QString& error);
    bool linkArchive(quint64 requestId, quint64 archiveRequestId, QString& error);
    // Marks the link of a child unclean unless its verdict is No Threat
    // Detected, for which nothing is sent.
    bool updateStatusLinkArchive(quint64 requestId, const Verdict& verdict, QString& error);
    // allowed: the stored blocked flag of the request is 0; false before the
    // command and whenever it answers nothing ("Allowed status not found").
    bool getAllowed(quint64 requestId, bool& allowed, QString& error);

    // Keeps a request under a data id, deleting one already kept there.
    void addPendingDataId(const QString& dataId, std::unique_ptr<ScanRequest> request);
    // Deletes the request kept under the data id, if any.
    void removePendingDataId(const QString& dataId);

    // The origin a request type text names (exact, case-sensitive); Unknown
    // for any other text. Any thread.
    static Origin stringToOrigin(const QString& requestType);

Q_SIGNALS:
    // The module gave up reconnecting to the database server.
    void connectionFailedPermanently_signal();

private:
    // Resolves the first row of a request reference (request id, type,
    // instance id) into a request.
    bool _parseAndGetRequest(const QVariant& result, std::unique_ptr<ScanRequest>& request) const;
    // Null for an unknown type, a failed command or a missing row.
    std::unique_ptr<ScanRequest> _getRequestFromRequestId(quint64 requestId, const QString& requestType,
                                                          qint16 instanceId) const;
    // The check of initCachedDb() and initWebhookDb().
    void checkSchemaVersion(const QString& name, int expected) const;
    // Sends a command; a failure is logged as ERROR logId with the text
    // failure and the module's message as "error", or asWarning as WARNING
    // with it as "reason".
    bool invokeLogged(const QString& command, const QVariantList& arguments, QVariant& result, QString& error,
                      int logId, const QString& failure, bool asWarning = false) const;

    friend class ScanDbTestAccess;
    std::mutex pendingMutex; // guards pendingRequests alone
    std::map<QString, std::unique_ptr<ScanRequest>> pendingRequests;
};

// Conversions between records and the positional rows of the database
// module. Stateless; any thread.
namespace scanrows {

// The column at index, or an invalid QVariant past the row's end: a short
// row converts its missing columns as invalid values.
QVariant getValueFromQueryResult(const QList<QVariant>& row, int index);

// A file request from a 52-column file row; parentDataId becomes its parent.
// Every column is assigned, a missing one as 0, false or empty text, except
// that duration and scanDuration then stay -1.
std::unique_ptr<ScanRequest> fillFile(const QList<QVariant>& row, const QString& parentDataId);
// A batch from a 23-column batch row; the fields a batch row lacks keep their defaults.
std::unique_ptr<ScanRequest> fillBatch(const QList<QVariant>& row);

// The compact JSON array of the verdict numbers, in the set's order; "[]" when empty.
QString verdictsSetToJson(const QSet<Verdict>& verdicts);
// The set of the numbers of a JSON array text, each cut to 16 bits; empty
// for an empty text or one that is not an array.
QSet<Verdict> jsonToVerdictSet(const QString& json);

// The 13 arguments that store a result: the instance id, then the result's
// fields with scanDuration cut to its low 32 bits.
QVariantList scanResultArguments(qint16 instanceId, const ScanResult& result);
// A result from a 13-column stored result row, starting from a default one.
ScanResult fillResult(const QList<QVariant>& row);

} // namespace scanrows

} // namespace tesk::core
