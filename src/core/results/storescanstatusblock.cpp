// StoreScanStatusBlock: verdict consolidation, request look-up, progress and
// the helpers its other slices share.

#include "core/results/storescanstatusblock.h"
#include "core/results/storescanstatusblock_p.h"

#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/recentvalues.h"
#include "core/scandb/scandb.h"

#include <algorithm>
#include <cmath>

namespace tesk::core {

namespace scanresultdocument {

QVariantMap detailsWithout(const QString& json, const QStringList& excluded)
{
    return detailsWithout(jsonToMap(json), excluded);
}

QVariantMap detailsWithout(QVariantMap details, const QStringList& excluded)
{
    // Most files have no details of most steps.
    if (details.isEmpty())
        return details;
    for (const QString& key : excluded)
        details.remove(key);
    return details;
}

namespace {

// Where the text's last member, its "filetype_time" of up to 18 digits
// (written as JSON writes a whole number), starts; -1 when the text does not
// end so or does not start with "filetype_info".
qsizetype fileTypeTimeAt(QStringView text, qint64* time)
{
    static const QLatin1String head("{\"filetype_info\":");
    static const QLatin1String key(",\"filetype_time\":");
    if (!text.startsWith(head) || !text.endsWith(u'}'))
        return -1;
    const qsizetype end = text.size() - 1;
    qsizetype at = end;
    while (at > 0 && text[at - 1] >= u'0' && text[at - 1] <= u'9')
        --at;
    const qsizetype digits = end - at;
    if (digits == 0 || digits > 18 || (digits > 1 && text[at] == u'0') || at < head.size() + key.size()
        || text.sliced(at - key.size(), key.size()) != key)
        return -1;
    *time = text.sliced(at, digits).toLongLong();
    return at - key.size();
}

} // namespace

FileTypeDetails fileTypeDetailsOf(const QString& json)
{
    // The file-type check writes one of a few texts for most files (the
    // engine's usual answers), so the last ones read on a thread are kept
    // with what was read from them: the same text gives the same map, whose
    // members the documents then share.
    thread_local RecentValues<QString, FileTypeDetails, 8> parsed;
    const auto read = [](const QString& text) {
        return [&text] {
            FileTypeDetails details{jsonToMap(text), {}};
            details.fields = fileTypeOf(details.details);
            return details;
        };
    };
    static const QString timeKey = QStringLiteral("filetype_time");
    // The time it took, the text's last member, differs from file to file:
    // the rest is kept, and the time added to what it reads, which is what
    // the whole text reads unless the rest is no object or holds the time
    // too.
    qint64 time = 0;
    const qsizetype timeAt = fileTypeTimeAt(json, &time);
    if (timeAt >= 0) {
        QString rest;
        rest.reserve(timeAt + 1);
        rest.append(QStringView(json).first(timeAt)).append(u'}');
        FileTypeDetails details = parsed.get(rest, read(rest));
        if (!details.details.isEmpty() && !details.details.contains(timeKey)) {
            details.details.insert(timeKey, qlonglong(time));
            return details;
        }
    }
    return parsed.get(json, read(json));
}

ParsedDetails::ParsedDetails(const ScanRequest& request, const QVariantMap* fileTypeDetails)
    : ParsedDetails(request, fileTypeDetails ? FileTypeDetails{*fileTypeDetails, fileTypeOf(*fileTypeDetails)}
                                             : fileTypeDetailsOf(request.filetypeDetails))
{
}

ParsedDetails::ParsedDetails(const ScanRequest& request, FileTypeDetails fileTypeDetails)
    : fileType(std::move(fileTypeDetails.details))
    , type(std::move(fileTypeDetails.fields))
    , yara(jsonToMap(request.yaraDetails))
    , vulnerability(jsonToMap(request.vulnerabilityDetails))
    , dlp(jsonToMap(request.dlpDetails))
    , sanitization(jsonToMap(request.sanitizedDetails))
    , extraction(jsonToMap(request.extractionDetails))
{
}

FileTypeFields fileTypeOf(const ScanRequest& request)
{
    return fileTypeDetailsOf(request.filetypeDetails).fields;
}

FileTypeFields fileTypeOf(const QVariantMap& top)
{
    static const QString FILETYPE_INFO = QStringLiteral("filetype_info");
    static const QString FILE_INFO_DETAILS = QStringLiteral("file_info_details");
    FileTypeFields fields;
    if (top.contains(FILETYPE_INFO)) {
        // The form the file-type check writes today.
        const QVariantMap typeInfo = top.value(FILETYPE_INFO).toMap();
        fields.details = typeInfo.value(FILE_INFO_DETAILS).toMap();
        const QVariantMap info = typeInfo.contains(resultkey::FILE_INFO)
            ? typeInfo.value(resultkey::FILE_INFO).toMap()
            : typeInfo;
        fields.type = info.value(QStringLiteral("type")).toString();
        fields.description = info.value(QStringLiteral("description")).toString();
        fields.category = info.value(QStringLiteral("groupIDs")).toList();
        fields.id = info.value(QStringLiteral("typeID")).toString();
    } else {
        // The form of files stored by earlier versions.
        fields.type = top.value(QStringLiteral("type")).toString();
        fields.description = top.value(QStringLiteral("description")).toString();
        fields.category = top.value(QStringLiteral("type_category")).toList();
        fields.id = top.value(QStringLiteral("id")).toString();
        fields.details = jsonToMap(top.value(FILE_INFO_DETAILS).toString());
    }
    return fields;
}

QList<ScanResult> engineResultsOf(ScanDb* scanDb, const ScanRequest& request)
{
    if (!scanDb)
        return {};
    return scanDb->queryScanResults(request.dataId, request.requestId, request.instanceId, true);
}

Verdict worstVerdictOf(const QList<ScanResult>& results)
{
    Verdict worst = Verdict::InProgress;
    for (const ScanResult& result : results)
        worst = StoreScanStatusBlock::consolidateResult(worst, result.verdict);
    return worst;
}

} // namespace scanresultdocument

ScanLookUpType stringToType(const QString& name)
{
    for (auto it = TYPE_TO_STRING.cbegin(); it != TYPE_TO_STRING.cend(); ++it) {
        if (it.value() == name)
            return it.key();
    }
    return ScanLookUpType::Invalid;
}

Verdict StoreScanStatusBlock::consolidateResult(const Verdict& current, const Verdict& candidate)
{
    return higherPriority(current, candidate);
}

std::unique_ptr<ScanRequest> StoreScanStatusBlock::getScanRequest(ScanDb* scanDb, const QString& key,
                                                                  ScanLookUpType type, quint64 timeLimit,
                                                                  qint32 ruleId)
{
    if (!scanDb)
        return nullptr;
    if (type == ScanLookUpType::DataId)
        return scanDb->queryScanRequest(key);
    if (type != ScanLookUpType::Hash || ruleId == 0)
        return nullptr;
    // Hashes are stored in lower case; callers may write them in either.
    const QString hash = key.toLower();
    switch (hash.size()) {
    case 32:
        return scanDb->queryScanRequestMD5(hash, timeLimit, ruleId);
    case 40:
        return scanDb->queryScanRequestSHA1(hash, timeLimit, ruleId);
    case 64:
        return scanDb->queryScanRequestSHA256(hash, timeLimit, ruleId);
    default:
        return nullptr;
    }
}

int StoreScanStatusBlock::countProgressValue(const ScanRequest* request, const QList<ScanResult>& results)
{
    if (!request)
        return 0;
    // Single precision, truncated, capped before the conversion so that no
    // size or count can overflow it.
    float progress = 5;
    if (request->estimateSize != 0) {
        progress = std::trunc(float(request->currentSize) * 50.0f / float(request->estimateSize)) + 5.0f;
        progress = std::min(progress, 55.0f);
    }
    if (request->avEngineCount != 0) {
        progress = std::trunc(float(results.size()) * 40.0f / float(request->avEngineCount) + 55.0f);
        progress = std::min(progress, 95.0f);
    }
    return int(progress);
}

} // namespace tesk::core
