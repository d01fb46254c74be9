#include "boundcommand.h"

#include "knownschemas.h"
#include "pgconnection.h"
#include "pgtypes.h"
#include "common/extension/dbpgwire.h"
#include "resultconverter.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVarLengthArray>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace tesk::dbpg {

namespace {

// The value a variant holds of the type it holds; read in place, with no
// conversion through the meta-type system.
template <typename T>
const T& stored(const QVariant& value)
{
    return *static_cast<const T*>(value.constData());
}

// The integer a variant of a signed integer type holds.
bool signedIn(const QVariant& value, qint64* result)
{
    switch (value.typeId()) {
    case QMetaType::Int:
        *result = stored<int>(value);
        return true;
    case QMetaType::LongLong:
        *result = stored<qlonglong>(value);
        return true;
    case QMetaType::Short:
        *result = stored<short>(value);
        return true;
    case QMetaType::Long:
        *result = stored<long>(value);
        return true;
    case QMetaType::SChar:
        *result = stored<signed char>(value);
        return true;
    default:
        return false;
    }
}

// The integer a variant of an unsigned integer type holds.
bool unsignedIn(const QVariant& value, qulonglong* result)
{
    switch (value.typeId()) {
    case QMetaType::UInt:
        *result = stored<uint>(value);
        return true;
    case QMetaType::ULongLong:
        *result = stored<qulonglong>(value);
        return true;
    case QMetaType::UShort:
        *result = stored<ushort>(value);
        return true;
    case QMetaType::ULong:
        *result = stored<ulong>(value);
        return true;
    case QMetaType::UChar:
        *result = stored<uchar>(value);
        return true;
    default:
        return false;
    }
}

} // namespace

bool isInteger(const QVariant& value)
{
    qint64 signedValue = 0;
    qulonglong unsignedValue = 0;
    return signedIn(value, &signedValue) || unsignedIn(value, &unsignedValue);
}

namespace {

// The integer in the variant, when it fits [min, max].
bool integerIn(const QVariant& value, qint64 min, qint64 max, qint64* result)
{
    qulonglong unsignedValue = 0;
    if (unsignedIn(value, &unsignedValue)) {
        if (unsignedValue > qulonglong(std::numeric_limits<qint64>::max()))
            return false;
        *result = qint64(unsignedValue);
    } else if (!signedIn(value, result)) {
        return false;
    }
    return *result >= min && *result <= max;
}

QByteArray doubleText(double value)
{
    if (std::isnan(value))
        return QByteArrayLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QByteArrayLiteral("Infinity") : QByteArrayLiteral("-Infinity");
    return QByteArray::number(value, 'g', 17);
}

bool jsonText(const QVariant& value, QByteArray* text)
{
    QJsonDocument document;
    switch (value.typeId()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        document = QJsonDocument::fromVariant(value);
        break;
    case QMetaType::QJsonObject:
        document = QJsonDocument(value.toJsonObject());
        break;
    case QMetaType::QJsonArray:
        document = QJsonDocument(value.toJsonArray());
        break;
    case QMetaType::QJsonDocument:
        document = value.toJsonDocument();
        break;
    default:
        return false;
    }
    if (document.isNull())
        return false;
    *text = document.toJson(QJsonDocument::Compact);
    return true;
}

// The elements of an array argument: the list's items, or the parts of a
// ","-joined text, which may hold no empty part.
bool arrayElements(const QVariant& value, QVariantList* elements)
{
    switch (value.typeId()) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        *elements = value.toList();
        return true;
    case QMetaType::QString: {
        const QStringList parts = value.toString().split(QLatin1Char(','));
        for (const QString& part : parts) {
            if (part.isEmpty())
                return false;
            elements->append(part);
        }
        return true;
    }
    default:
        return false;
    }
}

// A decimal text with an optional minus sign and nothing else: no blanks,
// no plus sign, no other base.
bool decimalInteger(const QString& text, qint64* result)
{
    const qsizetype digitsFrom = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (text.size() == digitsFrom)
        return false;
    for (qsizetype i = digitsFrom; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    *result = text.toLongLong(&ok);
    return ok;
}

// The array literal of 64-bit integers, as the server reads a bigint[].
bool bigIntArrayLiteral(const QVariant& value, QByteArray* literal)
{
    QVariantList elements;
    if (!arrayElements(value, &elements))
        return false;
    QByteArrayList numbers;
    for (const QVariant& element : elements) {
        qint64 integer = 0;
        const bool fits = element.typeId() == QMetaType::QString
                              ? decimalInteger(element.toString(), &integer)
                              : integerIn(element, std::numeric_limits<qint64>::min(),
                                          std::numeric_limits<qint64>::max(), &integer);
        if (!fits)
            return false;
        numbers.append(QByteArray::number(integer));
    }
    *literal = '{' + numbers.join(',') + '}';
    return true;
}

// A part of a ","-joined text of texts, bare or in single quotes, which
// are dropped; no other quote and no empty text.
bool joinedTextElement(QString part, QString* element)
{
    if (part.size() >= 2 && part.startsWith(QLatin1Char('\'')) && part.endsWith(QLatin1Char('\'')))
        part = part.mid(1, part.size() - 2);
    if (part.isEmpty() || part.contains(QLatin1Char('\'')))
        return false;
    *element = part;
    return true;
}

// The array literal of texts, as the server reads a text[]: every element
// quoted, so that commas, braces, blanks and the word NULL stay text.
bool textArrayLiteral(const QVariant& value, QByteArray* literal)
{
    QVariantList elements;
    if (!arrayElements(value, &elements))
        return false;
    const bool joined = value.typeId() == QMetaType::QString;
    QByteArrayList quoted;
    for (const QVariant& element : elements) {
        if (element.typeId() != QMetaType::QString || element.toString().contains(QChar::Null))
            return false;
        QString unquoted = element.toString();
        if (joined && !joinedTextElement(unquoted, &unquoted))
            return false;
        QByteArray text = unquoted.toUtf8();
        text.replace('\\', QByteArrayLiteral("\\\\")).replace('"', QByteArrayLiteral("\\\""));
        quoted.append('"' + text + '"');
    }
    *literal = '{' + quoted.join(',') + '}';
    return true;
}

// The decimal text of an integer, as QByteArray::number writes it.
void appendDecimal(ParameterBytes& data, qint64 value)
{
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    data.append(digits, qsizetype(written.ptr - digits));
}

// The text in UTF-8, as QString::toUtf8() gives it; plain ASCII, the common
// case, is copied across without a converted copy of its own.
void appendUtf8(ParameterBytes& data, QStringView text)
{
    const qsizetype start = data.size();
    data.resize(start + text.size());
    char* out = data.data() + start;
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            data.resize(start);
            const QByteArray utf8 = text.toUtf8();
            data.append(utf8.constData(), utf8.size());
            return;
        }
        *out++ = char(c.unicode());
    }
}

// Converts one non-null value, appending its bytes to data and setting its
// type and format; on mismatch returns what was expected, and data may hold
// a part of the value.
QString convert(const QVariant& value, ArgType type, ParameterBytes& data, Oid* oid,
                int* format)
{
    qint64 integer = 0;
    const auto appendBytes = [&](const QByteArray& bytes) { data.append(bytes.constData(), bytes.size()); };
    const auto appendInteger = [&](Oid integerType) {
        appendDecimal(data, integer);
        *oid = integerType;
    };
    switch (type) {
    case ArgType::Text: {
        if (value.typeId() != QMetaType::QString)
            return QStringLiteral("text without U+0000");
        const QString& text = stored<QString>(value);
        if (text.contains(QChar::Null))
            return QStringLiteral("text without U+0000");
        appendUtf8(data, text);
        return {};
    }
    case ArgType::SmallInt:
        if (!integerIn(value, -32768, 32767, &integer))
            return QStringLiteral("an integer in -32768..32767");
        appendInteger(pgtype::Int2);
        return {};
    case ArgType::Int:
        if (!integerIn(value, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), &integer))
            return QStringLiteral("a 32-bit integer");
        appendInteger(pgtype::Int4);
        return {};
    case ArgType::BigInt:
        if (!integerIn(value, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), &integer))
            return QStringLiteral("a 64-bit integer");
        appendInteger(pgtype::Int8);
        return {};
    case ArgType::UInt8:
        if (!integerIn(value, 0, 255, &integer))
            return QStringLiteral("an integer in 0..255");
        appendInteger(pgtype::Int2);
        return {};
    case ArgType::UInt16:
        if (!integerIn(value, 0, 65535, &integer))
            return QStringLiteral("an integer in 0..65535");
        appendInteger(pgtype::Int4);
        return {};
    case ArgType::Bool:
        if (value.typeId() != QMetaType::Bool)
            return QStringLiteral("a bool");
        appendBytes(value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false"));
        *oid = pgtype::Bool;
        return {};
    case ArgType::Double:
        if (value.typeId() != QMetaType::Double && value.typeId() != QMetaType::Float && !isInteger(value))
            return QStringLiteral("a number");
        appendBytes(doubleText(value.toDouble()));
        *oid = pgtype::Float8;
        return {};
    case ArgType::Bytea:
        if (value.typeId() != QMetaType::QByteArray)
            return QStringLiteral("a byte array");
        appendBytes(value.toByteArray());
        *oid = pgtype::Bytea;
        *format = 1;
        return {};
    case ArgType::Timestamp:
        if (value.typeId() != QMetaType::QDateTime || !value.toDateTime().isValid())
            return QStringLiteral("a valid date and time");
        appendBytes(value.toDateTime().toUTC().toString(Qt::ISODateWithMs).toUtf8());
        *oid = pgtype::TimestampTz;
        return {};
    case ArgType::Json: {
        QByteArray text;
        if (!jsonText(value, &text))
            return QStringLiteral("a map or a list");
        appendBytes(text);
        return {};
    }
    case ArgType::BigIntArray: {
        QByteArray literal;
        if (!bigIntArrayLiteral(value, &literal))
            return QStringLiteral("a list of 64-bit integers or their decimal texts joined by \",\"");
        appendBytes(literal);
        *oid = pgtype::Int8Array;
        return {};
    }
    case ArgType::TextArray: {
        QByteArray literal;
        if (!textArrayLiteral(value, &literal))
            return QStringLiteral("a list of texts or non-empty texts, bare or in single quotes, joined by \",\", "
                                  "without U+0000");
        appendBytes(literal);
        *oid = pgtype::TextArray;
        return {};
    }
    case ArgType::SchemaName:
        break;
    }
    return QStringLiteral("a known type");
}

QString typeName(const QVariant& value)
{
    return value.isValid() ? QString::fromLatin1(value.typeName()) : QStringLiteral("null");
}

} // namespace

std::optional<BoundCommand> BoundCommand::bind(const CommandDefinition& definition, const QVariant& arguments,
                                               QVariantMap* failure)
{
    const QList<ArgumentSpec>& specs = definition.arguments;
    const auto fail = [&](qint16 code, const QString& reason) {
        *failure = failureAnswer(code, definition.name + QStringLiteral(": ") + reason);
        return std::nullopt;
    };

    QVariantList values;
    switch (arguments.typeId()) {
    case QMetaType::UnknownType:
        break;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        values = arguments.toList();
        if (values.size() != specs.size()) {
            QStringList names;
            for (const ArgumentSpec& spec : specs)
                names.append(spec.name);
            return fail(rc::BadArguments,
                        QStringLiteral("expects %1 arguments (%2), got %3")
                            .arg(specs.size())
                            .arg(names.join(QStringLiteral(", ")))
                            .arg(values.size()));
        }
        break;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        const QVariantMap named = arguments.toMap();
        for (auto it = named.constBegin(); it != named.constEnd(); ++it) {
            const bool declared = std::any_of(specs.cbegin(), specs.cend(),
                                              [&](const ArgumentSpec& spec) { return spec.name == it.key(); });
            if (!declared)
                return fail(rc::BadArguments, QStringLiteral("no argument named '%1'").arg(it.key()));
        }
        for (const ArgumentSpec& spec : specs) {
            // A map may leave out what may be null: filters name only what they use.
            if (!named.contains(spec.name) && !spec.nullable)
                return fail(rc::BadArguments, QStringLiteral("argument '%1' is missing").arg(spec.name));
            values.append(named.value(spec.name));
        }
        break;
    }
    default:
        return fail(rc::BadArguments,
                    QStringLiteral("arguments must be a list or a map, got %1").arg(typeName(arguments)));
    }
    if (values.size() != specs.size())
        return fail(rc::BadArguments, QStringLiteral("expects %1 arguments, got none").arg(specs.size()));

    BoundCommand bound;
    bound.m_name = definition.name;
    bound.m_shape = definition.shape;
    QString schemaSql;
    for (qsizetype i = 0; i < specs.size(); ++i) {
        const ArgumentSpec& spec = specs.at(i);
        const QVariant& value = values.at(i);
        const auto where = [&] { return QStringLiteral("argument %1 (%2)").arg(i + 1).arg(spec.name); };
        if (spec.type == ArgType::SchemaName) {
            if (value.typeId() != QMetaType::QString)
                return fail(rc::BadArguments, where() + QStringLiteral(" must be a schema name, got ") + typeName(value));
            const QString schema = value.toString();
            const QString versionTable = KnownSchemas::versionTable(schema);
            if (versionTable.isEmpty())
                return fail(rc::UnknownSchema, QStringLiteral("unknown schema '%1'").arg(schema));
            if (schemaSql.isNull())
                schemaSql = definition.sql;
            schemaSql.replace(QStringLiteral("{version_table}"), versionTable);
            continue;
        }
        if (value.isNull()) {
            if (!spec.nullable)
                return fail(rc::BadArguments, where() + QStringLiteral(" must not be null"));
            bound.addNull();
            continue;
        }
        const qsizetype offset = bound.m_data.size();
        Oid type = pgtype::Unknown;
        int format = 0;
        const QString expected = convert(value, spec.type, bound.m_data, &type, &format);
        if (!expected.isEmpty())
            return fail(rc::BadArguments,
                        where() + QStringLiteral(" must be ") + expected + QStringLiteral(", got ") + typeName(value));
        QVariantList elements;
        if (spec.maxElements > 0 && arrayElements(value, &elements) && elements.size() > spec.maxElements)
            return fail(rc::BadArguments, where() + QStringLiteral(" holds %1 elements, at most %2 are taken")
                                                        .arg(elements.size())
                                                        .arg(spec.maxElements));
        if (!spec.accepted.isEmpty() && !spec.accepted.contains(value.toString()))
            return fail(rc::BadArguments, QStringLiteral("Unknown ") + spec.name);
        bound.addParameter(offset, type, format);
    }
    if (!schemaSql.isNull())
        bound.m_sql = schemaSql.toUtf8();
    else if (!definition.sentSql.isEmpty() || definition.sql.isEmpty())
        bound.m_sql = definition.sentSql;
    else
        bound.m_sql = definition.sql.toUtf8();
    if (definition.runner) {
        bound.m_runner = definition.runner;
        bound.m_arguments = values;
    }
    return bound;
}

void BoundCommand::addParameter(qsizetype offset, Oid type, int format)
{
    m_offsets.append(offset);
    m_lengths.append(int(m_data.size() - offset));
    m_types.append(type);
    m_formats.append(format);
    m_data.append('\0');
}

void BoundCommand::addNull()
{
    m_offsets.append(-1);
    m_lengths.append(0);
    m_types.append(pgtype::Unknown);
    m_formats.append(0);
}

QVariantMap BoundCommand::run(PgConnection& pgConnection) const
{
    PGconn* connection = pgConnection.handle();
    if (m_runner)
        return m_runner(connection, m_name, m_arguments);
    const int count = int(m_offsets.size());
    QVarLengthArray<const char*, InlineParameters> values(count);
    for (int i = 0; i < count; ++i)
        values[i] = m_offsets.at(i) < 0 ? nullptr : m_data.constData() + m_offsets.at(i);
    const std::unique_ptr<PGresult, void (*)(PGresult*)> result(
        pgConnection.execParams(m_sql, count, m_types.constData(), values.constData(), m_lengths.constData(),
                                m_formats.constData()),
        PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (result && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)) {
        switch (m_shape) {
        case ResultShape::None:
            return resultsAnswer({});
        case ResultShape::Rows:
            return resultsAnswer(ResultConverter::rows(result.get()));
        case ResultShape::FirstColumn: {
            QVariantList column;
            for (const QVariant& row : ResultConverter::rows(result.get()))
                column.append(row.toList().value(0));
            return resultsAnswer(column);
        }
        }
    }
    return failureOf(m_name, result.get(), connection);
}

QVariantMap BoundCommand::failureOf(const QString& name, const PGresult* result, PGconn* connection)
{
    const QString error = name + QStringLiteral(": ") + resultErrorText(result, connection);
    const char* sqlState = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (sqlState && qstrcmp(sqlState, "23505") == 0)
        return failureAnswer(rc::UniqueViolation, error);
    if (PQstatus(connection) == CONNECTION_BAD)
        return failureAnswer(rc::ConnectionFailed, error);
    return failureAnswer(rc::DatabaseError, error);
}

} // namespace tesk::dbpg
