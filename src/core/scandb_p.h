#pragma once

#include "core/coredbprivate.h"
#include "core/scanrequest.h"
#include "core/scanresult.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <memory>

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
