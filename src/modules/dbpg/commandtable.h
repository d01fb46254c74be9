#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <libpq-fe.h>

namespace tesk::dbpg {

// How an argument is checked and sent. Integers are range-checked for their
// column type; UInt8 is 0..255 and travels as smallint, UInt16 is 0..65535
// and travels as integer.
enum class ArgType {
    // Texts hold no U+0000: the server's texts end at it, so it would cut them.
    Text,       // QString
    SmallInt,   // any integer in -32768..32767
    Int,        // any 32-bit integer
    BigInt,     // any 64-bit integer
    UInt8,      // any integer in 0..255
    UInt16,     // any integer in 0..65535
    Bool,       // bool
    Double,     // double or any integer
    Bytea,      // QByteArray, sent binary
    Timestamp,  // valid QDateTime, sent in UTC
    Json,       // QVariantMap or QVariantList (also QStringList, QVariantHash), sent as JSON text
    SchemaName, // QString naming a known schema; picks the SQL, is not a parameter
    // One array parameter, from a list (an empty list is an empty array) or
    // from its elements' texts joined by ","; a text with an empty element,
    // or an empty text, is refused.
    BigIntArray, // list of 64-bit integers, or decimal texts; sent as bigint[]
    TextArray,   // list of QString, or texts without "," each bare or in single quotes; sent as text[]
};

struct ArgumentSpec
{
    QString name;
    ArgType type = ArgType::Text;
    // A null or invalid QVariant is then sent as SQL NULL.
    bool nullable = false;
    // When not empty, the only texts a Text argument takes; any other is
    // refused as "Unknown <name>" before anything is sent.
    QStringList accepted = {};
    // When not 0, the most elements an array argument takes; more are refused.
    qsizetype maxElements = 0;
};

enum class ResultShape {
    None,        // answers an empty result list
    Rows,        // answers every row as a list of column values
    FirstColumn, // answers the first column's value of every row, as one flat list
};

// Runs a command whose statement cannot take every part as a bound parameter
// (identifiers, ALTER ROLE): it builds the statement only from fixed texts and
// values libpq quotes itself. Gets the connection, the command's name and its
// checked arguments in declared order; returns the module's answer.
using ComposedRunner = QVariantMap (*)(PGconn* connection, const QString& name, const QVariantList& arguments);

// One named command. Its SQL numbers parameters $1, $2, ... over the arguments
// in declared order, skipping a SchemaName argument; with a SchemaName argument
// the SQL says "{version_table}" where the version table of the named schema
// goes, filled in from the fixed schema list. A command with a runner has no
// SQL of its own: the runner builds and runs its statement.
struct CommandDefinition
{
    QString name;
    QString sql;
    QList<ArgumentSpec> arguments;
    ResultShape shape = ResultShape::None;
    ComposedRunner runner = nullptr;
    // The SQL in UTF-8 as sent, made once by the command table; when empty,
    // each bind converts it.
    QByteArray sentSql = {};
};

// The commands the core sends, by name.
class CommandTable
{
public:
    // The command of that name, or null. The table lives as long as the process; thread-safe.
    static const CommandDefinition* find(const QString& name);
};

} // namespace tesk::dbpg
