/*
 * Renders scan result sections into one HTML page by filling templates from the inside out: cells
 * go into rows, rows into tables, tables into the page. Sections and their fields arrive as maps
 * of which the first entry counts, its key being the title or name and its value the content. Data
 * is escaped when it becomes a cell, a table name or a title; from then on the pieces are markup
 * and are inserted unchanged.
 */
#include "core/report/scanresulthtml.h"

#include "core/report/exportscanresultblock.h"
#include "core/report/reportformat.h"

#include <QtCore/QVariantMap>

namespace tesk::core::report {

namespace {

const QString PH_SCAN_RESULT_STYLE = QStringLiteral("%SCAN_RESULT_STYLE%");
const QString PH_DATA_ID = QStringLiteral("%DATA_ID%");
const QString PH_REPORT_CONTENT = QStringLiteral("%REPORT_CONTENT%");
const QString PH_TABLE_HEADER = QStringLiteral("%TABLE_HEADER%");
const QString PH_TABLE_BODY = QStringLiteral("%TABLE_BODY%");
const QString PH_TR_CONTENT = QStringLiteral("%TR_CONTENT%");
const QString PH_TD_CONTENT = QStringLiteral("%TD_CONTENT%");

class Renderer
{
public:
    explicit Renderer(const ScanResultTemplates& templates)
        : t(templates)
    {
    }

    // Expects text that is already escaped; escaping here as well would turn "&lt;" into
    // "&amp;lt;".
    QString cell(const QString& escaped) const { return fillPlaceholders(t.cell, {{PH_TD_CONTENT, escaped}}); }
    QString row(const QString& cells) const { return fillPlaceholders(t.row, {{PH_TR_CONTENT, cells}}); }
    QString pair(const QString& name, const QVariant& value) const
    {
        return row(cell(Internal::escapedHTML(name)) + cell(Internal::escapedHTML(value.toString())));
    }

    QString childTable(const QString& style, const QString& name, const QString& rows) const
    {
        // Only the name is escaped here, since rows already holds finished markup.
        return fillPlaceholders(
            t.child, {{PH_TABLE_STYLE, style}, {PH_TABLE_NAME, Internal::escapedHTML(name)}, {PH_TABLE_CONTENT, rows}});
    }

    QString tableValue(const QString& name, const QList<QVariant>& rows) const
    {
        QString body;
        for (const QVariant& entry : rows) {
            QString cells;
            // Qt would turn a text into a list of its characters.
            const bool isRow = entry.typeId() == QMetaType::QVariantList || entry.typeId() == QMetaType::QStringList;
            // An entry that is not a list runs this loop zero times and still yields a row, one
            // without cells.
            for (const QVariant& value : isRow ? entry.toList() : QList<QVariant>())
                cells += cell(Internal::escapedHTML(value.toString()));
            body += row(cells);
        }
        return childTable(TABLE_TH_STYLE, name, body);
    }

    QString pairsValue(const QString& name, const QVariantMap& pairs) const
    {
        QString body;
        // QVariantMap iterates in key order, so the rows come out sorted by name, not in the order
        // they were added.
        for (auto it = pairs.cbegin(); it != pairs.cend(); ++it)
            body += pair(it.key(), it.value());
        return childTable(TABLE_2_ITEMS, name, body);
    }

    QString section(const QString& title, const QList<QVariant>& fields) const
    {
        QString out;
        QString body;
        // True until the section's own table, which carries the title, has been written; it also
        // tells whether plain fields can still be collected.
        bool ownTablePending = true;
        const auto flush = [&] {
            if (!ownTablePending)
                return;
            out += fillPlaceholders(t.table, {{PH_TABLE_HEADER, Internal::escapedHTML(title)}, {PH_TABLE_BODY, body}});
            ownTablePending = false;
        };
        // The own table has to precede the child tables, so the first list or map value flushes
        // it. Fields a=1, b=[...], c=2 give the titled table with a, then the child table b; c is
        // left out.
        for (const QVariant& entry : fields) {
            const QVariantMap field = entry.toMap();
            if (field.isEmpty())
                continue;
            const QString& name = field.firstKey();
            const QVariant& value = field.first();
            if (value.typeId() == QMetaType::QVariantList) {
                flush();
                out += tableValue(name, value.toList());
            } else if (value.typeId() == QMetaType::QVariantMap) {
                flush();
                out += pairsValue(name, value.toMap());
            } else if (ownTablePending) {
                // Builders add their plain fields first; one after a child
                // table would have no table to go in.
                body += pair(name, value);
            }
        }
        // Covers sections without child tables; one with no fields at all still gets its title
        // over an empty body.
        flush();
        return out;
    }

private:
    // Held by reference: the templates must outlive the renderer.
    const ScanResultTemplates& t;
};

} // namespace

// Replaces in a single pass over the template and never searches inserted values, so a scanned
// text containing "%DATA_ID%" appears literally. Each placeholder must start with "%", where the
// search stops; an empty one would match without moving forward. If several fit at one position,
// the first in the list wins.
QString fillPlaceholders(const QString& text, const QList<std::pair<QString, QString>>& values)
{
    QString out;
    out.reserve(text.size());
    qsizetype done = 0;
    qsizetype at = text.indexOf(QLatin1Char('%'));
    while (at >= 0) {
        const QStringView rest = QStringView(text).mid(at);
        const std::pair<QString, QString>* match = nullptr;
        for (const auto& value : values) {
            if (rest.startsWith(value.first)) {
                match = &value;
                break;
            }
        }
        if (!match) {
            // A lone "%" stays as text because done does not move. In "50% of %DATA_ID%" the sign
            // at 2 matches nothing; the match at 7 then copies "50% of " and sets done to 16.
            at = text.indexOf(QLatin1Char('%'), at + 1);
            continue;
        }
        out += QStringView(text).mid(done, at - done);
        out += match->second;
        done = at + match->first.size();
        at = text.indexOf(QLatin1Char('%'), done);
    }
    out += QStringView(text).mid(done);
    return out;
}

QString renderScanResultHtml(const ScanResultTemplates& templates, const QString& dataId,
                             const QList<QVariant>& sections)
{
    const Renderer renderer(templates);
    QString content;
    for (const QVariant& entry : sections) {
        const QVariantMap section = entry.toMap();
        if (!section.isEmpty())
            content += renderer.section(section.firstKey(), section.first().toList());
    }
    // The style and the content go in unescaped as finished text, while the data id is still raw
    // and is escaped here.
    return fillPlaceholders(templates.main, {{PH_SCAN_RESULT_STYLE, templates.style},
                                             {PH_DATA_ID, Internal::escapedHTML(dataId)},
                                             {PH_REPORT_CONTENT, content}});
}

} // namespace tesk::core::report
