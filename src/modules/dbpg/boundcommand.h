#pragma once

#include "commandtable.h"
#include "pgconnection.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QVariant>

#include <libpq-fe.h>

#include <optional>

namespace tesk::dbpg {

// Whether the variant holds a value of an integer type (not a text or a double).
bool isInteger(const QVariant& value);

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
    BoundCommand() = default;

    QString m_name;
    QByteArray m_sql;
    ResultShape m_shape = ResultShape::None;
    QList<QByteArray> m_values;
    QList<bool> m_nulls;
    QList<Oid> m_types;
    QList<int> m_formats;
    ComposedRunner m_runner = nullptr;
    // The checked arguments as given, for a runner.
    QVariantList m_arguments;
};

} // namespace tesk::dbpg
