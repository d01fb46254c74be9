/*
 * Checks each command's arguments, assembles the SQL text, sends it over the caller's connection
 * and turns the result into an answer map. Export, import and delete look their table up in one
 * fixed list and copy names from that list, not from the caller, into the SQL. The password change
 * has libpq quote the role and the verifier instead, and the vacuum walks a second fixed list.
 * Nothing is kept between calls except these two constant lists. importRow adds to whatever rows
 * are there, so replacing a table's content takes a deleteAllRows first.
 */
#include "composedcommands.h"

#include "boundcommand.h"
#include "common/extension/dbpgwire.h"
#include "resultconverter.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QVarLengthArray>

#include <memory>

namespace tesk::dbpg {

namespace {

// A table the configuration export and import may touch, with the columns
// they carry and the column the export orders by.
struct ExportableTable
{
    QString name; // schema-qualified, as the callers write it and as the statement uses it
    // In five of the six entries this is absent from columns, so an import leaves its value to the
    // server. setup.shared_user_role has user_id in both places, because there it is part of the
    // link itself.
    QString keyColumn;
    // A set of permitted names; its order has no effect, as the statements follow the order the
    // caller asks for.
    QStringList columns;
};

const QList<ExportableTable>& exportableTables()
{
    // Built once on first use and constant afterwards, so pointers into it stay valid for later
    // calls. A column added here becomes both exportable and importable.
    static const QList<ExportableTable> tables = {
        {QStringLiteral("setup.shared_directory"), QStringLiteral("directory_id"),
         {QStringLiteral("name"), QStringLiteral("type"), QStringLiteral("active"), QStringLiteral("enabled"),
          QStringLiteral("settings")}},
        {QStringLiteral("setup.shared_role"), QStringLiteral("role_id"),
         {QStringLiteral("name"), QStringLiteral("display_name"), QStringLiteral("active"), QStringLiteral("rights")}},
        {QStringLiteral("setup.shared_user"), QStringLiteral("user_id"),
         {QStringLiteral("name"), QStringLiteral("display_name"), QStringLiteral("ui_settings"),
          QStringLiteral("active"), QStringLiteral("api_key"), QStringLiteral("directory_id"),
          QStringLiteral("settings")}},
        {QStringLiteral("setup.shared_user_role"), QStringLiteral("user_id"),
         {QStringLiteral("user_id"), QStringLiteral("role_id")}},
        {QStringLiteral("setup.shared_external_scanner"), QStringLiteral("id"),
         {QStringLiteral("name"), QStringLiteral("command"), QStringLiteral("cmd_hash")}},
        {QStringLiteral("setup.shared_external_action"), QStringLiteral("id"),
         {QStringLiteral("name"), QStringLiteral("command"), QStringLiteral("cmd_hash")}},
    };
    return tables;
}

// Exact, case-sensitive match on the full name: "setup.shared_role" is found, "shared_role" and
// "Setup.shared_role" give null. Callers must test for null, as this lookup is what limits the
// tables they can touch.
const ExportableTable* findTable(const QString& name)
{
    // The loop variable has to be a reference: the address returned must be that of the list's
    // element, not of a copy that ends with the loop.
    for (const ExportableTable& table : exportableTables()) {
        if (table.name == name)
            return &table;
    }
    return nullptr;
}

// Every table the module's set-up creates, schema-qualified; the vacuum
// sends exactly these texts, so no name from outside reaches its statements.
const QList<QByteArray>& vacuumedTables()
{
    static const QList<QByteArray> tables = [] {
        QList<QByteArray> list;
        for (const char* table : {
             "audit.log", "audit.schema_version", "av.schema_version", "cached_scan.estimate_size",
             "cached_scan.request", "cached_scan.result", "cached_scan.schema_version", "cloud.request", "cloud.schema_version",
             "config.schema_version", "db.schema_version", "dlp.file", "dlp.schema_version", "engine.configuration",
             "engine.dependency_info", "engine.package", "engine.pin", "engine.result_template",
             "engine.schema_version", "privileges.schema_version", "quarantine.cloud_link", "quarantine.file",
             "quarantine.sandbox_link", "quarantine.schema_version", "register.instance", "register.schema_version",
             "sanitized.file", "sanitized.schema_version", "scan.archive_link", "scan.batch", "scan.batch_link",
             "scan.file", "scan.result", "scan.schema_version", "setup.asymmetric_key", "setup.private_parameter",
             "setup.schema_config_history", "setup.schema_version", "setup.shared_config", "setup.shared_directory",
             "setup.shared_external_action", "setup.shared_external_scanner", "setup.shared_parameter",
             "setup.shared_role", "setup.shared_secret", "setup.shared_user", "setup.shared_user_role",
             "warehouse.control_schema_version", "webhook.schema_version", "yara.schema_version", "yara.source",
             })
            list.append(QByteArray(table));
        return list;
    }();
    return tables;
}

// Its callers use this before any statement is sent, so a refusal leaves the database as it was.
QVariantMap refuse(const QString& name, const QString& reason)
{
    return failureAnswer(rc::BadArguments, name + QStringLiteral(": ") + reason);
}

// Maps the caller's column names onto the table's own texts: every name must
// be text, belong to the table and appear once. The export may read the key
// column too, so that its caller can renumber the rows that name these; the
// import never writes it.
bool tableColumns(const ExportableTable& table, const QVariantList& requested, QStringList* columns, QString* error,
                  bool withKey = false)
{
    QStringList allowed = table.columns;
    // The contains test keeps a key that is already a column, such as user_id of
    // setup.shared_user_role, from being listed twice.
    if (withKey && !allowed.contains(table.keyColumn))
        allowed.append(table.keyColumn);
    if (requested.isEmpty()) {
        *error = QStringLiteral("no columns of table '%1' given").arg(table.name);
        return false;
    }
    for (const QVariant& column : requested) {
        // A column that is not text gets -1 without a lookup, so a number is not converted and
        // then matched by chance.
        const qsizetype at =
            column.typeId() == QMetaType::QString ? allowed.indexOf(column.toString()) : qsizetype(-1);
        if (at < 0) {
            *error = QStringLiteral("'%1' is not a column of table '%2'").arg(column.toString(), table.name);
            return false;
        }
        // The caller must pass an empty output list, since this test reads it to find repeats.
        // After a failure the list may hold the names accepted so far and is not to be used.
        if (columns->contains(allowed.at(at))) {
            *error = QStringLiteral("column '%1' of table '%2' given twice").arg(column.toString(), table.name);
            return false;
        }
        // Appending in the caller's order matters: importRow pairs columns and values by position.
        columns->append(allowed.at(at));
    }
    return true;
}

// A value as a text parameter whose type the server takes from its column.
bool parameterText(const QVariant& value, QByteArray* text, bool* isNull)
{
    *isNull = false;
    // The switch goes by the variant's type, not by its content. A null QString is therefore
    // stored as an empty text, while an invalid variant or a nullptr becomes SQL NULL.
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        *isNull = true;
        return true;
    case QMetaType::QString:
        *text = value.toString().toUtf8();
        return true;
    case QMetaType::Bool:
        *text = value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        *text = value.toString().toUtf8();
        return true;
    // Containers become one compact JSON text: a list of 1 and "a" is sent as [1,"a"], and an
    // empty map as {}.
    case QMetaType::QVariantMap:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QVariantHash:
        *text = QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
        return true;
    // Types without a text form chosen here, such as QByteArray or QDateTime, are refused and the
    // output text stays untouched.
    default:
        return false;
    }
}

using ResultPtr = std::unique_ptr<PGresult, void (*)(PGresult*)>;

// With rows false a success answers an empty list, whatever the server returned. The result
// pointer may be null, when libpq could not even allocate a result; the failure then has to be
// read from the connection.
QVariantMap answerOf(const QString& name, PGconn* connection, const ResultPtr& result, bool rows)
{
    const ExecStatusType status = PQresultStatus(result.get());
    if (result && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK))
        return resultsAnswer(rows ? ResultConverter::rows(result.get()) : QVariantList());
    return BoundCommand::failureOf(name, result.get(), connection);
}

// Text parameters, for statements whose types the server infers.
QVariantMap execText(PGconn* connection, const QString& name, const QByteArray& sql, const QList<QByteArray>& values,
                     const QList<bool>& nulls, bool rows)
{
    const int count = int(values.size());
    // Sixteen pointers fit without a heap allocation; the widest importable table,
    // setup.shared_user, needs seven.
    QVarLengthArray<const char*, 16> pointers(count);
    // A null pointer means SQL NULL to libpq, while an empty QByteArray still points to a zero
    // byte and arrives as an empty text. That is why NULLs travel in a list of their own. The
    // pointers lead into values, which must stay unchanged until the call returns.
    for (int i = 0; i < count; ++i)
        pointers[i] = nulls.at(i) ? nullptr : values.at(i).constData();
    // The null type array leaves the types to the server, the null length and format arrays mean
    // zero-terminated text, and the final 0 asks for text results.
    const ResultPtr result(
        PQexecParams(connection, sql.constData(), count, nullptr, pointers.constData(), nullptr, nullptr, 0), PQclear);
    return answerOf(name, connection, result, rows);
}

// libpq's quoting results, released with PQfreemem.
struct PqText
{
    explicit PqText(char* text)
        : data(text)
    {
    }
    ~PqText()
    {
        if (data)
            PQfreemem(data);
    }
    // Two owners of one pointer would free it twice.
    PqText(const PqText&) = delete;
    PqText& operator=(const PqText&) = delete;
    char* data;
};

} // namespace

QVariantMap ComposedCommands::changePassword(PGconn* connection, const QString& name, const QVariantList& arguments)
{
    const QByteArray role = arguments.value(0).toString().toUtf8();
    QByteArray password = arguments.value(1).toString().toUtf8();
    // The name comes from the connection itself, so the check below does not depend on what the
    // caller claims.
    const QByteArray ownRole = QByteArray(PQuser(connection));
    // The empty test is needed as well: a missing argument reads as an empty role, which would
    // equal an empty user name.
    if (role.isEmpty() || role != ownRole)
        return refuse(name, QStringLiteral("only the password of the connection's own user '%1' may be changed, "
                                           "not that of '%2'")
                                .arg(QString::fromUtf8(ownRole), QString::fromUtf8(role)));
    if (password.isEmpty())
        return refuse(name, QStringLiteral("the new password of user '%1' is empty").arg(QString::fromUtf8(role)));

    // Naming the algorithm spares libpq from asking the server for its password_encryption
    // setting, and keeps the verifier's form independent of that setting.
    const PqText verifier(PQencryptPasswordConn(connection, password.constData(), role.constData(), "scram-sha-256"));
    // Clears this UTF-8 copy before the first return that follows; the caller's argument list
    // still holds its own text.
    password.fill('\0');
    if (!verifier.data)
        return BoundCommand::failureOf(name, nullptr, connection);
    // Both results already include their quotes, so the statement adds none. A role o"neil, for
    // example, comes back as "o""neil" with the outer quotes in place.
    const PqText identifier(PQescapeIdentifier(connection, role.constData(), size_t(role.size())));
    const PqText literal(PQescapeLiteral(connection, verifier.data, qstrlen(verifier.data)));
    if (!identifier.data || !literal.data)
        return BoundCommand::failureOf(name, nullptr, connection);
    const QByteArray sql = QByteArrayLiteral("ALTER ROLE ") + identifier.data + QByteArrayLiteral(" PASSWORD ")
                           + literal.data;
    const ResultPtr result(PQexec(connection, sql.constData()), PQclear);
    return answerOf(name, connection, result, false);
}

QVariantMap ComposedCommands::exportTable(PGconn* connection, const QString& name, const QVariantList& arguments)
{
    // A missing argument reads as an empty text or an empty list, so a short argument list ends in
    // one of the refusals below.
    const ExportableTable* table = findTable(arguments.value(0).toString());
    if (!table)
        return refuse(name, QStringLiteral("table '%1' cannot be exported").arg(arguments.value(0).toString()));
    QStringList columns;
    QString error;
    if (!tableColumns(*table, arguments.value(1).toList(), &columns, &error, true))
        return refuse(name, error);
    // The caller's key is only compared; the statement takes the table's own text.
    if (arguments.value(2).toString() != table->keyColumn)
        return refuse(name, QStringLiteral("'%1' is not the key column of table '%2'")
                                .arg(arguments.value(2).toString(), table->name));
    // Asking for role_id and name of setup.shared_role gives: SELECT role_id, name FROM
    // setup.shared_role ORDER BY role_id.
    const QString sql = QStringLiteral("SELECT %1 FROM %2 ORDER BY %3")
                            .arg(columns.join(QStringLiteral(", ")), table->name, table->keyColumn);
    return execText(connection, name, sql.toUtf8(), {}, {}, true);
}

QVariantMap ComposedCommands::importRow(PGconn* connection, const QString& name, const QVariantList& arguments)
{
    const ExportableTable* table = findTable(arguments.value(0).toString());
    if (!table)
        return refuse(name, QStringLiteral("table '%1' cannot be imported").arg(arguments.value(0).toString()));
    QStringList columns;
    QString error;
    if (!tableColumns(*table, arguments.value(1).toList(), &columns, &error))
        return refuse(name, error);
    const QVariantList values = arguments.value(2).toList();
    // An exact match is required because the loop below reads columns and values with the same
    // index.
    if (values.size() != columns.size())
        return refuse(name, QStringLiteral("%1 columns but %2 values for table '%3'")
                                .arg(columns.size())
                                .arg(values.size())
                                .arg(table->name));
    QList<QByteArray> texts;
    QList<bool> nulls;
    QStringList placeholders;
    // Texts, nulls and placeholders grow by one each round, a NULL included, so entry i of each
    // belongs to column i. Placeholders count from 1: the value at index 0 is $1.
    for (qsizetype i = 0; i < values.size(); ++i) {
        QByteArray text;
        bool isNull = false;
        if (!parameterText(values.at(i), &text, &isNull))
            return refuse(name, QStringLiteral("the value of column '%1' cannot be stored").arg(columns.at(i)));
        texts.append(text);
        nulls.append(isNull);
        placeholders.append(QStringLiteral("$%1").arg(i + 1));
    }
    // For the columns name and command of setup.shared_external_scanner the text is: INSERT INTO
    // setup.shared_external_scanner (name, command) VALUES ($1, $2).
    const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                            .arg(table->name, columns.join(QStringLiteral(", ")),
                                 placeholders.join(QStringLiteral(", ")));
    return execText(connection, name, sql.toUtf8(), texts, nulls, false);
}

QVariantMap ComposedCommands::deleteAllRows(PGconn* connection, const QString& name, const QVariantList& arguments)
{
    // The schema and table arrive apart and are joined to the list's form: "setup" and
    // "shared_role" become "setup.shared_role".
    const QString full = arguments.value(0).toString() + QLatin1Char('.') + arguments.value(1).toString();
    const ExportableTable* table = findTable(full);
    if (!table)
        return refuse(name, QStringLiteral("the rows of table '%1' cannot be deleted").arg(full));
    // The tables are imported without their key columns, so the import
    // numbers the rows again from 1 in their exported order, which the export
    // writes the links as. CASCADE takes the user-role links with the users,
    // as their ON DELETE CASCADE does.
    return execText(connection, name,
                    QByteArrayLiteral("TRUNCATE ") + table->name.toUtf8() + QByteArrayLiteral(" RESTART IDENTITY CASCADE"),
                    {}, {}, false);
}

QVariantMap ComposedCommands::vacuumDatabase(PGconn* connection, const QString& name, const QVariantList&)
{
    for (const QByteArray& table : vacuumedTables()) {
        const QByteArray sql = QByteArrayLiteral("VACUUM (ANALYZE) ") + table;
        const ResultPtr result(PQexec(connection, sql.constData()), PQclear);
        // A null result also counts as a failure here, since libpq reports it as a fatal error.
        // Tables vacuumed before the failing one stay vacuumed.
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
            return BoundCommand::failureOf(name, result.get(), connection);
    }
    return resultsAnswer(QVariantList());
}

} // namespace tesk::dbpg
