// The period totals and the active-performance summary of CoreWareHouse.
#include "core/warehouse/corewarehouse.h"

#include "core/warehouse/warehouseinternal.h"

#include "common/extension/dwpgwire.h"
#include "common/foundation/util/verdict.h"

namespace tesk::core {

namespace {

namespace method = dwpg::method;
using warehouse::logFailure;

using warehouse::count;

// A cell that is not a number reads as 0 through toInt(), so it becomes the verdict numbered 0 and
// raises no error. A number beyond 16 bits keeps only its low 16 bits: 65537 becomes 1.
tesk::Verdict verdictOf(const QVariant& cell)
{
    return tesk::Verdict(quint16(cell.toInt()));
}

// The file totals of the answer's first row: count (column 0) and size (column 1).
QVariantMap fileTotals(const QVariantList& rows)
{
    // An empty answer gives an empty first row here, and the two tests below then set both numbers
    // to 0. The keys "info" and "total" are thus present after each successful query, which tells
    // a period without files from a failed query, whose map stays empty.
    const QVariantList first = rows.value(0).toList();
    const quint32 total = rows.isEmpty() ? 0 : quint32(first.value(0).toULongLong());
    const qulonglong size = rows.isEmpty() ? 0 : count(first.value(1));
    // A first row of 4 and 1000 gives a total of 4, a total_files_size of 1000 and an
    // avg_files_size worked out from 1000 over 4.
    return {{QStringLiteral("info"),
             QVariantMap{{QStringLiteral("total_files_size"), size},
                         {QStringLiteral("avg_files_size"), warehouse::roundedAverage(double(size), double(total))}}},
            {QStringLiteral("total"), total}};
}

// Columns 0 to 4 of the first row under the five keys; empty without rows.
QVariantMap firstRowTotals(const QVariantList& rows, const QStringList& keys)
{
    // The position of a key is the number of its column, so the order of the keys at a call must
    // follow the order of the command's columns; swapping two keys would swap their numbers
    // without an error.
    QVariantMap totals;
    if (rows.isEmpty())
        return totals;
    const QVariantList first = rows.first().toList();
    // A row shorter than the key list still yields an entry for each key, because value() returns
    // an invalid QVariant beyond the end.
    for (qsizetype column = 0; column < keys.size(); ++column)
        totals.insert(keys.at(column), count(first.value(column)));
    return totals;
}

} // namespace

bool CoreWareHouse::totalBlockedPerHour(const RangeTerm& term, bool blocked, QVariantMap& result)
{
    // Cleared before the query, so that a failure leaves an empty map and not the numbers of an
    // earlier call; the other totals do the same.
    result.clear();
    QVariantMap map = warehouse::rangeInput(term);
    // The flag is sent for both values: the same command counts the blocked files for true and the
    // allowed ones for false.
    map.insert(dwpg::key::isBlocked(), blocked);
    QVariant input = std::move(map);
    QVariant output;
    if (!invoke(method::TotalBlocked, input, output)) {
        logFailure(4351, QStringLiteral("Failed to get total blocked/allowed"), output);
        return false;
    }
    result = fileTotals(output.toList());
    return true;
}

bool CoreWareHouse::totalScannedPerHour(const RangeTerm& term, qint16 verdict, QVariantMap& result)
{
    result.clear();
    QVariantMap map = warehouse::rangeInput(term);
    // A negative verdict leaves the key out, so no verdict filter reaches the command; 0 is a
    // verdict of its own and is sent. buildReport passes -1 for the scanned files and 1 for the
    // infected ones.
    if (verdict >= 0)
        map.insert(dwpg::key::verdict(), int(verdict));
    QVariant input = std::move(map);
    QVariant output;
    if (!invoke(method::TotalScanned, input, output)) {
        logFailure(4352, QStringLiteral("Failed to get total scanned"), output);
        return false;
    }
    result = fileTotals(output.toList());
    return true;
}

bool CoreWareHouse::totalDlpHitPerHour(const RangeTerm& term, QVariantMap& result)
{
    result.clear();
    QVariant output;
    if (!numberPerHour(method::TotalDlpHit, term, output)) {
        logFailure(4348, QStringLiteral("Failed to get total dlp hits"), output);
        return false;
    }
    result = firstRowTotals(output.toList(),
                            {QStringLiteral("total_ssn_hits"), QStringLiteral("total_ccn_hits"),
                             QStringLiteral("total_regex_hits"), QStringLiteral("total_ipv4_hits"),
                             QStringLiteral("total_other_hits")});
    return true;
}

bool CoreWareHouse::totalCdrActionPerHour(const RangeTerm& term, QVariantMap& result)
{
    result.clear();
    QVariant output;
    if (!numberPerHour(method::TotalCdrAction, term, output)) {
        logFailure(4349, QStringLiteral("Failed to get total cdr actions"), output);
        return false;
    }
    result = firstRowTotals(output.toList(),
                            {QStringLiteral("total_sanitized_ok"), QStringLiteral("total_sanitized_failed"),
                             QStringLiteral("total_sanitized_timeout"), QStringLiteral("total_sanitized_partially"),
                             QStringLiteral("total_sanitized_skipped")});
    return true;
}

bool CoreWareHouse::totalVulAssesmentPerHour(const RangeTerm& term, QVariantMap& result)
{
    result.clear();
    QVariant output;
    if (!numberPerHour(method::TotalVulnerabilityAssessment, term, output)) {
        logFailure(4560, QStringLiteral("Failed to get total vulnerability assesment"), output);
        return false;
    }
    const QVariantMap severity =
        firstRowTotals(output.toList(), {QStringLiteral("CRITICAL"), QStringLiteral("IMPORTANT"),
                                         QStringLiteral("MODERATE"), QStringLiteral("LOW"), QStringLiteral("UNKNOWN")});
    // Without rows the result stays empty and has no "severity" key, while the return value is
    // still true.
    if (!severity.isEmpty())
        result.insert(QStringLiteral("severity"), severity);
    return true;
}

bool CoreWareHouse::totalVulPerHour(const RangeTerm& term, QVariantMap& result)
{
    result.clear();
    QVariant output;
    if (!numberPerHour(method::TotalVulnerability, term, output)) {
        logFailure(4350, QStringLiteral("Failed to get total vulnerabilities"), output);
        return false;
    }
    const QVariantList rows = output.toList();
    // No rows is a success with an empty map, so a reader finds neither "total_detected" nor
    // "verdicts" in it.
    if (rows.isEmpty())
        return true;
    QVariantMap verdicts;
    qulonglong detected = 0;
    // Each row holds a class and its amount. Rows of 1 with 7 and 2 with 3 give the verdicts 1: 7
    // and 2: 3 and a total_detected of 7, as only class 1 counts as detected.
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        // A class that came twice would keep its last amount, since insert() replaces the earlier
        // one.
        verdicts.insert(columns.value(0).toString(), count(columns.value(1)));
        bool isNumber = false;
        // A class cell holding the text 1 is class 1 too.
        if (columns.value(0).toLongLong(&isNumber) == 1 && isNumber)
            detected = count(columns.value(1));
    }
    result = {{QStringLiteral("total_detected"), detected}, {QStringLiteral("verdicts"), verdicts}};
    return true;
}

bool CoreWareHouse::totalDlpVerdictPerHour(const RangeTerm& term, QVariantMap& result)
{
    result.clear();
    QVariant output;
    if (!numberPerHour(method::TotalDlpVerdict, term, output)) {
        logFailure(4555, QStringLiteral("Failed to get total dlp details"), output);
        return false;
    }
    // The text of column 0 is the key just as the database gave it; it is not turned into a
    // verdict name as in totalFileBlockedPerHour.
    for (const QVariant& row : output.toList()) {
        const QVariantList columns = row.toList();
        result.insert(columns.value(0).toString(), count(columns.value(1)));
    }
    return true;
}

bool CoreWareHouse::engineProcessingTimePerHour(const RangeTerm& term, QVariantMap& result)
{
    result.clear();
    QVariant output;
    if (!numberPerHour(method::EngineProcessingTime, term, output)) {
        logFailure(4561, QStringLiteral("Failed to get engine processing time"), output);
        return false;
    }
    // One entry per distinct text in column 0. Columns 1 to 4 are read as max, min, avg and
    // avg_all in that order; the averages arrive ready-made, so nothing is divided here.
    for (const QVariant& row : output.toList()) {
        const QVariantList columns = row.toList();
        result.insert(columns.value(0).toString(),
                      QVariantMap{{QStringLiteral("max"), count(columns.value(1))},
                                  {QStringLiteral("min"), count(columns.value(2))},
                                  {QStringLiteral("avg"), count(columns.value(3))},
                                  {QStringLiteral("avg_all"), count(columns.value(4))}});
    }
    return true;
}

bool CoreWareHouse::totalFileBlockedPerHour(const RangeTerm& term, QVariantList& result)
{
    result.clear();
    QVariantMap map = warehouse::rangeInput(term);
    map.insert(dwpg::key::isBlocked(), true);
    QVariant input = std::move(map);
    QVariant output;
    if (!invoke(method::TotalFileBlocked, input, output)) {
        logFailure(4556, QStringLiteral("Failed to get total file blocked"), output);
        return false;
    }
    // The list keeps the order and the number of the rows, so a verdict that the answer holds
    // twice appears twice; totalVeltrixPerHour, by contrast, gives one entry per listed name.
    for (const QVariant& row : output.toList()) {
        const QVariantList columns = row.toList();
        result.append(QVariantMap{{QStringLiteral("verdict"), tesk::verdictToString(verdictOf(columns.value(0)), false)},
                                  {QStringLiteral("amount"), count(columns.value(1))}});
    }
    return true;
}

bool CoreWareHouse::totalVeltrixPerHour(const RangeTerm& term, QVariantList& result)
{
    result.clear();
    QVariant input = warehouse::rangeInput(term);
    QVariant output;
    if (!invoke(method::TotalVerdict, input, output)) {
        logFailure(4558, QStringLiteral("Failed to get veltrix details"), output);
        return false;
    }
    // The amounts are first keyed by verdict name, since the result follows the fixed list of
    // names below and not the order of the rows. Of two verdict numbers with the same name, the
    // later amount would stay.
    QHash<QString, qulonglong> amounts;
    for (const QVariant& row : output.toList()) {
        const QVariantList columns = row.toList();
        amounts.insert(tesk::verdictToString(verdictOf(columns.value(0)), false), count(columns.value(1)));
    }
    const QList<QString> names = tesk::getVeltrixWarehouseVerdicts();
    result.reserve(names.size());
    // A listed name without a row gets the amount 0, and a row whose name is not in the list is
    // dropped. The result thus has as many entries as the list, even when the answer was empty.
    for (const QString& name : names)
        result.append(QVariantMap{{QStringLiteral("verdict"), name}, {QStringLiteral("amount"), amounts.value(name, 0)}});
    return true;
}

// Runs two queries: the one-row performance summary and then, through totalVeltrixPerHour, the
// verdict amounts. The result is filled only when both succeed, so false comes with an empty map.
// A performance answer without rows ends early with true and an empty map, and the second query is
// not made.
bool CoreWareHouse::totalActivePerformancePerHour(const RangeTerm& term, QVariantMap& result)
{
    result.clear();
    QVariant output;
    if (!numberPerHour(method::ActivePerformance, term, output)) {
        logFailure(4557, QStringLiteral("Failed to get active performance info"), output);
        return false;
    }
    const QVariantList rows = output.toList();
    if (rows.isEmpty())
        return true;
    // The row is read by fixed position: columns 0 to 14 are five groups of max, min and sum,
    // column 15 is the total file size, and 16 to 19 are the counts that the sums are divided by.
    // A change in the command's column order must be matched in the numbers below.
    const QVariantList row = rows.first().toList();
    const auto number = [&row](int column) { return row.value(column).toDouble(); };
    // Builds max, min and avg from three adjacent columns and a divisor column: duration(3, 16)
    // takes max from column 3, min from column 4 and the average of column 5 over column 16.
    const auto duration = [&](int first, int countColumn) {
        return QVariantMap{{QStringLiteral("max"), row.value(first).toLongLong()},
                           {QStringLiteral("min"), row.value(first + 1).toLongLong()},
                           {QStringLiteral("avg"), warehouse::roundedAverage(number(first + 2), number(countColumn))}};
    };
    const double requests = number(19);
    QVariantMap hash;
    // With a count of 0 the map stays empty, so "hash_time" is still a key of the summary but
    // holds no max, min or avg.
    if (number(17) > 0)
        hash = duration(9, 17);
    QVariantMap childFiles;
    if (number(18) > 0) {
        childFiles = duration(12, 18);
        // Both averages share the sum in column 14 but not the divisor: a sum of 600 with 3 in
        // column 18 and 10 requests gives an avg of 200 and an avg_all of 60.
        childFiles.insert(QStringLiteral("avg_all"), warehouse::roundedAverage(number(14), requests));
    }
    QVariantMap summary{{QStringLiteral("processing_time"), duration(0, 19)},
                        {QStringLiteral("wait_time"), duration(3, 16)},
                        {QStringLiteral("queue_time"), duration(6, 19)},
                        {QStringLiteral("hash_time"), hash},
                        {QStringLiteral("wait_child_files_time"), childFiles},
                        {QStringLiteral("total_filesize"), row.value(15).toULongLong()},
                        {QStringLiteral("total_requests"), requests}};

    QVariantList verdicts;
    // totalVeltrixPerHour logs its own failure, so nothing is logged here; the summary built so
    // far is dropped and result stays as cleared.
    if (!totalVeltrixPerHour(term, verdicts))
        return false;
    qulonglong success = 0;
    qulonglong failed = 0;
    for (const QVariant& entry : std::as_const(verdicts)) {
        const QVariantMap item = entry.toMap();
        const QString verdict = item.value(QStringLiteral("verdict")).toString();
        if (verdict.isEmpty())
            continue;
        const qulonglong amount = item.value(QStringLiteral("amount")).toULongLong();
        // Only these two names count as failed; each other non-empty name counts as a success. The
        // comparison is exact, so a changed spelling in the list of verdict names would move its
        // amount to the successes.
        if (verdict == QLatin1String("Failed") || verdict == QLatin1String("Not Scanned"))
            failed += amount;
        else
            success += amount;
    }
    summary.insert(QStringLiteral("success_results"), success);
    summary.insert(QStringLiteral("failed_results"), failed);
    result = std::move(summary);
    return true;
}

} // namespace tesk::core
