/*
 * Carries out the steps of an engine removal as workflow blocks. Each constructor declares the
 * options its run() reads, and the blocks share no members: what one finds out is left in workflow
 * context variables, and its return value tells whether the step passed. The first step searches
 * the exported configuration for uses of the engine, the second settles the engine id, and the
 * last two change state through the engine kernel or the update pool. Both removing blocks clear
 * the engine's issues in the status manager only after a removal succeeded.
 */
#include "core/engines/engineremovalblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/util/engineid.h"
#include "core/config/coreschema.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"
#include "core/status/corestatusmanager.h"
#include "core/update/coreupdatepool.h"
#include "rest/settingvalue.h"
#include "schemaconfig/schemaconfig.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QStringList>

namespace tesk::core {

namespace engineremoval {

using tesk::workflow::BlockOption;
using enginekernel::ENGINE_OPTION;
using enginekernel::ENGINE_VERSION_OPTION;

const QString TYPE_OPTION = QStringLiteral("type");
const QString KEEP_CONFIG_OPTION = QStringLiteral("keep_advanced_config");
const QString STATE_OPTION = QStringLiteral("state");
const QString DISABLED_OPTION = QStringLiteral("disabled");
const QString OUTPUT_OPTION = QStringLiteral("all_type_output");

// Context variables the blocks write, together with the fixed values that go into them or stand in
// for an absent option.
const QString ENGINE_ID_VARIABLE = QStringLiteral("engineId");
const QString ERROR_HEADER_VARIABLE = QStringLiteral("error_header");
const QString VALIDATE_ERROR = QStringLiteral("validateError");
const QString REPLY_BODY_VARIABLE = QStringLiteral("reply.body");
const QString DEFAULT_STATE = QStringLiteral("production");
const QString EMPTY_DEPENDENCY_INFO = QStringLiteral("{}");

// Each dotted text is looked up as one flat key of an item's "option_values"; it is not a path
// through nested maps.
const QString EXCLUDED_ENGINES = QStringLiteral("scan.filescan.excluded_engines");
const QString MANDATORY_ENGINES = QStringLiteral("process_info.mandatory_engines.engines");

// What a removal request names.
const QString TYPE_ALL = QStringLiteral("*");
// This text and the next are also the keys of the result map that RemoveAllFromEngineBlock stores,
// so changing them changes its output as well as the accepted requests.
const QString TYPE_ENGINE = QStringLiteral("engine");
const QString TYPE_DATABASE = QStringLiteral("database");

// The comparison is exact and case-sensitive: "Engine" or an empty text is no removal type.
bool isRemovalType(const QString& type)
{
    return type == TYPE_ALL || type == TYPE_ENGINE || type == TYPE_DATABASE;
}

// Shared by the blocks that work on a type of package; RemoveEngineBlock declares its own options
// because it takes a version and no type.
void declareRequest(tesk::workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

// Both readers of this option therefore have to turn a text such as "1" into a number themselves
// and check its range.
void declareKeepConfig(tesk::workflow::BaseWorkflowBlock& block)
{
    // Query parameters arrive as texts.
    block.addBlockOption(KEEP_CONFIG_OPTION, BlockOption::Optional, BlockOption::Reference,
                         BlockOption::Types(BlockOption::Number | BlockOption::String));
}

// Appends to names the item's name once per engine id of the item that the
// engine text names (tesk::engineIdNamedBy, whole ids only: a rule's engine
// that merely resembled the removed one must not block its removal, nor an
// id written differently hide a use); true when one did.
bool isEngineUse(const QVariantMap& list, const QString& engine, QStringList& names)
{
    bool used = false;
    for (const QVariant& entry : list.value(QStringLiteral("items")).toList()) {
        const QVariantMap item = entry.toMap();
        // An entry that is not a map converts to an empty one, so malformed entries are passed
        // over like empty ones.
        if (item.isEmpty())
            continue;
        const QVariantMap options = item.value(QStringLiteral("option_values")).toMap();
        if (options.isEmpty())
            continue;
        const QString name = item.value(QStringLiteral("name")).toString();
        // An absent key yields an empty list, so an item with only one of the two settings is
        // still searched.
        QStringList engines = options.value(EXCLUDED_ENGINES).toStringList();
        engines += options.value(MANDATORY_ENGINES).toStringList();
        // Without this an id that is both excluded and mandatory would list the item twice.
        // Excluded A and B with mandatory B leaves A and B; an engine text that names both still
        // adds the item's name two times, once per id.
        engines.removeDuplicates();
        for (const QString& engineId : std::as_const(engines)) {
            if (engineIdNamedBy(engine, engineId)) {
                names.append(name);
                used = true;
            }
        }
    }
    return used;
}

} // namespace engineremoval

CheckEngineConfigBlock::CheckEngineConfigBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    engineremoval::declareRequest(*this);
}

CheckEngineConfigBlock::~CheckEngineConfigBlock() = default;

bool CheckEngineConfigBlock::run()
{
    using namespace engineremoval;
    QString engine;
    QString type;
    QString error;
    // Only the two option checks below end this way; the later failures return false and leave the
    // error header unset.
    const auto invalid = [this] {
        m_context.insert(ERROR_HEADER_VARIABLE, VALIDATE_ERROR);
        return false;
    };
    if (!getHeaderValue(ENGINE_OPTION, engine, error) || engine.isEmpty())
        return invalid();
    if (!getHeaderValue(TYPE_OPTION, type, error) || type.isEmpty())
        return invalid();
    // Tested after the engine text, so a "database" request with an empty engine still fails,
    // while one with an engine passes without the configuration being exported.
    if (type != TYPE_ENGINE && type != TYPE_ALL)
        return true;
    // Without the configuration nobody can tell whether the engine is used.
    auto* schema = requiredService<schemaconfig::SchemaConfig>(blockName());
    if (!schema)
        return false;
    // A missing or differently typed "config", rule list or template list becomes an empty map,
    // which counts as holding no use of the engine.
    const QVariantMap config = schema->exportConfig().value(QStringLiteral("config")).toMap();
    const QVariantMap rules = config.value(RULE_LIST_PATH).toMap();
    const QVariantMap templates = config.value(WORKFLOW_LIST_PATH).toMap();
    if (rules.isEmpty() && templates.isEmpty())
        return true;
    QStringList ruleNames;
    QStringList templateNames;
    // Both searches run before the decision, so a use found in a rule does not keep the templates
    // from being reported too.
    const bool usedByRule = isEngineUse(rules, engine, ruleNames);
    const bool usedByTemplate = isEngineUse(templates, engine, templateNames);
    if (!usedByRule && !usedByTemplate)
        return true;
    // Both name lists are present even when one is empty: an engine used only by rule R gives
    // "workflow_rules" with R and an empty "workflow_templates".
    m_context.insert(REPLY_BODY_VARIABLE,
                     QVariantMap{{QStringLiteral("error"),
                                  QVariantMap{{QStringLiteral("err"),
                                               QStringLiteral("The engine is used by a rule or template. Could not "
                                                              "delete")},
                                              {QStringLiteral("workflow_rules"), ruleNames},
                                              {QStringLiteral("workflow_templates"), templateNames}}}});
    return false;
}

PrepareRemovalInfoBlock::PrepareRemovalInfoBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    engineremoval::declareRequest(*this);
    engineremoval::declareKeepConfig(*this);
}

PrepareRemovalInfoBlock::~PrepareRemovalInfoBlock() = default;

bool PrepareRemovalInfoBlock::run()
{
    using namespace engineremoval;
    const QString engine = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString type = getBlockOptionValue(TYPE_OPTION).toString();
    const QVariant keep = getBlockOptionValue(KEEP_CONFIG_OPTION);
    if (!isRemovalType(type))
        return false;
    // A value that is no number at all is the caller's fault; a number
    // outside the two choices fails the block.
    qint64 keepConfig = 0;
    // An absent option skips the conversion and keeps 0, which passes the range check. The value
    // itself is only validated here and is not stored for later blocks.
    if (keep.isValid() && !rest::toWholeNumber(keep, &keepConfig))
        throw RestException(400, tesk::workflow::invalidValueTypeText(KEEP_CONFIG_OPTION));
    if (keepConfig < 0 || keepConfig > 1)
        return false;
    auto* pool = requiredService<UpdatePool>(blockName());
    if (!pool)
        return false;
    const update::Package package = pool->getEnginePackage(engine, update::PackageState::production, QString());
    // The pool's answer is compared with the request before it is trusted as the id. An empty id,
    // or one the request does not name, leaves the variable as it was, and the block still
    // succeeds.
    if (!package.engineId.isEmpty() && engineIdNamedBy(engine, package.engineId))
        m_context.insert(ENGINE_ID_VARIABLE, package.engineId);
    return true;
}

RemoveEngineBlock::RemoveEngineBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace engineremoval;
    addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(ENGINE_VERSION_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::Types(BlockOption::String | BlockOption::ConvertibleToString));
    // Any value is taken: one that is not a text means the default state.
    addBlockOption(STATE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
    addBlockOption(DISABLED_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(enginekernel::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
}

RemoveEngineBlock::~RemoveEngineBlock() = default;

bool RemoveEngineBlock::run()
{
    using namespace engineremoval;
    const QString engine = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString version = getBlockOptionValue(ENGINE_VERSION_OPTION).toString();
    const bool disabled = getBlockOptionValue(DISABLED_OPTION).toBool();
    const int timeout = enginekernel::timeoutOption(*this);
    const QVariant stateValue = getBlockOptionValue(STATE_OPTION);
    // Only a value that already holds a text is used: the number 5 gives "production" and not "5".
    // An empty text is a text, so it goes to the kernel unchanged.
    const QString state = stateValue.typeId() == QMetaType::QString ? stateValue.toString() : DEFAULT_STATE;
    auto* kernel = requiredService<CoreEngineKernel>(blockName());
    if (!kernel)
        return false;
    QString error;
    const bool removed = kernel->removeEngine(engine, version, timeout, state, error);
    // Captures by reference and is handed to the log only after removeEngine has returned, so the
    // error entry shows what the kernel wrote.
    const auto parameters = [&] {
        return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("engine_id"), engine),
                                        Log::createLogParameter(QStringLiteral("version"), version)}
             + enginekernel::blockParameters(*this, QStringLiteral("RemoveEngineBlock"))
             + QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("error"), error)};
    };
    if (!removed) {
        enginekernel::logMessage(Log::WARNING, {325, QStringLiteral("Failed to remove engine")}, parameters);
        return false;
    }
    if (disabled) {
        // Both services are fetched before either is used, so a missing one leaves the issues and
        // the dependency information untouched together.
        auto* statusManager = requiredService<CoreStatusManager>(blockName());
        auto* pool = requiredService<UpdatePool>(blockName());
        if (!statusManager || !pool)
            return false;
        statusManager->removeEngineIssue(engine);
        statusManager->removeEngineDependencyIssue(engine, QString());
        pool->updateEngineDependencyInfo(engine, version, EMPTY_DEPENDENCY_INFO);
    }
    enginekernel::logMessage(Log::DEBUG, {4813, QStringLiteral("Remove engine successfully")}, parameters);
    return true;
}

RemoveAllFromEngineBlock::RemoveAllFromEngineBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace engineremoval;
    declareRequest(*this);
    declareKeepConfig(*this);
    addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

RemoveAllFromEngineBlock::~RemoveAllFromEngineBlock() = default;

bool RemoveAllFromEngineBlock::run()
{
    using namespace engineremoval;
    const QString engine = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString type = getBlockOptionValue(TYPE_OPTION).toString();
    // Read ahead of every pool call, so that a bad value throws while the packages are still in
    // place. An absent option counts as 0.
    const bool keepConfig = tesk::workflow::wholeNumberOption(*this, KEEP_CONFIG_OPTION, 0, 0, 1) == 1;
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    bool result = false;
    QVariantMap removal;
    // Both keys are present in either case; "err" is empty after a success.
    const auto part = [](bool succeeded, const QString& failure) {
        return QVariantMap{{QStringLiteral("succeed"), succeeded},
                           {QStringLiteral("err"), succeeded ? QString() : failure}};
    };
    // "*" selects both parts. An unknown type selects neither: the pool is then not fetched, the
    // stored map is empty and the block returns false.
    const bool databasePart = type == TYPE_ALL || type == TYPE_DATABASE;
    const bool enginePart = type == TYPE_ALL || type == TYPE_ENGINE;
    UpdatePool* pool = nullptr;
    if (databasePart || enginePart) {
        pool = requiredService<UpdatePool>(blockName());
        if (!pool)
            return false;
    }
    if (databasePart) {
        // The pool takes the flag and ignores it.
        const bool removed = pool->removeDatabase(engine, false);
        removal.insert(TYPE_DATABASE, part(removed, QStringLiteral("Database package is not found!")));
        result = removed;
    }
    if (enginePart) {
        const bool removed = pool->removeEngine(engine, keepConfig);
        removal.insert(TYPE_ENGINE, part(removed, QStringLiteral("Engine package is not found!")));
        // One successful part is enough. With the database removed and no engine package found,
        // the result is true while the "engine" entry still carries "succeed" false and its error
        // text. The removal runs in its own statement above, so an earlier success cannot skip it.
        result = result || removed;
    }
    // A missing status manager does not change the result here, because the packages are already
    // gone.
    if (result) {
        auto* statusManager = requiredService<CoreStatusManager>(blockName());
        if (statusManager) {
            statusManager->removeEngineIssue(engine);
            statusManager->removeEngineDependencyIssue(engine, QString());
        }
    }
    // Stored after a failed removal as well, so that a later step can read why each part failed.
    // The early return for a missing pool leaves the variable unwritten.
    m_context.insert(output, removal);
    enginekernel::logMessage(Log::INFO, {4278, QStringLiteral("Remove all from engine block's result!")}, [&] {
        return QList<Log::LogParameter>{
            Log::createLogParameter(TYPE_OPTION, type),
            Log::createLogParameter(QStringLiteral("result"), result ? QStringLiteral("true") : QStringLiteral("false")),
            Log::createLogParameter(QStringLiteral("output"), removal),
            Log::createLogParameter(QStringLiteral("workflow"), workflowId()),
            Log::createLogParameter(QStringLiteral("block"), QStringLiteral("RemoveAllFromEngineBlock"))};
    });
    return result;
}

} // namespace tesk::core
