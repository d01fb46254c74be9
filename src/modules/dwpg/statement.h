#pragma once

#include "modules/dbpg/commandtable.h"

#include <QtCore/QVariant>

#include <optional>

namespace tesk::dbpg {
class PgConnection;
}

// The module's own statements, run through the database module's binding.
namespace tesk::dwpg {

// Runs the statement with its arguments checked and bound; its rows, or
// nothing with the server's message in error.
std::optional<QVariantList> runStatement(dbpg::PgConnection& connection, const dbpg::CommandDefinition& definition,
                                         const QVariantList& arguments, QString* error);

// SELECT pg_advisory_xact_lock($1), the one argument the key.
const dbpg::CommandDefinition& advisoryLock();

} // namespace tesk::dwpg
