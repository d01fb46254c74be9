#pragma once

#include "commandtable.h"

#include <QtCore/QList>
#include <QtCore/QString>

// Groups of the command table kept in sources of their own, and the SQL
// texts they share with the rest of the table. Pure; any thread.
namespace tesk::dbpg {

// A named argument of a command group's table.
inline ArgumentSpec argument(const char* name, ArgType type, bool nullable = false)
{
    return ArgumentSpec{QString::fromLatin1(name), type, nullable};
}

// An expression of the text parameter (such as "$4") that ILIKE takes as a
// literal, case-insensitive substring: LIKE's wildcards and escape character
// in the text are escaped. Null for a null parameter.
QString literalSubstringPattern(const QString& parameter);

// The select list and source of a whole file row (52 columns, "f" the file)
// and of a batch row (23 columns, "b" the batch), in the positional layout
// the core reads; a WHERE clause follows.
QString scanFileRowSql();
// The file row's select list alone, "SELECT" and no source.
QString scanFileColumnsSql();
QString scanBatchRowSql();

// The condition under which the archive link "link" names the file row
// "archive" whose request id it holds: the archive of the link's own
// instance where that instance has a row of that id, else the one of any
// instance. Request ids come from one sequence, so in a hub, where the
// instance that takes a member over takes its link along, the member's
// archive is found on the instance that extracted it.
QString archiveOfLinkSql(const QString& link, const QString& archive);

// The reads of single requests by id, hash or parent, their facts and their engine results.
QList<CommandDefinition> scanReadCommands();
// The scan history's search, count, child listings and export results.
QList<CommandDefinition> scanHistoryCommands();
// The delivery state of callbacks and the requests whose delivery is unfinished.
QList<CommandDefinition> webhookCommands();
// The quarantine's records: writes, look-ups, listings and retention.
QList<CommandDefinition> quarantineCommands();
// The stored sanitized and DLP outputs: records shared by signature, retention.
QList<CommandDefinition> sanitizedCommands();
QList<CommandDefinition> dlpCommands();
// The package stores' records: package creation, state changes, lookups
// and lists, and the engines' configuration, template and dependency records.
QList<CommandDefinition> engineCommands();
// The webhook signing keys: storing, deleting and reading pairs.
QList<CommandDefinition> asymmetricKeyCommands();
// The cloud requests: their records, states and links to quarantined files.
QList<CommandDefinition> cloudCommands();
// The YARA rule sources: their rows, states, fetch times and issues.
QList<CommandDefinition> yaraCommands();

} // namespace tesk::dbpg
