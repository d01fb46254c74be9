#pragma once

#include "commandtable.h"
#include "pgconnection.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QVarLengthArray>
#include <QtCore/QVariant>

#include <libpq-fe.h>

#include <optional>

namespace tesk::dbpg {

// Whether the variant holds a value of an integer type (not a text or a double).
bool isInteger(const QVariant& value);

// The bytes of a bound command's parameters, inline up to the size the
// commands of a file's scan need, so that binding them allocates nothing.
using ParameterBytes = QVarLengthArray<char, 2048>;

// A command whose arguments have been checked and converted, ready to run:
// nothing reaches the server unless every argument fits its declaration.
// Immutable once bound; run() may be called from any thread holding the connection.
class BoundCommand
{
public:
    // Checks the arguments (a list in declared order, or a map keyed by the
    // declared names; an absent value counts as an empty list) and converts
    // them to parameters. On failure returns nothing and sets failure to the
    // answer naming the command and the argument.
    static std::optional<BoundCommand> bind(const CommandDefinition& definition, const QVariant& arguments,
                                            QVariantMap* failure);

    const QString& name() const { return m_name; }

    // Runs the statement on the connection, prepared once per session (or
    // hands the command to its runner) and returns the module's answer: the
    // result rows, or a failure with the server's message.
    QVariantMap run(PgConnection& connection) const;

    // The answer for a failed statement: its command, the server's message and
    // the code by SQLSTATE or connection state. The result may be null.
    static QVariantMap failureOf(const QString& name, const PGresult* result, PGconn* connection);

private:
    friend class BoundCommandTestAccess;
    // Room for the parameters of the commands a file's scan sends.
    static constexpr qsizetype InlineParameters = 40;

    BoundCommand() = default;
    // Appends a parameter whose text (or, binary, whose bytes) the caller has
    // already written at the end of m_data, from offset on.
    void addParameter(qsizetype offset, Oid type, int format);
    void addNull();

    QString m_name;
    // The definition's text as sent, shared, or with its schema's table filled in.
    QByteArray m_sql;
    ResultShape m_shape = ResultShape::None;
    // Every non-null parameter's bytes, each followed by a NUL, as libpq reads
    // a text parameter up to it.
    ParameterBytes m_data;
    // Per parameter: where its bytes start in m_data (-1: null), how many, type and format.
    QVarLengthArray<qsizetype, InlineParameters> m_offsets;
    QVarLengthArray<int, InlineParameters> m_lengths;
    QVarLengthArray<Oid, InlineParameters> m_types;
    QVarLengthArray<int, InlineParameters> m_formats;
    ComposedRunner m_runner = nullptr;
    // The checked arguments as given, for a runner.
    QVariantList m_arguments;
};

} // namespace tesk::dbpg
