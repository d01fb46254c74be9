#pragma once

#include "schemaconfig/schemaconfigupgrader.h"

namespace tesk::core {

// The core's schema upgrade chain: fifteen steps that take a stored value
// map from any schema version 1, 2, 3, 4, 5, 5.1, 5.2, 6, 6.1, 7, ..., 12 to
// version 13, one step after another. The base owns the steps; the schema
// configuration that setConfigUpgrader() hands the chain to owns the chain.
// Built once and never changed, so any thread may run it.
class CoreSchemaConfigUpgrader : public schemaconfig::SchemaConfigUpgrader
{
public:
    CoreSchemaConfigUpgrader();
};

} // namespace tesk::core
