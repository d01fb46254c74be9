#pragma once

#include <QtCore/QString>

namespace tesk::dbpg {

// The schemas the module creates. Commands that take a schema name pick their
// SQL through this fixed list, so a caller's text never reaches the SQL.
class KnownSchemas
{
public:
    // The qualified table holding the schema's version per instance
    // ("scan.schema_version"); empty for a name that is not known. Thread-safe.
    static QString versionTable(const QString& schema);
};

} // namespace tesk::dbpg
