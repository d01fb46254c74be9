#pragma once

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace tesk {
class ServiceRegistry;
namespace Extension {
class ExtensionManager;
}
} // namespace tesk

namespace tesk::core {

// The term of the period totals, the per-hour series and the active-performance
// summary. from is an hour number: whole hours since 1970-01-01 00:00 UTC.
struct RangeTerm
{
    qint64 from = 0;
    QString view;
    QString ruleName; // empty: every file
};

// The term of the top lists. kind: 1 file types of blocked files, 2 of
// allowed files, 3 of infected files, 4 of all scanned files, 5 vendors.
struct TopTerm
{
    qint64 from = 0;
    quint8 top = 0;
    int kind = 0;
    QString view;
    QString ruleName;
};

// The core's client of the statistics-warehouse module "dwpg". It keeps and
// caches nothing: each query is one message to the module through the
// extension manager on the caller's thread, any thread, also several at once
// (init() runs once before the first). A query empties its result, returns
// true when the warehouse answered (also with no rows) and false, with its
// failure logged under "core.warehouse", when the module answered a negative
// "rc" or could not be called.
class CoreWareHouse : public QObject
{
    Q_OBJECT

public:
    CoreWareHouse();
    ~CoreWareHouse() override;

    // Takes the extension manager of the registry (null when it holds none).
    virtual void init(tesk::ServiceRegistry* registry);

    // One warehouse method: sends {"module": "dwpg", "mid", "input"} with the
    // input moved out of the caller's variant. output becomes the rows when
    // it returns true, the failure text otherwise. An answer without "rc"
    // counts as 0, one without "output" as no rows; "rc" reads as signed 16-bit.
    bool invoke(quint16 methodId, QVariant& input, QVariant& output);
    // The range term's input ({"from", "view"}, "rule_name" when set) sent as the method.
    bool numberPerHour(quint16 methodId, const RangeTerm& term, QVariant& output);

    // Appends the rule names the warehouse knows; names is left as it was on failure.
    bool rules(QStringList& names);
    // The warehouse's clean-up with the input as given; on failure the text is
    // in output and error.
    bool cleanupWarehouse(const QVariantMap& input, QVariant& output, QString& error);

    // Period totals (one method each).
    bool totalBlockedPerHour(const RangeTerm& term, bool blocked, QVariantMap& result);
    // verdict < 0: every verdict.
    bool totalScannedPerHour(const RangeTerm& term, qint16 verdict, QVariantMap& result);
    bool totalDlpHitPerHour(const RangeTerm& term, QVariantMap& result);
    bool totalVulPerHour(const RangeTerm& term, QVariantMap& result);
    bool totalCdrActionPerHour(const RangeTerm& term, QVariantMap& result);
    bool totalFileBlockedPerHour(const RangeTerm& term, QVariantList& result);
    // One entry per warehouse verdict, in that list's order, also without rows.
    bool totalVeltrixPerHour(const RangeTerm& term, QVariantList& result);
    // Method name kept as the statistics blocks call it.
    bool totalVulAssesmentPerHour(const RangeTerm& term, QVariantMap& result);
    bool engineProcessingTimePerHour(const RangeTerm& term, QVariantMap& result);
    bool totalDlpVerdictPerHour(const RangeTerm& term, QVariantMap& result);

    // Durations, sizes and result counts of the period; empty without rows.
    // Queries the multi-engine verdict totals only when the summary has a row.
    bool totalActivePerformancePerHour(const RangeTerm& term, QVariantMap& result);

    // Per-hour series: result keyed by the hour number as text, emptied first;
    // a later row of an hour replaces (single counts) or overwrites the named
    // count of (gathered maps) the earlier one.
    bool rangedDlpHitPerHour(const RangeTerm& term, QVariantMap& result);
    bool rangedConvertedPerHour(const RangeTerm& term, QVariantMap& result);
    // Verdict names per hour; blockedOnly counts blocked files only.
    bool rangedVerdictPerHour(const RangeTerm& term, bool blockedOnly, QVariantMap& result);
    // Verdict codes per hour number; never filtered by rule.
    bool rangedVerdictPerHourInNumber(const RangeTerm& term, QMap<qint64, QMap<int, int>>& result);
    bool rangedAllowedConvertedPerHour(const RangeTerm& term, QVariantMap& result);
    bool rangedVulnerabilityPerHour(const RangeTerm& term, QVariantMap& result);
    bool rangedBatchPerHour(const RangeTerm& term, QVariantMap& result);
    bool rangedSubmittedPerHour(const RangeTerm& term, QVariantMap& result);
    bool rangedDlpPerHour(const RangeTerm& term, QVariantMap& result);

    // Top lists in the warehouse's order. topFileType appends and leaves the
    // list as it was on failure; topVendorPerHour replaces it (empty on failure).
    bool topFileType(const TopTerm& term, QVariantList& result);
    bool topVendorPerHour(const TopTerm& term, QVariantList& result);

private:
    tesk::Extension::ExtensionManager* m_extensionManager = nullptr;
};

} // namespace tesk::core
