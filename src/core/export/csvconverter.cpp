/*
 * Turns scan requests into lines of quoted CSV cells. One list of columns drives both the header
 * and the rows, which keeps each value under its title. A row's value is first formatted as text,
 * then guarded against being read as a formula where the column calls for it, and quoted last. The
 * converter's only state is the separator and the instance-name switch, both set at construction,
 * so one object must write the header and all rows of a file.
 */
#include "core/export/csvconverter.h"

#include "common/foundation/util/verdict.h"
#include "core/results/storescanstatusblock_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>

namespace tesk::core {

namespace {

// The numbers are only keys for the name map and the switch, not positions in the line: the file
// type id has number 20 yet is written thirteenth.
enum Fields {
    ColumnFileName = 0,
    ColumnDataId = 1,
    ColumnScanStarted = 2,
    ColumnProcessDuration = 3,
    ColumnScanResult = 4,
    ColumnScanResultDetails = 5,
    ColumnThreatFound = 6,
    ColumnTotalAvsEngines = 7,
    ColumnThreatDetectedBy = 8,
    ColumnProfilePolicy = 9,
    ColumnSource = 10,
    ColumnFileType = 11,
    ColumnFileTypeDescription = 12,
    ColumnMd5 = 13,
    ColumnSha1 = 14,
    ColumnSha256 = 15,
    ColumnFileSize = 16,
    ColumnThreats = 17,
    ColumnUsername = 18,
    ColumnInstanceName = 19,
    ColumnFileTypeId = 20,
};

// A column without an entry here would get an empty title, since value() returns an empty string
// for a missing key.
const QMap<Fields, QString> NAME_MAPPING{
    {ColumnFileName, QStringLiteral("File name")},
    {ColumnDataId, QStringLiteral("Data ID")},
    {ColumnScanStarted, QStringLiteral("Scan started")},
    {ColumnProcessDuration, QStringLiteral("Process duration (sec)")},
    {ColumnScanResult, QStringLiteral("Scan result")},
    {ColumnScanResultDetails, QStringLiteral("Scan result details")},
    {ColumnThreatFound, QStringLiteral("Threat found")},
    {ColumnTotalAvsEngines, QStringLiteral("Total AVS engines")},
    {ColumnThreatDetectedBy, QStringLiteral("Threat detected by")},
    {ColumnProfilePolicy, QStringLiteral("Profile/policy applied")},
    {ColumnSource, QStringLiteral("Source")},
    {ColumnFileType, QStringLiteral("File type")},
    {ColumnFileTypeDescription, QStringLiteral("File type description")},
    {ColumnMd5, QStringLiteral("MD5")},
    {ColumnSha1, QStringLiteral("SHA1")},
    {ColumnSha256, QStringLiteral("SHA256")},
    {ColumnFileSize, QStringLiteral("File size (KB)")},
    {ColumnThreats, QStringLiteral("Threats")},
    {ColumnUsername, QStringLiteral("Username")},
    {ColumnInstanceName, QStringLiteral("Instance name")},
    {ColumnFileTypeId, QStringLiteral("File type id")},
};

// The written order of the columns. A new column needs an entry here, a title in the map above and
// a case in fromScanRequest; without the case its cell would be empty.
const QList<Fields> ITEM_ORDER{ColumnFileName,    ColumnDataId,     ColumnScanStarted,      ColumnProcessDuration,     ColumnScanResult,
                               ColumnScanResultDetails, ColumnThreatFound, ColumnTotalAvsEngines, ColumnThreatDetectedBy, ColumnProfilePolicy,
                               ColumnSource,      ColumnFileType,   ColumnFileTypeId,       ColumnFileTypeDescription, ColumnMd5,
                               ColumnSha1,        ColumnSha256,     ColumnFileSize,         ColumnThreats,             ColumnUsername,
                               ColumnInstanceName};

// The first characters with which a spreadsheet may take a cell for a
// formula or a command, the full-width forms included, which some read as
// their plain signs.
constexpr char16_t FORMULA_SIGNS[] = {u'=', u'+', u'-', u'@', u'|', u'\t', u'\r',
                                      u'\uff1d', u'\uff0b', u'\uff0d', u'\uff20', u'\uff5c'};

// A text that a spreadsheet might run gets an apostrophe in front, which
// makes the cell a text; an empty text stays empty.
QString guardFormula(const QString& text)
{
    // Also protects front() below, which must not be called on an empty string.
    if (text.isEmpty())
        return text;
    for (const char16_t sign : FORMULA_SIGNS) {
        if (text.front() == QChar(sign))
            return QLatin1Char('\'') + text;
    }
    return text;
}

// A number that came as text stays as it is; anything else is guarded.
QString guardUnlessInteger(const QString& text)
{
    // "-12" parses as a number and stays without an apostrophe, though it begins with a formula
    // sign. toLongLong also accepts surrounding white space, so the ends are checked too: a tab
    // followed by 5 goes to guardFormula. Empty text fails the parse, and front() is then never
    // reached.
    bool integer = false;
    text.toLongLong(&integer);
    return integer && !text.front().isSpace() && !text.back().isSpace() ? text : guardFormula(text);
}

QString csvCell(QString text)
{
    // Replacing inner double quotes means none has to be escaped: say "hi" becomes "say 'hi'"
    // inside the outer quotes. Commas and line feeds may stay, as the quotes enclose them.
    // Guarding must come before this step, because afterwards the first character is always a
    // quote.
    return QStringLiteral("\"%1\"").arg(text.replace(QLatin1Char('"'), QLatin1Char('\'')));
}

QString csvDecimal(double value)
{
    // Six significant digits with a point whatever the locale, and no trailing zeros: 1500 ms
    // gives 1.5 and 1234567 ms gives 1234.57. From a million upwards the text takes exponent form.
    return QString::number(value, 'g', 6);
}

} // namespace

CsvConverter::CsvConverter(bool withInstanceName)
    : separator(QLatin1Char(','))
    , withInstanceName(withInstanceName)
{
}

QString CsvConverter::createHeader() const
{
    QStringList cells;
    for (Fields field : ITEM_ORDER) {
        // The same condition as in fromScanRequest; if the two differed, rows and header would
        // have different numbers of cells.
        if (field != ColumnInstanceName || withInstanceName)
            cells.append(csvCell(NAME_MAPPING.value(field)));
    }
    return cells.join(separator) + QLatin1Char('\n');
}

QString CsvConverter::fromScanRequest(const ScanRequest& request, const QList<ScanResult>& results,
                                      const QMap<quint64, rest::User>& users) const
{
    // A later result of an engine replaces the text of an earlier one.
    QMap<QString, QString> engines;
    // The map sorts by engine name, so the order of the results does not affect the row.
    for (const ScanResult& result : results)
        engines.insert(result.engineName, result.scanDescription);
    // Worked out once, as three columns draw on it.
    const scanresultdocument::FileTypeFields fileType = scanresultdocument::fileTypeOf(request);

    QStringList cells;
    for (Fields field : ITEM_ORDER) {
        QString text;
        switch (field) {
        case ColumnFileName:
            text = guardFormula(request.displayName);
            break;
        case ColumnDataId:
            text = request.dataId;
            break;
        case ColumnScanStarted:
            // Stored unsigned; a time before the epoch comes back as its signed value.
            text = QDateTime::fromMSecsSinceEpoch(qint64(request.startTime), Qt::LocalTime)
                       .toString(QStringLiteral("MM/dd/yyyy HH:mm"));
            break;
        case ColumnProcessDuration:
            // Milliseconds to seconds.
            text = csvDecimal(double(request.duration) / 1000.0);
            break;
        case ColumnScanResult:
            text = request.blocked ? QStringLiteral("Blocked") : QStringLiteral("Allowed");
            break;
        case ColumnScanResultDetails:
            text = guardFormula(verdictToString(request.verdict, true));
            break;
        case ColumnThreatFound:
            // Counts the results, not the distinct engines: two results of one engine give 2 here,
            // while that engine is named once in the detected-by column.
            text = QString::number(results.size());
            break;
        case ColumnTotalAvsEngines:
            text = QString::number(request.avEngineCount);
            break;
        case ColumnThreatDetectedBy:
            // Keys and values of the map come out in the same order, so the first engine here
            // belongs to the first text in the threats column. The joined text is guarded as a
            // whole, since only the first character of a cell matters.
            text = guardFormula(engines.keys().join(QLatin1Char(',')));
            break;
        case ColumnProfilePolicy:
            text = guardFormula(request.rule);
            break;
        case ColumnSource:
            text = guardFormula(request.source);
            break;
        case ColumnFileType:
            text = guardFormula(fileType.type);
            break;
        case ColumnFileTypeId:
            text = guardUnlessInteger(fileType.id);
            break;
        case ColumnFileTypeDescription:
            text = guardFormula(fileType.description);
            break;
        case ColumnMd5:
            text = request.md5;
            break;
        case ColumnSha1:
            text = request.sha1;
            break;
        case ColumnSha256:
            text = request.sha256;
            break;
        case ColumnFileSize:
            // A kilobyte is 1000 bytes here: 2048 bytes give 2.048.
            text = csvDecimal(double(request.size) / 1000.0);
            break;
        case ColumnThreats:
            text = guardFormula(engines.values().join(QLatin1Char(',')));
            break;
        case ColumnUsername:
            // An id not among the users yields a default-constructed user, so the row is still
            // written.
            text = guardFormula(users.value(request.userId).name);
            break;
        case ColumnInstanceName:
            // This continue belongs to the column loop, not the switch: it skips the append below,
            // so no empty cell is left behind.
            if (!withInstanceName)
                continue;
            text = guardFormula(request.instanceName);
            break;
        }
        cells.append(csvCell(text));
    }
    return cells.join(separator) + QLatin1Char('\n');
}

} // namespace tesk::core
