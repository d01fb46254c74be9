#include "core/scandb/scandb_p.h"

#include "common/extension/outage.h"
#include "common/extension/dbpgwire.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/logcategory.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>

namespace tesk::core {

namespace {

constexpr int SCAN_SCHEMA_VERSION = 39;
constexpr int CACHED_SCAN_SCHEMA_VERSION = 8;
constexpr int WEBHOOK_SCHEMA_VERSION = 0;

// Retention: one call deletes at most this many slices of this many
// requests, and hands the shared clean-up thread back after a slow slice.
constexpr int CLEANUP_SLICE_REQUESTS = 10;
constexpr int CLEANUP_SLICES_PER_CALL = 10;
constexpr qint64 CLEANUP_SLOW_SLICE_MS = 300;

const QHash<QString, Origin> STRING_TO_ORIGIN = {
    {QStringLiteral("rest"), Origin::Rest},
    {QStringLiteral("batch"), Origin::Batch},
    {QStringLiteral("extracted"), Origin::Extracted},
    {QStringLiteral("batched"), Origin::Batched},
};

// Reads the columns of one row by position, each with the conversion its
// field takes.
class RowReader
{
public:
    explicit RowReader(const QList<QVariant>& row)
        : m_row(row)
    {
    }

    QVariant at(int index) const { return scanrows::getValueFromQueryResult(m_row, index); }
    QString text(int index) const { return at(index).toString(); }
    quint64 u64(int index) const { return at(index).toULongLong(); }
    qint64 i64(int index) const { return at(index).toLongLong(); }
    quint32 u32(int index) const { return at(index).toUInt(); }
    qint32 i32(int index) const { return at(index).toInt(); }
    quint16 u16(int index) const { return quint16(at(index).toUInt()); }
    Verdict verdict(int index) const { return Verdict(u16(index)); }
    bool flag(int index) const { return at(index).toBool(); }
    // -1 for a missing or typeless column, such as an unfinished duration.
    qint64 i64OrMinusOne(int index) const
    {
        const QVariant value = at(index);
        return value.isValid() ? value.toLongLong() : -1;
    }
    QSet<Verdict> verdictSet(int index) const { return scanrows::jsonToVerdictSet(text(index)); }
    QVariantList jsonArray(int index) const
    {
        const QString json = text(index);
        return json.isEmpty() ? QVariantList() : jsonToList(json);
    }
    QVariantMap jsonMap(int index) const { return jsonToMap(text(index)); }

private:
    const QList<QVariant>& m_row;
};

// The first row of a command's rows; empty when there is none.
QVariantList firstRowOf(const QVariant& result)
{
    const QVariantList rows = result.toList();
    return rows.isEmpty() ? QVariantList() : rows.constFirst().toList();
}

// Columns 0 to 13, the same in file and batch rows.
void fillRequestHead(const RowReader& row, ScanRequest& request)
{
    request.requestId = row.u64(0);
    request.requestType = row.text(1);
    request.userAgent = row.text(2);
    request.dataId = row.text(3);
    request.uploadTimestamp = row.u64(4);
    request.startTime = row.u64(5);
    request.duration = row.i64OrMinusOne(6);
    request.verdict = row.verdict(7);
    request.blocked = row.flag(8);
    request.blockedReason = row.verdictSet(9);
    request.source = row.text(10);
    request.ruleId = row.u32(11);
    request.rule = row.text(12);
    request.userId = row.u32(13);
}

const QString TYPE_MEMBER = QStringLiteral("type");
const QString FILE_TYPE_INFO_MEMBER = QStringLiteral("filetype_info");

// A member of a JSON object as text; empty when absent.
QString memberText(const QVariantMap& object, const QString& key)
{
    return object.value(key).toString();
}

// Columns 0 to 4, 6 and 7, the same in brief and filtered child rows.
void fillBriefFields(const RowReader& row, BriefScanRequestInfo& info)
{
    info.requestId = row.u64(0);
    info.dataId = row.text(1);
    info.displayName = row.text(2);
    info.blockedReason = row.verdictSet(3);
    info.verdict = row.verdict(4);
    info.actionRan = row.text(6);
    info.actionFailed = row.text(7);
}

} // namespace

ScanDbPrivate::ScanDbPrivate()
    : CoreDbPrivate(QStringLiteral("scan"), SCAN_SCHEMA_VERSION)
{
}

ScanDbPrivate::~ScanDbPrivate()
{
    withdrawBookings();
    stopCleanup();
}

void ScanDbPrivate::init(ServiceRegistry* registry)
{
    CoreDbPrivate::init(registry);
    book(dbpg::event::connectionFailedPermanently());
}

void ScanDbPrivate::handleStandalone()
{
    clearIncompleteRequests();
    CoreDbPrivate::handleStandalone();
}

void ScanDbPrivate::handleEvent(const QVariantMap& event)
{
    if (event.value(QStringLiteral("event")).toString() == dbpg::event::connectionFailedPermanently())
        Q_EMIT connectionFailedPermanently_signal();
}

bool ScanDbPrivate::doCleanup(qint64 cutOff)
{
    QVariant result;
    QString error;
    if (cutOff == 0) {
        const bool deleted = invoke(QStringLiteral("scan.deleteAll"), QVariantList{qint16(instanceId)}, result, error);
        // Counted also when it failed: it may have deleted rows first.
        ++deletionsEnded;
        if (!deleted) {
            TESK_LOG(Log::WARNING, 4057, scanDbLogCategory(), QStringLiteral("Could not delete all records"),
                     Log::createLogParameter(QStringLiteral("reason"), error));
        }
        // Everything is tried once; the next reminder or request tries again.
        return false;
    }

    QElapsedTimer overall;
    overall.start();
    for (int slice = 1;; ++slice) {
        QElapsedTimer sliceTimer;
        sliceTimer.start();
        result = QVariant();
        const bool sliced = invoke(QStringLiteral("scan.deleteRequestsAfterTime"),
                                   QVariantList{qint16(instanceId), cutOff, CLEANUP_SLICE_REQUESTS}, result, error,
                                   nullptr, true);
        ++deletionsEnded;
        if (!sliced) {
            TESK_LOG(Extension::besideDatabaseOutage(Log::WARNING), 4058, scanDbLogCategory(),
                     QStringLiteral("Failed to delete records"),
                     Log::createLogParameter(QStringLiteral("reason"), error));
            return true;
        }
        const QVariantList rows = result.toList();
        if (rows.isEmpty()) {
            TESK_LOG(Log::WARNING, 2646, scanDbLogCategory(), QStringLiteral("Could not delete records"),
                     Log::createLogParameter(QStringLiteral("reason"), error));
            return true;
        }
        const quint64 deleted = rows.constFirst().toList().value(0).toULongLong();
        if (deleted == 0) {
            TESK_LOG(Log::DEBUG, 4059, scanDbLogCategory(), QStringLiteral("No more records to delete"));
            return false;
        }
        if (sliceTimer.elapsed() > CLEANUP_SLOW_SLICE_MS) {
            TESK_LOG(Log::DEBUG, 4442, scanDbLogCategory(),
                     QStringLiteral("Let other other request do cleanup first"));
            return true;
        }
        TESK_LOG(Log::DEBUG, 4443, scanDbLogCategory(), QStringLiteral("Single cleanup done"),
                 Log::createLogParameter(QStringLiteral("schema"), schemaName),
                 Log::createLogParameter(QStringLiteral("row affected"), deleted),
                 Log::createLogParameter(QStringLiteral("start_point"), cutOff),
                 Log::createLogParameter(QStringLiteral("elapsed"), overall.elapsed()));
        if (slice == CLEANUP_SLICES_PER_CALL) {
            TESK_LOG(Log::DEBUG, 4060, scanDbLogCategory(), QStringLiteral("Cleanup done"),
                     Log::createLogParameter(QStringLiteral("schema"), schemaName),
                     Log::createLogParameter(QStringLiteral("start_point"), cutOff),
                     Log::createLogParameter(QStringLiteral("elapsed"), overall.elapsed()));
            return true;
        }
    }
}

void ScanDbPrivate::checkSchemaVersion(const QString& name, int expected) const
{
    const int stored = getDbSchemaVersion(name);
    if (stored < 0) {
        setDbSchemaVersion(expected, name);
        return;
    }
    if (stored != expected) {
        throw Exception(QStringLiteral("Schema version doesn't match expected version, expected = %1, actually = %2")
                            .arg(expected)
                            .arg(stored),
                        0);
    }
}

void ScanDbPrivate::initCachedDb()
{
    checkSchemaVersion(QStringLiteral("cached_scan"), CACHED_SCAN_SCHEMA_VERSION);
}

void ScanDbPrivate::initWebhookDb()
{
    checkSchemaVersion(QStringLiteral("webhook"), WEBHOOK_SCHEMA_VERSION);
}

void ScanDbPrivate::clearIncompleteRequests()
{
    struct Step
    {
        QString command;
        QVariantList arguments;
        int logId;
        QString failure;
    };
    const qint16 instance = qint16(instanceId);
    // Open batches are closed as Failed.
    const QVariantList closing{instance, quint16(Verdict::InProgress), qint16(0), quint16(Verdict::Failed)};
    const Step steps[] = {
        {QStringLiteral("scan.closeIncompletedRequests"), closing, 4046,
         QStringLiteral("Failed to clean incompleted requests")},
        {QStringLiteral("cached_scan.clearCachedRequests"), {instance}, 4419,
         QStringLiteral("Failed to clean cached requests")},
        {QStringLiteral("cached_scan.clearCachedScanResults"), {instance}, 4420,
         QStringLiteral("Failed to clean cached scan results")},
        {QStringLiteral("cached_scan.clearCachedEstimateSize"), {instance}, 4421,
         QStringLiteral("Failed to clean cached estimate size")},
    };
    for (const Step& step : steps) {
        QVariant result;
        QString error;
        if (!invoke(step.command, QVariant(step.arguments), result, error)) {
            TESK_LOG(Log::ERROR, step.logId, scanDbLogCategory(), step.failure,
                     Log::createLogParameter(QStringLiteral("error"), error));
        }
    }
}

bool ScanDbPrivate::failFilesLeftInProgress(qint64 nowMs, QList<std::pair<QString, QString>>& failed,
                                            QString& error) const
{
    // The reasons FinalizeScanResult gives a file whose scan failed.
    const QString reasons = scanrows::verdictsSetToJson({Verdict::Failed, Verdict::ScanFailed});
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.failFilesLeftInProgress"),
                      {qint16(instanceId), quint16(Verdict::Failed), quint16(Verdict::InProgress), reasons, nowMs},
                      result, error, 4047, QStringLiteral("Could not finish the files an earlier run left in progress")))
        return false;
    for (const QVariant& row : result.toList()) {
        const QVariantList columns = row.toList();
        failed.append({scanrows::getValueFromQueryResult(columns, 0).toString(),
                       scanrows::getValueFromQueryResult(columns, 1).toString()});
    }
    return true;
}

bool ScanDbPrivate::getEstSize(quint64 requestId, qint16 requestInstanceId, quint64& estimatedSize,
                               quint64& currentSize) const
{
    QVariant result;
    QString error;
    const bool ok = invoke(QStringLiteral("cached_scan.getSizeEst"), QVariantList{requestId, requestInstanceId},
                           result, error);
    if (!ok) {
        TESK_LOG(Log::ERROR, 4424, scanDbLogCategory(), QStringLiteral("Failed to get estimated extraction size"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    const QVariantList row = firstRowOf(result);
    if (!row.isEmpty()) {
        estimatedSize = scanrows::getValueFromQueryResult(row, 0).toULongLong();
        currentSize = scanrows::getValueFromQueryResult(row, 1).toULongLong();
    }
    return ok;
}

bool ScanDbPrivate::getScanRequestByDataId(const QString& dataId, std::unique_ptr<ScanRequest>& request,
                                           QString& error) const
{
    request.reset();
    QVariant result;
    if (!invoke(QStringLiteral("scan.getRequestIdByDataId"), QVariantList{dataId}, result, error)) {
        TESK_LOG(Log::ERROR, 4237, scanDbLogCategory(), QStringLiteral("Failed to get request by dataid"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    return _parseAndGetRequest(result, request);
}

bool ScanDbPrivate::_parseAndGetRequest(const QVariant& result, std::unique_ptr<ScanRequest>& request) const
{
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        TESK_LOG(Log::DEBUG, 4445, scanDbLogCategory(), QStringLiteral("No scan result from database"));
        return false;
    }
    const QVariantList row = rows.constFirst().toList();
    if (row.isEmpty()) {
        TESK_LOG(Log::WARNING, 4446, scanDbLogCategory(), QStringLiteral("No result from row"));
        return false;
    }
    // Instance ids keep their full width: one above 255 cut to a byte would
    // name another instance's request.
    request = _getRequestFromRequestId(scanrows::getValueFromQueryResult(row, 0).toULongLong(),
                                       scanrows::getValueFromQueryResult(row, 1).toString(),
                                       qint16(scanrows::getValueFromQueryResult(row, 2).toInt()));
    if (!request) {
        TESK_LOG(Log::WARNING, 4447, scanDbLogCategory(), QStringLiteral("Failed to parse scan result from database"));
        return false;
    }
    return true;
}

std::unique_ptr<ScanRequest> ScanDbPrivate::_getRequestFromRequestId(quint64 requestId, const QString& requestType,
                                                                     qint16 requestInstanceId) const
{
    QString mainCommand = QStringLiteral("scan.getFile");
    QString parentCommand;
    switch (stringToOrigin(requestType)) {
    case Origin::Batch:
        mainCommand = QStringLiteral("scan.getBatch");
        break;
    case Origin::Batched:
        parentCommand = QStringLiteral("scan.getBatchParentDataId");
        break;
    case Origin::Extracted:
        parentCommand = QStringLiteral("scan.getArchiveParentDataId");
        break;
    case Origin::Rest:
        break;
    case Origin::Unknown:
        return nullptr;
    }

    const QVariantList key{requestId, requestInstanceId};
    QVariant result;
    QString error;
    if (!invoke(mainCommand, QVariant(key), result, error)) {
        TESK_LOG(Log::ERROR, 4451, scanDbLogCategory(), QStringLiteral("Failed to get scan request"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return nullptr;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return nullptr;
    const QVariantList row = rows.constFirst().toList();
    if (mainCommand == QLatin1String("scan.getBatch"))
        return scanrows::fillBatch(row);

    QString parentDataId;
    if (!parentCommand.isEmpty()) {
        QVariant parent;
        if (!invoke(parentCommand, QVariant(key), parent, error)) {
            TESK_LOG(Log::ERROR, 4452, scanDbLogCategory(), QStringLiteral("Failed to get parent request data id"),
                     Log::createLogParameter(QStringLiteral("error"), error));
            return nullptr;
        }
        const QVariantList parentRow = firstRowOf(parent);
        if (parentRow.isEmpty())
            return nullptr;
        parentDataId = parentRow.constFirst().toString();
    }
    std::unique_ptr<ScanRequest> request = scanrows::fillFile(row, parentDataId);
    if (request->extractedNum == -1)
        request->extractedNum = _updateRequestIdNumberOfDirectChild(requestId);
    return request;
}

int ScanDbPrivate::_updateRequestIdNumberOfDirectChild(quint64 requestId) const
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("scan.updateNumberOfDirectChildren"), QVariantList{requestId}, result, error)) {
        TESK_LOG(Log::ERROR, 4450, scanDbLogCategory(), QStringLiteral("Failed to update number of direct children"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return -1;
    }
    const QVariantList row = firstRowOf(result);
    return row.isEmpty() ? -1 : row.constFirst().toInt();
}

Origin ScanDbPrivate::stringToOrigin(const QString& requestType)
{
    return STRING_TO_ORIGIN.value(requestType, Origin::Unknown);
}

namespace scanrows {

QVariant getValueFromQueryResult(const QList<QVariant>& row, int index)
{
    return index >= 0 && index < row.size() ? row.at(index) : QVariant();
}

std::unique_ptr<ScanRequest> fillFile(const QList<QVariant>& columns, const QString& parentDataId)
{
    const RowReader row(columns);
    auto request = std::make_unique<ScanRequest>();
    fillRequestHead(row, *request);
    request->md5 = row.text(14);
    request->sha1 = row.text(15);
    request->sha256 = row.text(16);
    request->displayName = row.text(17);
    request->size = row.u64(18);
    request->workflow = row.text(19);
    request->scanDuration = row.i64OrMinusOne(20);
    request->actionRan = row.text(21);
    request->actionFailed = row.text(22);
    request->filetypeDetails = row.text(23);
    request->extractionDetails = row.text(24);
    request->vulnerabilityDetails = row.text(25);
    request->sanitizedDetails = row.text(26);
    request->dlpDetails = row.text(27);
    request->yaraDetails = row.text(28);
    request->metadata = row.text(29);
    request->isSkipHash = row.flag(30);
    request->avEngineCount = row.u32(31);
    request->worstRequestId = row.u64(32);
    request->extractedNum = row.i64(33);
    request->totalExtractedNum = row.u64(34);
    request->callbackUrl = row.text(35);
    request->callbackStatus = row.u32(36);
    request->callbackRetry = row.u32(37);
    request->sanitizedCallbackUrl = row.text(38);
    request->sanitizedCallbackStatus = row.u32(39);
    request->sanitizedCallbackRetry = row.u32(40);
    request->downloadUrl = row.text(41);
    request->downloadStatus = row.i32(42);
    request->downloadError = row.text(43);
    request->cloudDetails = row.text(44);
    request->instanceId = qint16(row.u16(45));
    request->instanceName = row.text(46);
    request->currentAvVerdict = row.verdict(47);
    request->receiveDataTimestamp = row.i64(48);
    request->hashTime = row.i64(49);
    request->signerInfos = row.jsonArray(50);
    request->engineStat = row.jsonMap(51);
    request->parentDataId = parentDataId;
    return request;
}

std::unique_ptr<ScanRequest> fillBatch(const QList<QVariant>& columns)
{
    const RowReader row(columns);
    auto request = std::make_unique<ScanRequest>();
    fillRequestHead(row, *request);
    request->userData = row.text(14);
    request->open = row.flag(15);
    request->extractedNum = row.i64(16);
    request->callbackUrl = row.text(17);
    request->callbackStatus = row.u32(18);
    request->callbackRetry = row.u32(19);
    request->instanceId = qint16(row.u16(20));
    request->instanceName = row.text(21);
    request->receiveDataTimestamp = qint64(row.u64(22));
    return request;
}

ScanRequest fillSearchRow(const QList<QVariant>& columns)
{
    const RowReader row(columns);
    ScanRequest request;
    request.requestId = row.u64(0);
    request.requestType = row.text(1);
    request.userAgent = row.text(2);
    request.dataId = row.text(3);
    request.uploadTimestamp = row.u64(4);
    request.startTime = row.u64(5);
    request.duration = row.i64OrMinusOne(6);
    request.verdict = row.verdict(7);
    request.blocked = row.flag(8);
    request.blockedReason = row.verdictSet(9);
    request.source = row.text(10);
    request.rule = row.text(11);
    request.userId = row.u32(12);
    request.md5 = row.text(13);
    request.sha1 = row.text(14);
    request.sha256 = row.text(15);
    request.displayName = row.text(16);
    request.size = row.u64(17);
    request.workflow = row.text(18);
    request.scanDuration = row.i64OrMinusOne(19);
    request.actionRan = row.text(20);
    request.actionFailed = row.text(21);
    request.filetypeDetails = row.text(22);
    request.isSkipHash = row.flag(23);
    request.avEngineCount = row.u32(24);
    request.userData = row.text(25);
    request.open = row.flag(26);
    request.instanceName = row.text(27);
    request.downloadUrl = row.text(28);
    request.downloadStatus = qint32(row.u32(29));
    request.downloadError = row.text(30);
    request.currentAvVerdict = row.verdict(31);
    request.receiveDataTimestamp = qint64(row.u64(32));
    request.hashTime = row.i64(33);
    request.instanceId = qint16(row.u16(34));
    return request;
}

BriefScanRequestInfo fillBriefInfo(const QList<QVariant>& columns)
{
    const RowReader row(columns);
    BriefScanRequestInfo info;
    fillBriefFields(row, info);
    info.fileType = memberText(jsonToMap(row.text(5)), TYPE_MEMBER);
    return info;
}

FilteredFilesInfo fillFilteredInfo(const QList<QVariant>& columns)
{
    const RowReader row(columns);
    FilteredFilesInfo info;
    fillBriefFields(row, info);
    const QVariantMap details = jsonToMap(row.text(5));
    info.fileType = memberText(details.value(FILE_TYPE_INFO_MEMBER).toMap(), TYPE_MEMBER);
    info.result = row.flag(8) ? QStringLiteral("Blocked") : QStringLiteral("Allowed");
    info.filesExtractedCount = row.u32(9);
    return info;
}

ScanResult fillExportResult(const QList<QVariant>& columns)
{
    const RowReader row(columns);
    ScanResult result;
    result.requestId = row.u64(0);
    result.engineName = row.text(1);
    result.scanDescription = row.text(2);
    return result;
}

QString verdictsSetToJson(const QSet<Verdict>& verdicts)
{
    QVariantList numbers;
    numbers.reserve(verdicts.size());
    for (const Verdict verdict : verdicts)
        numbers.append(int(verdict));
    return listToJson(numbers);
}

QSet<Verdict> jsonToVerdictSet(const QString& json)
{
    QSet<Verdict> verdicts;
    if (json.isEmpty())
        return verdicts;
    for (const QVariant& number : jsonToList(json))
        verdicts.insert(Verdict(quint16(number.toInt())));
    return verdicts;
}

QVariantList scanResultArguments(qint16 instanceId, const ScanResult& result)
{
    QVariantList arguments;
    arguments.reserve(13);
    arguments.append(instanceId);
    appendScanResultColumns(arguments, result);
    return arguments;
}

void appendScanResultColumns(QVariantList& arguments, const ScanResult& result)
{
    arguments.append(result.requestId);
    arguments.append(result.engineId);
    arguments.append(result.engineName);
    arguments.append(result.engineParameters);
    arguments.append(result.engineVersion);
    arguments.append(result.engineDbVersion);
    arguments.append(result.engineDbTimeStamp);
    arguments.append(quint32(result.scanDuration));
    arguments.append(quint16(result.verdict));
    arguments.append(result.scanDescription);
    arguments.append(result.location);
    arguments.append(result.waitTime);
}

ScanResult fillResult(const QList<QVariant>& columns)
{
    const RowReader row(columns);
    ScanResult result;
    result.resultId = row.u64(0);
    result.requestId = row.u64(1);
    result.engineId = row.text(2);
    result.engineName = row.text(3);
    result.engineParameters = row.text(4);
    result.engineVersion = row.text(5);
    result.engineDbVersion = row.text(6);
    result.engineDbTimeStamp = row.u64(7);
    result.scanDuration = qint64(row.u64(8));
    result.verdict = Verdict(quint16(row.i32(9)));
    result.scanDescription = row.text(10);
    result.location = row.text(11);
    result.waitTime = qint64(row.u64(12));
    return result;
}

QVariantList cachedRequestInsertArguments(qint16 instanceId, const ScanRequest& request)
{
    return {
        instanceId,
        request.requestId,
        request.requestType,
        request.userAgent,
        request.dataId,
        request.uploadTimestamp,
        request.startTime,
        request.source,
        request.ruleId,
        request.userId,
        request.md5,
        request.sha1,
        request.sha256,
        request.displayName,
        request.size,
        request.workflow,
        request.metadata,
        quint8(request.isSkipHash ? 1 : 0),
        request.userData,
        quint8(request.open ? 1 : 0),
        request.callbackUrl,
        request.callbackStatus,
        request.callbackRetry,
        request.sanitizedCallbackUrl,
        request.sanitizedCallbackStatus,
        request.sanitizedCallbackRetry,
        request.parentDataId,
        quint8(request.avEngineCount),
        request.downloadProgress,
        request.downloadedBytes,
        quint8(request.downloadStatus),
        request.downloadUrl,
        request.downloadError,
        request.worstRequestId,
        request.rule,
        verdictsSetToJson(request.allowedResults),
        quint64(request.receiveDataTimestamp),
        request.hashTime,
        listToJson(request.signerInfos),
        mapToJson(request.engineStat),
    };
}

QVariantList cachedRequestUpdateArguments(qint16 instanceId, const ScanRequest& request)
{
    return {
        instanceId,
        request.dataId,
        request.startTime,
        request.duration,
        quint16(request.verdict),
        quint8(request.blocked ? 1 : 0),
        verdictsSetToJson(request.blockedReason),
        request.scanDuration,
        request.actionRan,
        request.actionFailed,
        request.extractionDetails,
        request.vulnerabilityDetails,
        request.sanitizedDetails,
        request.dlpDetails,
        request.yaraDetails,
        request.metadata,
        request.userData,
        quint8(request.open ? 1 : 0),
        request.callbackUrl,
        request.callbackStatus,
        request.callbackRetry,
        request.sanitizedCallbackUrl,
        request.sanitizedCallbackStatus,
        request.sanitizedCallbackRetry,
        request.parentDataId,
        request.totalExtractedNum,
        quint8(request.avEngineCount),
        request.downloadProgress,
        request.downloadedBytes,
        quint8(request.downloadStatus),
        request.downloadUrl,
        request.downloadError,
        request.avScanTime,
        request.worstRequestId,
        listToJson(request.issues),
        request.cloudDetails,
        quint16(request.currentAvVerdict),
        listToJson(request.signerInfos),
        mapToJson(request.engineStat),
    };
}

QVariantList cacheOnFileDownloadedArguments(qint16 instanceId, const ScanRequest& request)
{
    return {
        instanceId,
        request.requestId,
        request.size,
        request.md5,
        request.sha1,
        request.sha256,
        quint16(request.verdict),
        qint16(request.downloadStatus),
        request.downloadError,
        request.uploadTimestamp,
        request.hashTime,
        request.startTime,
    };
}

std::unique_ptr<ScanRequest> fillCachedRequest(const QList<QVariant>& columns)
{
    const RowReader row(columns);
    auto request = std::make_unique<ScanRequest>();
    request->requestId = row.u64(0);
    request->requestType = row.text(1);
    request->userAgent = row.text(2);
    request->dataId = row.text(3);
    request->uploadTimestamp = row.u64(4);
    request->startTime = row.u64(5);
    request->duration = row.i64(6);
    request->verdict = Verdict(quint16(row.i32(7)));
    request->blocked = row.flag(8);
    request->blockedReason = row.verdictSet(9);
    request->source = row.text(10);
    request->ruleId = row.u32(11);
    request->userId = row.u32(12);
    request->md5 = row.text(13);
    request->sha1 = row.text(14);
    request->sha256 = row.text(15);
    request->displayName = row.text(16);
    request->size = row.u64(17);
    request->workflow = row.text(18);
    request->scanDuration = row.i64(19);
    request->actionRan = row.text(20);
    request->actionFailed = row.text(21);
    request->filetypeDetails = row.text(22);
    request->extractionDetails = row.text(23);
    request->vulnerabilityDetails = row.text(24);
    request->sanitizedDetails = row.text(25);
    request->dlpDetails = row.text(26);
    request->yaraDetails = row.text(27);
    request->metadata = row.text(28);
    request->isSkipHash = row.flag(29);
    request->userData = row.text(30);
    request->open = row.flag(31);
    request->callbackUrl = row.text(32);
    request->callbackStatus = quint32(row.i32(33));
    request->callbackRetry = quint32(row.i32(34));
    request->latestProcessedName = row.text(35);
    request->parentDataId = row.text(36);
    request->totalExtractedNum = row.u64(37);
    request->extractedNum = qint64(row.u64(38));
    request->avEngineCount = quint32(row.i32(39));
    request->downloadProgress = row.i32(40);
    request->downloadedBytes = qint64(row.u64(41));
    request->downloadStatus = row.i32(42);
    request->downloadUrl = row.text(43);
    request->downloadError = row.text(44);
    request->avScanTime = row.u64(45);
    request->worstRequestId = row.u64(46);
    request->issues = row.jsonArray(47);
    request->rule = row.text(48);
    request->allowedResults = row.verdictSet(49);
    request->cloudDetails = row.text(50);
    request->sanitizedCallbackUrl = row.text(51);
    request->sanitizedCallbackStatus = quint32(row.i32(52));
    request->sanitizedCallbackRetry = quint32(row.i32(53));
    request->currentAvVerdict = Verdict(quint16(row.i32(54)));
    request->receiveDataTimestamp = qint64(row.u64(55));
    request->hashTime = row.i64(56);
    request->signerInfos = row.jsonArray(57);
    request->instanceId = qint16(row.i32(58));
    request->engineStat = row.jsonMap(59);
    return request;
}

} // namespace scanrows

} // namespace tesk::core
