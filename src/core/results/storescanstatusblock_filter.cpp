// StoreScanStatusBlock: the cut of a scan-result document to a caller's
// visibility.

#include "core/results/storescanstatusblock.h"

#include "common/foundation/log/logger.h"
#include "core/logcategory.h"

namespace tesk::core {

namespace {

// A key the document lacks still lands in out, with an invalid QVariant as its value, so the
// member is there but null. copyIfPresent() leaves such a key out altogether.
void copyOrNull(const QVariantMap& document, const QString& key, QVariantMap* out)
{
    out->insert(key, document.value(key));
}

void copyIfPresent(const QVariantMap& document, const QString& key, QVariantMap* out)
{
    const auto found = document.constFind(key);
    if (found != document.cend())
        out->insert(key, *found);
}

// "scan_results" without the time and location of each engine's result.
QVariantMap mediumScanResults(const QString& id, const QVariantMap& document)
{
    QVariantMap results = document.value(resultkey::SCAN_RESULTS).toMap();
    QVariantMap engines = results.value(resultkey::SCAN_DETAILS).toMap();
    for (auto engine = engines.begin(); engine != engines.end(); ++engine) {
        // toMap() returns a copy, so the trimmed map has to be assigned back to the entry for the
        // removals to take effect.
        QVariantMap result = engine->toMap();
        result.remove(resultkey::DEF_TIME);
        result.remove(resultkey::LOCATION);
        result.remove(resultkey::SCAN_TIME);
        *engine = result;
        TESK_LOG(Log::DEBUG, 1806, workflowLogCategory(), QStringLiteral("Medium visibility result generated"),
                 Log::createLogParameter(QStringLiteral("id"), id));
    }
    // engines is a copy as well; without this insert the results would keep the untrimmed entries.
    // A document without engine results ends up with an empty SCAN_DETAILS map.
    results.insert(resultkey::SCAN_DETAILS, engines);
    return results;
}

// "engine_stat" without the definition time of each engine record.
QVariantMap mediumEngineStat(const QVariant& stat)
{
    QVariantMap byType = stat.toMap();
    for (auto type = byType.begin(); type != byType.end(); ++type) {
        QVariantList records = type->toList();
        // The stat nests two levels, a map of types that each hold a list of records, and every
        // level is rebuilt from copies.
        for (QVariant& record : records) {
            QVariantMap fields = record.toMap();
            fields.remove(resultkey::DEF_TIME);
            record = fields;
        }
        *type = records;
    }
    return byType;
}

} // namespace

// With a level of none, out stays untouched, so the empty map run() passes remains empty. The full
// copy replaces what out held, while the cut one only adds members to it.
void StoreScanStatusBlock::filterMap(const QString& id, const QVariantMap& document, rest::Visibility level,
                                     QVariantMap* out)
{
    // Checked before the batch rule: a caller granted nothing must not read
    // a batch's whole report either.
    if (!out || level <= rest::VISIBILITY_NONE)
        return;
    if (document.contains(resultkey::BATCH_ID) || level >= rest::VISIBILITY_FULL) {
        *out = document;
        return;
    }
    copyOrNull(document, resultkey::DATA_ID, out);
    if (document.contains(resultkey::PARENT_DATA_ID)) {
        copyOrNull(document, resultkey::PARENT_DATA_ID, out);
        copyOrNull(document, resultkey::PARENT_PATH, out);
    }
    copyOrNull(document, resultkey::FILE_INFO, out);
    copyOrNull(document, resultkey::PROCESS_INFO, out);
    copyIfPresent(document, resultkey::EXTRACTED_FILES, out);
    // Any other level strictly between none and full takes the else branch.
    if (level == rest::VISIBILITY_MINIMUM) {
        TESK_LOG(Log::DEBUG, 1807, workflowLogCategory(), QStringLiteral("Minimum visibility result generated"),
                 Log::createLogParameter(QStringLiteral("id"), id));
    } else {
        out->insert(resultkey::SCAN_RESULTS, mediumScanResults(id, document));
        const QVariant stat = document.value(resultkey::ENGINE_STAT);
        // An absent stat is tested here because mediumEngineStat() would turn it into an empty map
        // and the member would appear.
        if (stat.isValid())
            out->insert(resultkey::ENGINE_STAT, mediumEngineStat(stat));
    }
    copyOrNull(document, resultkey::METADATA, out);
    copyIfPresent(document, resultkey::DOWNLOAD_INFO, out);
}

} // namespace tesk::core
