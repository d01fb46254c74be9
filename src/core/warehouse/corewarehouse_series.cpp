// The per-hour series and the top lists of CoreWareHouse.
#include "core/warehouse/corewarehouse.h"

#include "core/warehouse/warehouseinternal.h"

#include "common/extension/dwpgwire.h"
#include "common/foundation/util/verdict.h"


namespace tesk::core {

namespace {

namespace method = dwpg::method;
using warehouse::logFailure;

using warehouse::count;

QVariant countValue(const QVariant& cell)
{
    return QVariant::fromValue<qulonglong>(count(cell));
}

// Each row writes the whole entry of its hour: the named columns from 1 on.
void fillNamedCounts(const QVariantList& rows, const QStringList& names, QVariantMap& result)
{
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        QVariantMap entry;
        for (qsizetype name = 0; name < names.size(); ++name)
            entry.insert(names.at(name), countValue(columns.value(name + 1)));
        result.insert(columns.value(0).toString(), entry);
    }
}

// Rows [hour, key, count] gathered per hour; an equal key takes the later count.
template<typename KeyOf, typename CountOf>
void gatherPerHour(const QVariantList& rows, KeyOf keyOf, CountOf countOf, QVariantMap& result)
{
    QMap<QString, QVariantMap> hours;
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        hours[columns.value(0).toString()].insert(keyOf(columns), countOf(columns));
    }
    for (auto hour = hours.cbegin(); hour != hours.cend(); ++hour)
        result.insert(hour.key(), hour.value());
}

// One series over the range term's standard input: result emptied, then
// filled from the rows, or the failure logged with its id and text.
template<typename Fill>
bool series(CoreWareHouse& warehouse, quint16 methodId, const RangeTerm& term, quint64 messageId, const char* message,
            QVariantMap& result, Fill fill)
{
    result.clear();
    QVariant output;
    if (!warehouse.numberPerHour(methodId, term, output)) {
        logFailure(messageId, QLatin1String(message), output);
        return false;
    }
    fill(output.toList(), result);
    return true;
}

auto namedCounts(QStringList names)
{
    return [names = std::move(names)](const QVariantList& rows, QVariantMap& result) {
        fillNamedCounts(rows, names, result);
    };
}

} // namespace

bool CoreWareHouse::rangedDlpHitPerHour(const RangeTerm& term, QVariantMap& result)
{
    return series(*this, method::RangedDlpHit, term, 4353, "Failed to get ranged dlp hit", result, namedCounts({QStringLiteral("ssn"), QStringLiteral("ccn"), QStringLiteral("other")}));
}

bool CoreWareHouse::rangedConvertedPerHour(const RangeTerm& term, QVariantMap& result)
{
    return series(*this, method::RangedConverted, term, 4354, "Failed to get ranged converted count", result, warehouse::fillRangedNumber);
}

bool CoreWareHouse::rangedVerdictPerHour(const RangeTerm& term, bool blockedOnly, QVariantMap& result)
{
    result.clear();
    QVariantMap map = warehouse::rangeInput(term);
    if (blockedOnly)
        map.insert(dwpg::key::isBlocked(), true);
    QVariant input = std::move(map);
    QVariant output;
    if (!invoke(method::RangedVerdict, input, output)) {
        logFailure(4355, QStringLiteral("Failed to get ranged verdict count"), output);
        return false;
    }
    gatherPerHour(
        output.toList(),
        [](const QVariantList& columns) { return tesk::verdictToString(tesk::Verdict(quint16(columns.value(1).toInt())), false); },
        [](const QVariantList& columns) { return countValue(columns.value(2)); }, result);
    return true;
}

bool CoreWareHouse::rangedVerdictPerHourInNumber(const RangeTerm& term, QMap<qint64, QMap<int, int>>& result)
{
    result.clear();
    QVariant input = QVariantMap{{dwpg::key::from(), qint64(term.from)}, {dwpg::key::view(), term.view}};
    QVariant output;
    if (!invoke(method::RangedVerdict, input, output)) {
        logFailure(4356, QStringLiteral("Failed to get ranged verdict count"), output);
        return false;
    }
    for (const QVariant& row : output.toList()) {
        const QVariantList columns = row.toList();
        result[columns.value(0).toLongLong()].insert(columns.value(1).toInt(), columns.value(2).toInt());
    }
    return true;
}

bool CoreWareHouse::rangedAllowedConvertedPerHour(const RangeTerm& term, QVariantMap& result)
{
    return series(*this, method::RangedAllowedConverted, term, 4357, "Failed to get ranged allowed converted count", result, namedCounts({QStringLiteral("Converted"), QStringLiteral("Unconverted")}));
}

bool CoreWareHouse::rangedVulnerabilityPerHour(const RangeTerm& term, QVariantMap& result)
{
    return series(*this, method::RangedVulnerability, term, 4358, "Failed to get ranged vulnerability count", result, warehouse::fillRangedNumber);
}

bool CoreWareHouse::rangedBatchPerHour(const RangeTerm& term, QVariantMap& result)
{
    // Every column is read as text: only the flag "1" is blocked.
    return series(*this, method::RangedBatch, term, 4359, "Failed to get ranged batch", result,
                  [](const QVariantList& rows, QVariantMap& batches) {
                      gatherPerHour(
                          rows,
                          [](const QVariantList& columns) {
                              bool ok = false;
                              const qlonglong flag = columns.value(1).toString().toLongLong(&ok);
                              return ok && flag == 1 ? QStringLiteral("Blocked") : QStringLiteral("Allowed");
                          },
                          [](const QVariantList& columns) {
                              bool ok = false;
                              const qulonglong count = columns.value(2).toString().toULongLong(&ok);
                              return QVariant::fromValue<qulonglong>(ok ? count : 0);
                          },
                          batches);
                  });
}

bool CoreWareHouse::rangedSubmittedPerHour(const RangeTerm& term, QVariantMap& result)
{
    return series(*this, method::RangedSubmitted, term, 4559, "Failed to get ranged submitted", result, namedCounts({QStringLiteral("total"), QStringLiteral("blocked")}));
}

bool CoreWareHouse::rangedDlpPerHour(const RangeTerm& term, QVariantMap& result)
{
    return series(*this, method::RangedDlp, term, 0, "Failed to get ranged Dlp count", result, warehouse::fillRangedNumber);
}

bool CoreWareHouse::topFileType(const TopTerm& term, QVariantList& result)
{
    QVariantMap map{{dwpg::key::top(), int(term.top)}, {dwpg::key::view(), term.view}};
    if (term.from > 0)
        map.insert(dwpg::key::from(), qint64(term.from));
    if (!term.ruleName.isEmpty())
        map.insert(dwpg::key::ruleName(), term.ruleName);
    quint16 methodId = 0;
    switch (term.kind) {
    case 1:
    case 2:
        map.insert(dwpg::key::isBlocked(), term.kind == 1);
        methodId = method::TopFileType;
        break;
    case 3:
        map.insert(dwpg::key::verdict(), int(tesk::Verdict::Infected));
        methodId = method::TopFileTypeByVerdict;
        break;
    case 4:
        methodId = method::TopFileTypeByVerdict;
        break;
    case 5:
        methodId = method::TopVendor;
        break;
    default:
        break;
    }
    QVariant input = std::move(map);
    QVariant output;
    if (!invoke(methodId, input, output)) {
        logFailure(4347, QStringLiteral("Failed to fetch top file type"), output);
        return false;
    }
    const QVariantList rows = output.toList();
    result.reserve(result.size() + rows.size());
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        bool ok = false;
        const quint32 files = columns.value(1).toUInt(&ok);
        const quint32 total = ok ? files : 0;
        const qulonglong size = count(columns.value(2));
        result.append(QVariantMap{{QStringLiteral("description"), columns.value(0).toString()},
                                  {QStringLiteral("total_files"), total},
                                  {QStringLiteral("total_size"), size},
                                  {QStringLiteral("avg_size"), warehouse::roundedAverage(double(size), double(total))}});
    }
    return true;
}

bool CoreWareHouse::topVendorPerHour(const TopTerm& term, QVariantList& result)
{
    result.clear();
    QVariantMap map{{dwpg::key::from(), qint64(term.from)}, {dwpg::key::view(), term.view}};
    if (!term.ruleName.isEmpty())
        map.insert(dwpg::key::ruleName(), term.ruleName);
    QVariant input = std::move(map);
    QVariant output;
    if (!invoke(method::TopVendor, input, output)) {
        logFailure(4833, QStringLiteral("Failed to get top vendor per hour"), output);
        return false;
    }
    for (const QVariant& row : output.toList()) {
        const QVariantList columns = row.toList();
        bool ok = false;
        const quint32 vendorCount = columns.value(1).toUInt(&ok);
        result.append(QVariantMap{{QStringLiteral("vendor_name"), columns.value(0).toString()},
                                  {QStringLiteral("count"), ok ? vendorCount : 0u}});
    }
    return true;
}

} // namespace tesk::core
