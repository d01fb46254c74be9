// The command group of the YARA rule sources.
#include "commandgroups.h"

namespace tesk::dbpg {

// Each statement's first parameter is the instance, so a command touches the rows of one instance
// only. The $ numbers follow the order of the argument list beside the statement, so the two must
// be changed together: updateTimeQuery called with 3, "a", 1000 sets last_update to 1000 on source
// "a" of instance 3.
QList<CommandDefinition> yaraCommands()
{
    const ArgumentSpec instance = argument("instance_id", ArgType::SmallInt);
    const ArgumentSpec source = argument("source", ArgType::Text);
    // Updates and deletes that match no row are no error in SQL and bring back no rows, so an
    // unknown source passes silently. resetIssuesQuery and issuesMapQuery do not filter by source
    // and so take in the general row too, unlike getSourcesQuery. insertSourceQuery leaves
    // last_update and issues to the table's defaults.
    return {
        // An existing source is a unique violation, not a change.
        {QStringLiteral("yara.insertSourceQuery"),
         QStringLiteral("INSERT INTO yara.source (instance_id, source, type, state) VALUES ($1, $2, $3, $4)"),
         {instance, source, argument("type", ArgType::Text), argument("state", ArgType::Text)},
         ResultShape::None},
        {QStringLiteral("yara.updateSourceQuery"),
         QStringLiteral("UPDATE yara.source SET state = $3 WHERE instance_id = $1 AND source = $2"),
         {instance, source, argument("state", ArgType::Text)},
         ResultShape::None},
        {QStringLiteral("yara.removeSourceQuery"),
         QStringLiteral("DELETE FROM yara.source WHERE instance_id = $1 AND source = $2"),
         {instance, source},
         ResultShape::None},
        {QStringLiteral("yara.updateTimeQuery"),
         QStringLiteral("UPDATE yara.source SET last_update = $3 WHERE instance_id = $1 AND source = $2"),
         {instance, source, argument("last_update", ArgType::BigInt)},
         ResultShape::None},
        {QStringLiteral("yara.setIssuesQuery"),
         QStringLiteral("UPDATE yara.source SET issues = $3 WHERE instance_id = $1 AND source = $2"),
         {instance, source, argument("issues", ArgType::Text)},
         ResultShape::None},
        {QStringLiteral("yara.resetIssuesQuery"),
         QStringLiteral("UPDATE yara.source SET issues = '[]' WHERE instance_id = $1"),
         {instance},
         ResultShape::None},
        {QStringLiteral("yara.issuesMapQuery"),
         QStringLiteral("SELECT source, issues FROM yara.source WHERE instance_id = $1 ORDER BY source"),
         {instance},
         ResultShape::Rows},
        // The general row is no configured source: the listing leaves it out.
        {QStringLiteral("yara.getSourcesQuery"),
         QStringLiteral("SELECT source, type, state, last_update FROM yara.source "
                        "WHERE instance_id = $1 AND source <> '' ORDER BY source"),
         {instance},
         ResultShape::Rows},
    };
}

} // namespace tesk::dbpg
