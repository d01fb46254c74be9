#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <libpq-fe.h>

namespace tesk::dbpg {

// The commands whose statements name tables and columns, or a role, and so
// cannot bind every part as a parameter. Names are matched against fixed
// tables and only the fixed texts reach the statement; values still travel as
// parameters, or quoted by libpq where the statement takes none. Each runs on
// the thread that holds the connection and returns the module's answer.
class ComposedCommands
{
public:
    // [role, new password]: sets the password of the connection's own role.
    // The SCRAM-SHA-256 verifier is computed here, so the clear password
    // reaches neither the statement nor the server's log.
    static QVariantMap changePassword(PGconn* connection, const QString& name, const QVariantList& arguments);
    // ["schema.table", [columns], key column]: every row of an exportable
    // table, the listed columns in the listed order, ordered by the key column.
    static QVariantMap exportTable(PGconn* connection, const QString& name, const QVariantList& arguments);
    // ["schema.table", [columns], [values]]: inserts one row.
    static QVariantMap importRow(PGconn* connection, const QString& name, const QVariantList& arguments);
    // [schema, table]: deletes every row of an exportable table and restarts
    // its numbering.
    static QVariantMap deleteAllRows(PGconn* connection, const QString& name, const QVariantList& arguments);
    // No argument: one VACUUM (ANALYZE) per table the module creates, each
    // its own statement outside any transaction (VACUUM refuses to run in
    // one); the first that fails ends the command with the server's message.
    static QVariantMap vacuumDatabase(PGconn* connection, const QString& name, const QVariantList& arguments);
};

} // namespace tesk::dbpg
