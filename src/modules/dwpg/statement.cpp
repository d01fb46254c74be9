/*
 * Carries a command definition through the database module's bind and run steps and turns the
 * answer map into either rows or an error text.
 */
#include "statement.h"

#include "modules/dbpg/boundcommand.h"
#include "common/extension/dbpgwire.h"

namespace tesk::dwpg {

std::optional<QVariantList> runStatement(dbpg::PgConnection& connection, const dbpg::CommandDefinition& definition,
                                         const QVariantList& arguments, QString* error)
{
    QVariantMap answer;
    // A refused binding leaves its failure in answer and skips the run, so bad arguments and
    // server errors both leave through the negative code below.
    const std::optional<dbpg::BoundCommand> bound = dbpg::BoundCommand::bind(definition, arguments, &answer);
    if (bound)
        answer = bound->run(connection);
    if (dbpg::answerCode(answer) < 0) {
        *error = dbpg::answerError(answer);
        return std::nullopt;
    }
    return dbpg::answerResults(answer).toList();
}

const dbpg::CommandDefinition& advisoryLock()
{
    static const dbpg::CommandDefinition lock{QStringLiteral("lock"), QStringLiteral("SELECT pg_advisory_xact_lock($1)"),
                                              {{QStringLiteral("key"), dbpg::ArgType::BigInt}},
                                              dbpg::ResultShape::None};
    return lock;
}

} // namespace tesk::dwpg
