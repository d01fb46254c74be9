#pragma once

#include "common/foundation/util/verdict.h"

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::core {

// Where a request came from, stored as its number; the request type text
// names it.
enum class Origin : int {
    Unknown = 0,
    Rest = 1,      // "rest": a file submitted over REST
    Batch = 2,     // "batch": the batch record itself
    Extracted = 3, // "extracted": a file extracted from an archive
    Batched = 4,   // "batched": a file submitted as part of a batch
};

// The state of the download of a file fetched from a URL, kept in a
// request's downloadStatus as its number.
enum class DownloadStatus : qint32 {
    Downloading = 0,
    DownloadSuccess = 1,
    DownloadTimeout = 2,
    DownloadFailed = 3,
    DownloadCancelled = 4,
};

// One scan request: a submitted file, a batch, a file of a batch or a file
// extracted from an archive. A plain value copied member by member; times are
// milliseconds since the epoch, durations milliseconds, verdicts 16-bit codes
// (255 "In Progress" until decided). The scan database hands out heap copies
// or shared pointers that the caller owns.
struct ScanRequest
{
    quint64 requestId = 0; // assigned by the database at insertion
    QString requestType;   // "rest", "batch", "extracted" or "batched"
    QString userAgent;
    QString dataId;
    qint64 receiveDataTimestamp = 0;
    quint64 uploadTimestamp = 0;
    qint64 hashTime = -1; // -1: not measured
    quint64 startTime = 0;
    qint64 duration = -1; // -1 while unfinished
    Verdict verdict = Verdict::InProgress;
    Verdict currentAvVerdict = Verdict::InProgress;
    bool blocked = true; // until the final decision says otherwise
    QString source;
    quint32 ruleId = 0;
    QString rule;
    quint32 userId = 0;
    QString md5;
    QString sha1;
    QString sha256;
    QString displayName;
    quint64 size = 0;
    QString workflow;
    qint64 scanDuration = -1;
    QString actionRan;    // " | "-joined
    QString actionFailed; // " | "-joined
    // JSON texts of the processing steps.
    QString filetypeDetails = QStringLiteral("{}");
    QString extractionDetails = QStringLiteral("{}");
    QString vulnerabilityDetails = QStringLiteral("{}");
    QString sanitizedDetails = QStringLiteral("{}");
    QString dlpDetails = QStringLiteral("{}");
    QString yaraDetails = QStringLiteral("{}");
    QString metadata = QStringLiteral("{}");
    bool isSkipHash = false;
    QString userData; // of a batch
    bool open = true; // a batch not finalised yet
    QString callbackUrl;
    quint32 callbackStatus = 0;
    quint32 callbackRetry = 0;
    QString cloudDetails = QStringLiteral("{}");
    QString sanitizedCallbackUrl;
    quint32 sanitizedCallbackStatus = 0;
    quint32 sanitizedCallbackRetry = 0;
    QString latestProcessedName;
    QString parentDataId;
    quint64 worstRequestId = 0;
    quint64 totalExtractedNum = 0;
    qint64 extractedNum = 0; // children linked so far
    quint32 avEngineCount = 0;
    qint32 downloadProgress = 0; // percent
    qint64 downloadedBytes = 0;
    qint32 downloadStatus = 0; // a DownloadStatus
    QString downloadUrl;
    QString downloadError;
    quint64 avScanTime = 0;
    QVariantList issues; // maps of "description" and "severity"
    // Filled only when an unfinished request is read; never stored in a row.
    quint64 currentSize = 0;
    quint64 estimateSize = 0;
    QSet<Verdict> allowedResults;
    QSet<Verdict> blockedReason;
    qint16 instanceId = 0;
    QString instanceName;
    QVariantList signerInfos;
    QVariantMap engineStat;
    bool isDistributeExtractedRequest = false;
    QString fileId;
    QVariantMap request;
    QString archiveRootDataId;
    QString archiveRootFileName;
    quint64 currentArchiveDepth = 0;
    bool threatFound = false;
    qint32 threatItems = 0;
    QString parentArchiveDataId;
    QString parentArchiveFileId;
    QString parentArchiveFileType;
    bool encryptAfterSanitize = false;
    bool notSupportedSanitization = true;
};

// One child file in a listing of an archive's or a batch's children.
struct BriefScanRequestInfo
{
    quint64 requestId = 0;
    QString dataId;
    QString displayName;
    QSet<Verdict> blockedReason;
    Verdict verdict = Verdict::InProgress;
    QString fileType; // "type" of the child's file-type details
    QString actionRan;
    QString actionFailed;
};

// One child file in a filtered listing.
struct FilteredFilesInfo : BriefScanRequestInfo
{
    QString result; // "Blocked" or "Allowed"
    quint64 filesExtractedCount = 0;
};

} // namespace tesk::core
