/*
 * Builds the report's two kinds of details table, one of processing times and one of counts, as
 * element trees. Both overloads take an empty table with its header row from the same helper,
 * append one row per entry and wrap the result in a div. Row texts pass through escapedHTML on the
 * way in, while header titles are written as given. Rows come out in the order they were passed,
 * so a caller that wants the largest first calls sortVariant before.
 */
#include "core/report/detailstables.h"

#include "core/report/reportformat.h"

namespace tesk::core::report::Internal {

namespace {

const QString CLASS_WRAP_TABLE = QStringLiteral("wrap-table");
const QString CLASS_TABLE = QStringLiteral("table-average-processing-time");
const QString CLASS_HEADER_CELL = QStringLiteral("row-item-header");
const QString CLASS_ENGINE_ROW = QStringLiteral("row-item-meta");
const QString CLASS_FIRST_COLUMN = QStringLiteral("first-col");
const QString CLASS_TOTAL = QStringLiteral("total-object");
const QString CLASS_TOTAL_TITLE = QStringLiteral("title");
const QString CLASS_TOTAL_NUMBER = QStringLiteral("number");

const QString KEY_STAGES = QStringLiteral("avgProcess");
const QString KEY_ENGINES = QStringLiteral("avgAvProcess");
const QString STAGE_KEY_AV = QStringLiteral("av");

const QString NO_CHANGE = QStringLiteral("0");

TrElement headerRow(const QList<QString>& headers)
{
    TrElement row{QStringList(), QString()};
    for (const QString& title : headers)
        row << TdElement({CLASS_HEADER_CELL}, title);
    return row;
}

TableElement tableWithHeader(const QList<QString>& headers)
{
    TableElement table({CLASS_TABLE}, QString());
    table << headerRow(headers);
    return table;
}

// Escapes the three times but not name: the caller hands that over ready for the page, because one
// stage name holds markup that must survive.
TrElement timeRow(const QStringList& rowClasses, const QStringList& nameClasses, const QString& name,
                  const ProcessingStage& stage)
{
    TrElement row(rowClasses, QString());
    row << TdElement(nameClasses, name) << TdElement(QStringList(), escapedHTML(stage.average))
        << TdElement(QStringList(), escapedHTML(stage.maximum))
        << TdElement(QStringList(), escapedHTML(stage.minimum));
    return row;
}

} // namespace

DivElement generateDetailsTb(const QList<QString>& headers, const ProcessingStageMap& stages)
{
    const QString avStage = getName(STAGE_KEY_AV);
    TableElement table = tableWithHeader(headers);
    for (const ProcessingStage& stage : stages.value(KEY_STAGES)) {
        if (stage.name.isEmpty())
            continue;
        // The antivirus stage's name carries the report's own entity.
        const bool isAvStage = stage.name == avStage;
        // Escaping that name would turn the ampersand of its entity into plain text, and the page
        // would show the letters of the entity instead of the sign.
        table << timeRow(QStringList(), QStringList(), isAvStage ? stage.name : escapedHTML(stage.name), stage);
        if (!isAvStage)
            continue;
        // Engine rows are added within the loop, so they follow the antivirus stage directly;
        // without that stage they do not appear.
        for (const ProcessingStage& engine : stages.value(KEY_ENGINES))
            table << timeRow({CLASS_ENGINE_ROW}, {CLASS_FIRST_COLUMN}, escapedHTML(engine.name), engine);
    }
    DivElement result({CLASS_WRAP_TABLE}, QString());
    result << table;
    return result;
}

DivElement generateDetailsTb(const ExecutiveReportContext& context, const QList<QString>& headers,
                             QList<DetailsInfo> rows)
{
    TableElement table = tableWithHeader(headers);
    quint64 total = 0;
    for (const DetailsInfo& info : rows) {
        total += info.count;
        // A change of 0 becomes a dash with no arrow; a change of 25% with increased set becomes
        // the up arrow, a space and 25%.
        const QString change = info.change == NO_CHANGE
            ? QStringLiteral("-")
            : QString((info.increased ? context.arrowUp : context.arrowDown) + QLatin1Char(' ')
                      + escapedHTML(info.change));
        TrElement row{QStringList(), QString()};
        row << TdElement(QStringList(), escapedHTML(info.name)) << TdElement(QStringList(), prettyNumber(info.count))
            << TdElement(QStringList(), escapedHTML(info.percentage)) << TdElement(QStringList(), change);
        table << row;
    }
    // The total is the sum of the rows given, which need not be the whole their percentages were
    // taken of.
    DivElement totalLine({CLASS_TOTAL}, QString());
    totalLine << SpanElement({CLASS_TOTAL_TITLE}, QStringLiteral("Total Processed Objects:"))
              << SpanElement({CLASS_TOTAL_NUMBER}, prettyNumber(total));
    DivElement result({CLASS_WRAP_TABLE}, QString());
    result << totalLine << table;
    return result;
}

void sortVariant(QList<DetailsInfo>& list)
{
    sortDescendingBy(list, &DetailsInfo::count);
}

} // namespace tesk::core::report::Internal
