// ScanDb: the processing details recorded on a cached request.
#include "core/scandb/scandb.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/scandb/cachingworker.h"
#include "core/logcategory.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tesk::core {

namespace {

// Records what processing learns about a file on its cached request and hands part of it to
// cachingWorker. Most methods give updateCachedRequest a callable that changes the entry found
// under the data id; some of these callables also call the worker, and others leave the change in
// memory. Structured details are kept as JSON text, so adding a key means parsing, changing and
// writing the text again. Extraction sizes live apart from the requests, in estimates, keyed by
// request id and guarded by estimateLock plus a lock in each estimate.
const QString DESCRIPTION_KEY = QStringLiteral("description");
const QString FILETYPE_INFO_KEY = QStringLiteral("filetype_info");
// The spaces belong to the separator. An action whose own text contained " | " would be read back
// as two actions.
const QString ACTION_SEPARATOR = QStringLiteral(" | ");

// A detail that is one field of the cached request.
template<typename Value>
auto assign(Value ScanRequest::*field, const Value& value)
{
    // Field pointer and value are captured by copy, so the callable does not depend on the
    // caller's arguments. Value is deduced from both parameters, so the argument must have exactly
    // the field's type: a quint64 for a qint64 field does not compile.
    return [field, value](CachedScanRequest& entry) { (*entry.request).*field = value; };
}

// A file that arrived: its size, and the time as its upload and start.
void setArrival(ScanRequest& request, quint64 size, quint64 time)
{
    request.size = size;
    request.uploadTimestamp = time;
    request.startTime = time;
}

// Adds action to the list unless it is there; empty parts are dropped.
QString withAction(const QString& list, const QString& action, bool add)
{
    // Adding "C" to "A | B" gives "A | B | C", and adding "B" leaves it unchanged. An empty list
    // yields no parts, so the first action is stored without a leading separator.
    QStringList actions = list.split(ACTION_SEPARATOR, Qt::SkipEmptyParts);
    if (add && !actions.contains(action))
        actions.append(action);
    return actions.join(ACTION_SEPARATOR);
}

} // namespace

void ScanDb::setStartTime(const QString& dataId, quint64 time)
{
    updateCachedRequest(dataId, assign(&ScanRequest::startTime, time));
}

void ScanDb::setScanDuration(const QString& dataId, qint64 duration)
{
    // scanDuration is a different field from duration, which storeScanFinishedTime sets.
    updateCachedRequest(dataId, assign(&ScanRequest::scanDuration, duration));
}

void ScanDb::setTotalExtractedFiles(const QString& dataId, quint64 count)
{
    updateCachedRequest(dataId, assign(&ScanRequest::totalExtractedNum, count));
}

void ScanDb::insertScanWorkflow(const QString& dataId, const QString& workflow)
{
    updateCachedRequest(dataId, assign(&ScanRequest::workflow, workflow));
}

void ScanDb::updateScanRequestYara(const QString& dataId, const QString& json)
{
    updateCachedRequest(dataId, assign(&ScanRequest::yaraDetails, json));
}

void ScanDb::updateScanRequestCloud(const QString& dataId, const QString& json)
{
    updateCachedRequest(dataId, assign(&ScanRequest::cloudDetails, json));
}

void ScanDb::updateScanRequestVulnerability(const QString& dataId, const QString& json)
{
    updateCachedRequest(dataId, assign(&ScanRequest::vulnerabilityDetails, json));
}

void ScanDb::updateScanRequestDLP(const QString& dataId, const QString& json)
{
    // The worker call and the field assignment are passed as two callables. The first captures by
    // reference, so it must run before this method returns.
    updateCachedRequest(
        dataId, [&] { cachingWorker->updateDLPDetailsCR(dataId, json); }, assign(&ScanRequest::dlpDetails, json));
}

void ScanDb::addEngineStat(const QString& dataId, const QVariantMap& stat)
{
    updateCachedRequest(dataId, assign(&ScanRequest::engineStat, stat));
}

void ScanDb::addSignerInfos(const QString& dataId, const QVariantList& signerInfos)
{
    updateCachedRequest(dataId, assign(&ScanRequest::signerInfos, signerInfos));
}

void ScanDb::setLatestProcessedName(const QString& dataId, const QString& name)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        entry.request->latestProcessedName = name;
        cachingWorker->setCachedLatestProcessedName(dataId, name);
    });
}

void ScanDb::storeScanFinishedTime(const QString& dataId, quint64 value)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        // Despite the method's name, the value lands in duration. That field is signed because
        // updateScanRequestOnTransfered stores -1 in it.
        entry.request->duration = qint64(value);
        // The worker receives the whole request, so the field has to be set first for the record
        // to carry it.
        cachingWorker->updateCachingRecord(*entry.request);
    });
}

void ScanDb::updateScanRequestOnTransfered(const QString& dataId, quint64 size, quint64 time)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        setArrival(*entry.request, size, time);
        // Overwrites any earlier duration until storeScanFinishedTime supplies one. Unlike
        // updateScanRequestLocalFile, this method does not call the worker itself.
        entry.request->duration = -1;
    });
}

void ScanDb::updateScanRequestLocalFile(const QString& dataId, quint64 size, quint64 time)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        setArrival(*entry.request, size, time);
        cachingWorker->updateCachingRecord(*entry.request);
    });
}

void ScanDb::updateScanRequestFileType(const QString& dataId, const QVariantMap& result)
{
    // A missing fileTypeTime becomes 0, not -1, so the overload below still writes
    // "filetype_time":0.
    updateScanRequestFileType(dataId, compactJson(result.value(QStringLiteral("rawData")).toMap()),
                              result.value(QStringLiteral("fileTypeTime"), 0).toLongLong());
}

// infoJson is pasted in unparsed, so it must be one complete JSON value; an empty array would
// leave the key without a value. With {"a":1} and time 12 the text is
// {"filetype_info":{"a":1},"filetype_time":12}.
void ScanDb::updateScanRequestFileType(const QString& dataId, const QByteArray& infoJson, qint64 time)
{
    // The compact JSON of {"filetype_info": …, "filetype_time": …}, keys in
    // their map order.
    QByteArray details = "{\"" + FILETYPE_INFO_KEY.toLatin1() + "\":" + infoJson;
    // -1 means no time was measured and leaves the key out; 0 is written like any other time.
    if (time != -1)
        details += ",\"filetype_time\":" + QByteArray::number(time);
    details += '}';
    const QString json = QString::fromUtf8(details);
    updateCachedRequest(
        dataId, [&] { cachingWorker->updateFiletypeCR(dataId, json); },
        assign(&ScanRequest::filetypeDetails, json));
}

void ScanDb::updateScanRequestIsFileTypeMismatch(const QString& dataId)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        // Text that does not parse as a JSON object gives an empty one, so the result then holds
        // nothing but the mismatch flag. Otherwise the other keys, such as filetype_time, are
        // kept.
        QJsonObject details = QJsonDocument::fromJson(entry.request->filetypeDetails.toUtf8()).object();
        QJsonObject info = details.value(FILETYPE_INFO_KEY).toObject();
        info.insert(QStringLiteral("is_file_type_mismatch"), true);
        // info is a copy of the nested object, so the change is lost unless it is put back.
        details.insert(FILETYPE_INFO_KEY, info);
        const QString json = QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Indented));
        cachingWorker->updateFiletypeCR(dataId, json);
        entry.request->filetypeDetails = json;
    });
}

void ScanDb::setDSProcessDetails(const QString& dataId, const QString& json, qint64 time)
{
    QVariantMap details = jsonToMap(json);
    if (time != -1)
        details.insert(QStringLiteral("cdr_time"), time);
    // Built once, so that the worker and the cached request get the same text. A cdr_time already
    // in the incoming JSON has been replaced by then, unless time is -1.
    const QString stored = mapToJson(details);
    updateCachedRequest(
        dataId, [&] { cachingWorker->updateDSDetailsCR(dataId, stored); },
        assign(&ScanRequest::sanitizedDetails, stored));
}

void ScanDb::setArchiveDetails(const QString& dataId, const QString& json, qint64 extractionTime,
                               qint64 waitChildFilesTime)
{
    QVariantMap details = jsonToMap(json);
    // Inserting the recorded map over the incoming one lets recorded values win: recorded {a:1}
    // and incoming {a:2, b:3} give {a:1, b:3}.
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        // The first value recorded for a key stays.
        details.insert(jsonToMap(entry.request->extractionDetails));
        // The times go in after the merge, so a new time does replace a recorded one, unlike the
        // other keys. -1 leaves the recorded time alone.
        if (extractionTime != -1)
            details.insert(QStringLiteral("extraction_time"), extractionTime);
        if (waitChildFilesTime != -1)
            details.insert(QStringLiteral("wait_child_files_time"), waitChildFilesTime);
        entry.request->extractionDetails = mapToJson(details);
    });
}

void ScanDb::addAction(const QString& dataId, const QString& action, bool ran)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        ScanRequest& request = *entry.request;
        // Both lists are rewritten, but ran decides which one gains the action. Nothing is taken
        // out of the other, so an action that failed once and later ran appears in both.
        request.actionRan = withAction(request.actionRan, action, ran);
        request.actionFailed = withAction(request.actionFailed, action, !ran);
        cachingWorker->updateCachingRecord(request);
    });
}

void ScanDb::addProcessIssue(const QString& dataId, const QVariantMap& issue)
{
    // With no cached request under this data id the issue is dropped without a log entry.
    const FoundEntry found = findCached(dataId);
    if (!found)
        return;
    CachedScanRequest& entry = *found;
    const QString description = issue.value(DESCRIPTION_KEY).toString();
    {
        // Shared, since the loop only reads. The enclosing block releases it before the
        // CachedScanRequestWriter is created.
        std::shared_lock entryLocker(entry.lock);
        // Read through a const reference: a detaching begin() would write.
        const QVariantList& issues = entry.request->issues;
        for (const QVariant& known : issues) {
            // Issues are compared by description alone, so one that differs only in its other
            // fields counts as known. A missing description compares as an empty string.
            if (known.toMap().value(DESCRIPTION_KEY).toString() == description)
                return;
        }
    }
    CachedScanRequestWriter entryWriter(entry);
    entry.request->issues.append(QVariant(issue));
}

void ScanDb::updateDownloadProgress(const QString& dataId, qint32 progress, qint64 downloadedBytes)
{
    // Both ends are allowed: -1 and 100 pass, while -2 and 101 are logged and change nothing.
    if (progress < -1 || progress > 100) {
        TESK_LOG(Log::WARNING, 4153, scanDbLogCategory(), QStringLiteral("Invalid downloading progress. Cannot update"),
                 Log::createLogParameter(QStringLiteral("newProgress"), QString::number(progress)));
        return;
    }
    const bool cached = updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        ScanRequest& request = *entry.request;
        // Progress that arrives when the request is not in the downloading state is ignored. This
        // return leaves only the lambda, and the entry was found, so it is not a case for the
        // warning below.
        if (request.downloadStatus != qint32(DownloadStatus::Downloading))
            return;
        request.downloadProgress = progress;
        request.downloadedBytes = downloadedBytes;
        // Only the percentage goes to the worker; the byte count stays on the request in memory.
        cachingWorker->updateCachedDownloadProgress(dataId, progress);
    });
    if (!cached) {
        TESK_LOG(Log::WARNING, 4154, scanDbLogCategory(),
                 QStringLiteral("Failed to update download progress. Cannot find cached scan request"),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId));
    }
}

void ScanDb::setEstimatedExtractedSize(quint64 requestId, const QString& dataId, quint64 size)
{
    cachingWorker->insertSizeEstmate(requestId, dataId, size);
    {
        // Shared is enough because the map is only searched; the estimate's own lock guards the
        // number. Changing a known estimate in place keeps the currentSize added up so far.
        std::shared_lock estimatesLocker(estimateLock);
        const auto found = estimates.find(requestId);
        if (found != estimates.end()) {
            std::unique_lock sizeLocker(found->second->lock);
            found->second->estimatedSize = size;
            return;
        }
    }
    auto estimate = std::make_unique<SizeEstimation>();
    estimate->estimatedSize = size;
    std::unique_lock estimatesLocker(estimateLock);
    estimates[requestId] = std::move(estimate);
}

void ScanDb::updateExtractedFileSize(quint64 requestId, const QString& dataId, quint64 added)
{
    quint64 total = 0;
    {
        std::shared_lock estimatesLocker(estimateLock);
        const auto found = estimates.find(requestId);
        // Without an estimate the added size is not counted, so setEstimatedExtractedSize has to
        // come first for a request.
        if (found == estimates.end())
            return;
        std::unique_lock sizeLocker(found->second->lock);
        found->second->currentSize += added;
        // Copied under the lock so that the worker can be called after both locks are released.
        // With 300 counted so far and 200 added, the worker is sent 500, the new total.
        total = found->second->currentSize;
    }
    // An addition of 0 changes nothing, so no update is sent for it.
    if (added != 0 && total != 0)
        cachingWorker->updateCurrentExtractedSize(requestId, dataId, total);
}

void ScanDb::addSanitizedFileToCache(const QString& dataId, const SanitizedFile& file)
{
    // Before the store registers it: a reader that still skips the store
    // reads as one that came before the output.
    updateCachedRequest(dataId, [](CachedScanRequest& entry) { entry.noSanitizedOutput = false; });
    // The result of the update above is not looked at: the file goes to the worker even if the
    // data id has no cached request.
    cachingWorker->addSanitizedFileToCache(dataId, file);
}

void ScanDb::removeSanitizedFileFromCache(const QString& dataId)
{
    // Only the worker is called; noSanitizedOutput on the cached request is not set back here.
    cachingWorker->removeSanitizedFileFromCache(dataId);
}

void ScanDb::addDLPFileToCache(const QString& dataId, const WatermarkedFile& file)
{
    // Unlike a sanitized file, this one changes no flag on the cached request.
    cachingWorker->addDlpFileToCache(dataId, file);
}

void ScanDb::removeDLPFileFromCache(const QString& dataId)
{
    cachingWorker->removeDlpFileFromCache(dataId);
}

void ScanDb::updateCachedSanitizeClassification(const QString& dataId, qint32 classification)
{
    // Goes to the worker alone; this method does not touch the cached request.
    cachingWorker->updateCachedSanitizeClassification(dataId, classification);
}

} // namespace tesk::core
