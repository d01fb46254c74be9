#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

// Reading and changing an engine's stored configuration and reading its
// schema, for the workflows that answer the engine configuration requests.
// Each block runs on its workflow's thread, which waits there for the
// update pool; none sends a reply or throws beyond the option reads.
namespace tesk::core {

class UpdatePool;

// "GetEngineConfiguration": the configuration of "engine" in the form
// "type" names ("schema": the "values" map of the stored document's first
// "config" entry; "legacy": {"config": the stored text}) under "output";
// {"err": message} there and false when the form does not fit the engine,
// the document is not one, the pool is stopping or missing.
// "string_output", when given, receives the stored text first.
class GetEngineConfigurationBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit GetEngineConfigurationBlock(tesk::workflow::WorkflowContext& context);
    ~GetEngineConfigurationBlock() override;
    static QString blockName() { return QStringLiteral("GetEngineConfiguration"); }
    bool run() override;

private:
    bool _handleSchemaConfig(const std::pair<QString, QString>& config);
    bool _handleLegacyConfig(const std::pair<QString, QString>& config);
    bool _returnError(QString&& message);
};

// "GetEngineSchema": the schema of "engine" as the pool prepares it, as a
// map under "output"; {"err": "Engine has no schema"} and false for an
// engine without one. A missing or stopping pool fails without writing.
class GetEngineSchemaBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit GetEngineSchemaBlock(tesk::workflow::WorkflowContext& context);
    ~GetEngineSchemaBlock() override;
    static QString blockName() { return QStringLiteral("GetEngineSchema"); }
    bool run() override;
};

// "GetPrefSchemaVerion": the core keeps no preference schema of its own,
// so every "enginetype" gets the text "-1" under "output".
class GetPrefSchemaVerionBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit GetPrefSchemaVerionBlock(tesk::workflow::WorkflowContext& context);
    ~GetPrefSchemaVerionBlock() override;
    static QString blockName() { return QStringLiteral("GetPrefSchemaVerion"); }
    bool run() override;
};

// "SetEngineConfiguration": stores the configuration a client sent for
// "engine_id" in the form "type" names, which must fit the engine: "legacy"
// (no schema) stores the text of the map's "config"; "schema" wraps the
// values into a configuration document under the schema's page (its product
// id, which must be the engine id with or without its interface number),
// checks it against the engine's schema on a private store that is never
// started, and stores the compact document. The pool audits the change for "user". "output" holds {"err":
// "error modifying engine configuration"} until the store succeeded, then
// the values sent ({"result": "ok"} for "legacy"), with the engine id and
// its production version beside it: the id of the production package found
// under the configuration id (of any interface number), the id as given
// when there is none. Runs on its workflow's thread, which
// waits for the pool; refusals log a WARNING and return false.
class SetEngineConfigurationBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit SetEngineConfigurationBlock(tesk::workflow::WorkflowContext& context);
    ~SetEngineConfigurationBlock() override;
    static QString blockName() { return QStringLiteral("SetEngineConfiguration"); }
    bool run() override;

private:
    // Whether the document imports into a fresh store of the schema (both
    // JSON texts); values equal to the fresh store's own count as valid.
    bool validateValues(const QString& schema, const QString& configuration) const;

    QString m_engineId;
    QString m_user;
    QString m_type;
};

} // namespace tesk::core
