/*
 * Assembles the upgrade chain by handing the base class one list of step objects. Each entry
 * starts at the version where the one before it ends, so a new step belongs at the end and must
 * start at 13.
 */
#include "core/config/coreschemaconfigupgrader.h"

#include "core/config/coreschemaconfigupgradesteps.h"

namespace tesk::core {

namespace {

// The Empty entries bridge 5 to 5.1, 5.1 to 5.2 and 6 to 6.1, which have no step class in this
// list; dropping one would leave a gap in the chain.
QList<SchemaUpgradeStep*> coreSteps()
{
    using Empty = schemaconfig::SchemaConfigUpgrader::EmptyUpgrader;
    // The base takes every step over at once.
    return {new CoreSchemaConfigUpgrader1to2,
            new CoreSchemaConfigUpgrader2to3,
            new CoreSchemaConfigUpgrader3to4,
            new CoreSchemaConfigUpgrader4to5,
            new Empty(5, 5.1),
            new Empty(5.1, 5.2),
            new CoreSchemaConfigUpgrader5_2to6,
            new Empty(6, 6.1),
            new CoreSchemaConfigUpgrader6_1to7,
            new CoreSchemaConfigUpgrader7to8,
            new CoreSchemaConfigUpgrader8to9,
            new CoreSchemaConfigUpgrader9to10,
            new CoreSchemaConfigUpgrader10to11,
            new CoreSchemaConfigUpgrader11to12,
            new CoreSchemaConfigUpgrader12to13};
}

} // namespace

CoreSchemaConfigUpgrader::CoreSchemaConfigUpgrader()
    : SchemaConfigUpgrader(coreSteps())
{
}

} // namespace tesk::core
