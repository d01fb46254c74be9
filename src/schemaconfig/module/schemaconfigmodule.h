#pragma once

namespace tesk::workflow {
class WorkflowBlockRegistry;
}

namespace tesk::schemaconfig {

// Makes the schema configuration's REST definitions readable under
// ":/workflows/schemaconfig/". Call it before building a WorkflowFactory
// over ":/workflows"; any thread, any number of times.
void initSchemaConfigWorkflows();

// The schema configuration's part of the workflow engine.
class SchemaConfigModule
{
public:
    // Registers the definitions (as initSchemaConfigWorkflows) and adds the
    // 14 schema-configuration blocks to the registry; a name already present
    // takes the new factory. Runs on the thread that fills the registry,
    // before any definition is validated; a null registry gets nothing.
    static void init(workflow::WorkflowBlockRegistry* registry);
};

} // namespace tesk::schemaconfig
