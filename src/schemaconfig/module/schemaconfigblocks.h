#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::schemaconfig {

class SchemaConfig;

// The REST blocks over the schema configuration store. Each takes the store
// from the run's service registry at every run and fails with RestException
// 500 "Cannot find the schema configuration service" when none is
// registered. The store's refusals become RestExceptions: "404" is 404
// "Item does not exist", "IMMUTABLE" 403 "IMMUTABLE", "DB" and the
// "Unable to save ..." texts 500 with the text, any other text (reserved
// keys, validation) 400 with the text. Options named "type" give the item
// type of a list, "id" an item id, "user" the name the change is audited
// under, "output" the variable the result goes to. Blocks run on the run's
// thread; store calls wait for the store's own thread.

class SchemaConfigBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SchemaConfigBlock(workflow::WorkflowContext& context);

protected:
    // The registered store; throws as described above.
    SchemaConfig& store(const QString& block) const;
    // Throws the RestException of a refusal of the store.
    [[noreturn]] static void throwRefusal(const QString& error);
    // Writes {"result": "Success"} under "output" (when declared and given)
    // after a change, {"result": "SAME"} when the store found nothing to
    // change; throws for any other refusal.
    void writeChangeResult(bool changed, const QString& error);
    // The options "type", "id", "user", read as text.
    QString typeOption();
    quint64 idOption();
    QString userOption();
};

// Writes the schema under "output"; "config_only" (optional, bool) keeps
// only its "config" member.
class StoreSchemaBlock : public SchemaConfigBlock
{
public:
    explicit StoreSchemaBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("StoreSchema"); }
    bool run() override;
};

// Writes {"config-serial": n} of the current configuration under "output".
class StoreSchemaSerialBlock : public SchemaConfigBlock
{
public:
    explicit StoreSchemaSerialBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("StoreSchemaSerial"); }
    bool run() override;
};

// Writes the default configuration under "output"; a default document the
// schema refuses is RestException 500 with its text.
class StoreDefaultConfigBlock : public SchemaConfigBlock
{
public:
    explicit StoreDefaultConfigBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("StoreDefaultConfig"); }
    bool run() override;
};

// Writes the current configuration in export form under "output".
class ExportConfigBlock : public SchemaConfigBlock
{
public:
    explicit ExportConfigBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ExportConfig"); }
    bool run() override;
};

// Writes the items of list "type" under "output"; a type the schema has no
// list of is RestException 404 "Unknown configuration list: <type>".
class ListItemsBlock : public SchemaConfigBlock
{
public:
    explicit ListItemsBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ListItems"); }
    bool run() override;
};

// Writes the item "id" of list "type" under "output".
class GetItemBlock : public SchemaConfigBlock
{
public:
    explicit GetItemBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetItem"); }
    bool run() override;
};

// Deletes the item "id" of list "type".
class DeleteItemBlock : public SchemaConfigBlock
{
public:
    explicit DeleteItemBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("DeleteItem"); }
    bool run() override;
};

// Adds the map "input" as a new item of list "type"; writes {"id": new id}
// under "output".
class CreateItemBlock : public SchemaConfigBlock
{
public:
    explicit CreateItemBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CreateItem"); }
    bool run() override;
};

// Assigns the values of the map "input" to the item "id" of list "type".
class ModifyItemBlock : public SchemaConfigBlock
{
public:
    explicit ModifyItemBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ModifyItem"); }
    bool run() override;
};

// Makes the list "input" of item ids the order of list "type"; a list that
// is not exactly a permutation of the list's ids is RestException 400
// "Invalid order", a type without a list 404 as for ListItems.
class ReorderItemBlock : public SchemaConfigBlock
{
public:
    explicit ReorderItemBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ReorderItem"); }
    bool run() override;
};

// Writes the values of the page at the dotted path "page" under "output".
class GetPageBlock : public SchemaConfigBlock
{
public:
    explicit GetPageBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetPage"); }
    bool run() override;
};

// Assigns the values of the map "input" to the page at the dotted path
// "page".
class ModifyPageBlock : public SchemaConfigBlock
{
public:
    explicit ModifyPageBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ModifyPage"); }
    bool run() override;
};

// Makes the whole value document "input" the current configuration.
class ImportConfigBlock : public SchemaConfigBlock
{
public:
    explicit ImportConfigBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ImportConfig"); }
    bool run() override;
};

// Writes the value document "input" brought to the schema's version under
// "output"; a failure is RestException 400 with its text ("Unable to
// upgrade configuration" when it has none).
class UpgradeConfigBlock : public SchemaConfigBlock
{
public:
    explicit UpgradeConfigBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("UpgradeConfig"); }
    bool run() override;
};

} // namespace tesk::schemaconfig
