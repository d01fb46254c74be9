#pragma once

#include "workflow/baseworkflowblock.h"

// Blocks that create, read, list, change and delete entities through the
// entity features of the configuration store, by the exact type name "USER",
// "ROLE", "ZONE", "RULE", "WORKFLOW", "DIRECTORY", "REPORT" or "PRODUCT".
// Another name (lower case included) logs WARNING "Option type is invalid"
// and fails. A type without a feature fails as a refused operation with an
// empty error text. They reply nothing: later blocks answer from the
// variables they write. Each runs on its workflow's thread and takes the
// configuration store (and ModifyEntity the user manager) from the run's
// registry.
//
// NewEntity and ModifyEntity report a refusal in the variable named by
// "error": the feature's code when it is one of rest::POSSIBLE_ERRORS, else
// "CUSTOM" with {"err": the feature's text} in the variable of that name
// followed by ".json".
namespace tesk::workflow {

// Creates an entity of "type" from "input" in the name of "user" and writes
// its id into "output"; fails on a refusal.
class NewEntityBlock : public BaseWorkflowBlock
{
public:
    explicit NewEntityBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("NewEntity"); }
    bool run() override;
};

// Writes the entity of "type" with the id "input" into "output"; fails
// (DEBUG 549) when there is none.
class GetEntityBlock : public BaseWorkflowBlock
{
public:
    explicit GetEntityBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetEntity"); }
    bool run() override;
};

// Writes every entity of "type" into "output"; an empty list for a type
// without a feature.
class GetEntityListBlock : public BaseWorkflowBlock
{
public:
    explicit GetEntityListBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetEntityList"); }
    bool run() override;
};

// Changes the entity of "type" with the id "entity_id" by "input" in the
// name of "user". A changed user whose "input" holds "roles" or "password"
// and every user of a changed role lose all their sessions, so that nobody
// keeps acting with rights or a password that are gone; a session removal
// that fails is logged (WARNING 3688) and fails the run once every user has
// been tried, while the change itself stays.
class ModifyEntityBlock : public BaseWorkflowBlock
{
public:
    explicit ModifyEntityBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ModifyEntity"); }
    bool run() override;
};

// Deletes the entity of "type" with the id "input" in the name of "user".
// With both "response_code" and "response_body" named it writes the reply
// into them and succeeds whatever the outcome: 200 {"result": "Success"};
// for a refusal the status and message of the feature's error object, or
// 400 {"err": the text} when the text is not such an object; 404
// {"err": "Item does not exist"} for a failure without text. Otherwise it
// writes nothing and returns the feature's result.
class DeleteEntityBlock : public BaseWorkflowBlock
{
public:
    explicit DeleteEntityBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("DeleteEntity"); }
    bool run() override;
};

} // namespace tesk::workflow
