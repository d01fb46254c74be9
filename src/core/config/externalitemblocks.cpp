#include "core/config/externalitemblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/util/hashutils.h"
#include "core/config/coreschema.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/configpathlock.h"
#include "rest/entitykeys.h"
#include "schemaconfig/schemaconfig.h"
#include "users/rulefeature.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QCryptographicHash>

#include <algorithm>
#include <limits>

namespace tesk::core {

namespace extitem {

const QString ID_OPTION = QStringLiteral("id");
const QString USER_OPTION = QStringLiteral("user");
const QString ERROR_OPTION = QStringLiteral("err_msg");

const QString ID_KEY = QStringLiteral("id");
const QString COMMAND_KEY = QStringLiteral("command");

const QString RULE_ITEM = QStringLiteral("rule");
const QString WORKFLOW_ITEM = QStringLiteral("workflow");

void declareItemOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    block.addBlockOption(ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    block.addBlockOption(workflow::CONFIG_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

// The option "id"; one beyond the ids an item can have (a URL may hold any
// digits) is refused with 400 rather than cut down to another item's id.
int itemId(workflow::BaseWorkflowBlock& block)
{
    return int(workflow::wholeNumberOption(block, ID_OPTION, 0, 0, std::numeric_limits<int>::max()));
}

QString optionKeyOf(const QString& path)
{
    return rest::g_external_option_key_map.value(path).toString();
}

// Points the first selection of the old hash in each record at the new one.
template<typename Record>
bool rewriteSelections(schemaconfig::SchemaConfig& schema, const QString& itemType, const QList<Record>& records,
                       const QString& optionKey, const QString& oldHash, const QString& newHash, const QString& user,
                       QString& error)
{
    for (const Record& record : records) {
        QVariantMap options = record.optionValues;
        QVariantList hashes = options.value(optionKey).toList();
        const auto selected = std::find_if(hashes.begin(), hashes.end(),
                                           [&](const QVariant& hash) { return hash.toString() == oldHash; });
        if (selected == hashes.end())
            continue;
        *selected = newHash;
        options.insert(optionKey, hashes);
        if (!schema.modifyItem(itemType, record.id(), {{rest::entitykey::OPTION_VALUES, options}}, user, &error))
            return false;
    }
    return true;
}

// Whether an item of one exported list selects the hash under the kind's
// option key.
bool isExternalItemInUsed(const QString& hash, const QString& path, const QVariantMap& list)
{
    const QString optionKey = optionKeyOf(path);
    const QVariantList items = list.value(QStringLiteral("items")).toList();
    const QVariant wanted(hash);
    return std::any_of(items.cbegin(), items.cend(), [&](const QVariant& item) {
        const QVariantList hashes =
            item.toMap().value(rest::entitykey::OPTION_VALUES).toMap().value(optionKey).toList();
        return hashes.contains(wanted);
    });
}

} // namespace extitem

ModifyExternalItemBlock::ModifyExternalItemBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    extitem::declareItemOptions(*this);
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    addBlockOption(extitem::USER_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

bool ModifyExternalItemBlock::run()
{
    const int id = extitem::itemId(*this);
    const QString path = getBlockOptionValue(workflow::CONFIG_OPTION).toString();
    QVariantMap item = getBlockOptionValue(workflow::INPUT_OPTION).toMap();
    const QString user = getBlockOptionValue(extitem::USER_OPTION).toString();
    item.insert(extitem::ID_KEY, QString::number(id));
    const QString newHash = hashString(item.value(extitem::COMMAND_KEY).toString(), QCryptographicHash::Sha256);
    auto* store = requiredService<rest::ConfigDb>(blockName());
    if (!store)
        return false;

    const rest::ConfigPathLock lock(path);
    const QString oldHash = RemoveExternalItemBlock::getCmdHashFromId(id, path, store->getConfiguration(path));
    // A rewrite that cannot be made must not follow a stored command: the
    // rules would go on selecting a hash no item has.
    if (oldHash != newHash
        && (!requiredService<schemaconfig::SchemaConfig>(blockName())
            || !workflow::entityStore<rest::RuleFeature>(store, rest::RULE)))
        return false;

    QString error;
    const bool stored = store->setConfiguration(path, item, user, error);
    if (!error.isEmpty())
        return failed(error);
    // The store leaves no text for a path it has no validator for: only the
    // item as stored tells whether the write took.
    if (!stored || RemoveExternalItemBlock::getCmdHashFromId(id, path, store->getConfiguration(path)) != newHash)
        return failed(QStringLiteral("External item could not be updated"));
    if (oldHash == newHash)
        return true;

    QString rewriteError;
    if (!_doUpdateWorkflowRules(oldHash, newHash, rewriteError)
        || !_doUpdateWorkflowTemplates(oldHash, newHash, rewriteError))
        return failed(rewriteError);
    return true;
}

bool ModifyExternalItemBlock::_doUpdateWorkflowRules(const QString& oldHash, const QString& newHash, QString& error)
{
    return rewrite(extitem::RULE_ITEM, oldHash, newHash, error);
}

bool ModifyExternalItemBlock::_doUpdateWorkflowTemplates(const QString& oldHash, const QString& newHash,
                                                         QString& error)
{
    return rewrite(extitem::WORKFLOW_ITEM, oldHash, newHash, error);
}

bool ModifyExternalItemBlock::rewrite(const QString& itemType, const QString& oldHash, const QString& newHash,
                                      QString& error)
{
    const QString path = getBlockOptionValue(workflow::CONFIG_OPTION).toString();
    const QString user = getBlockOptionValue(extitem::USER_OPTION).toString();
    auto* schema = requiredService<schemaconfig::SchemaConfig>(blockName());
    auto* rules = workflow::entityStore<rest::RuleFeature>(requiredService<rest::ConfigDb>(blockName()), rest::RULE);
    if (!schema || !rules)
        return false;
    const QString optionKey = extitem::optionKeyOf(path);
    if (itemType == extitem::RULE_ITEM)
        return extitem::rewriteSelections(*schema, itemType, rules->getRules(), optionKey, oldHash, newHash, user,
                                          error);
    return extitem::rewriteSelections(*schema, itemType, rules->getWorkflows(), optionKey, oldHash, newHash, user,
                                      error);
}

bool ModifyExternalItemBlock::failed(const QString& error)
{
    m_context.insert(QStringLiteral("_errorCode"), 400);
    m_context.insert(QStringLiteral("_errorMsgString"), error);
    return false;
}

RemoveExternalItemBlock::RemoveExternalItemBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    extitem::declareItemOptions(*this);
    workflow::declareVariableName(*this, extitem::ERROR_OPTION);
}

bool RemoveExternalItemBlock::run()
{
    const int id = extitem::itemId(*this);
    const QString path = getBlockOptionValue(workflow::CONFIG_OPTION).toString();
    const QString errorName = getBlockOptionValue(extitem::ERROR_OPTION).toString();
    auto* schema = requiredService<schemaconfig::SchemaConfig>(blockName());
    auto* store = requiredService<rest::ConfigDb>(blockName());
    if (!schema || !store)
        return false;

    // Held from the check to the removal: a change of the item in between
    // would make the check stale.
    const rest::ConfigPathLock lock(path);
    const QVariantMap exported = schema->exportConfig().value(QStringLiteral("config")).toMap();
    const QString hash = getCmdHashFromId(id, path, store->getConfiguration(path));
    if (hash.isEmpty()) {
        m_context.insert(errorName, QStringLiteral("ITEM_NOT_FOUND"));
        return false;
    }
    if (extitem::isExternalItemInUsed(hash, path, exported.value(WORKFLOW_LIST_PATH).toMap())
        || extitem::isExternalItemInUsed(hash, path, exported.value(RULE_LIST_PATH).toMap())) {
        m_context.insert(errorName, QStringLiteral("ITEM_IN_USED"));
        return false;
    }
    return store->removeExternalItem(path, id);
}

QString RemoveExternalItemBlock::getCmdHashFromId(int id, const QString& path, const QVariantMap& stored)
{
    const QString idText = QString::number(id);
    const QVariantList items = stored.value(rest::g_external_key_map.value(path).toString()).toList();
    for (const QVariant& entry : items) {
        const QVariantMap item = entry.toMap();
        if (item.value(extitem::ID_KEY).toString() == idText)
            return item.value(rest::EXTERNAL_ITEM_CMD_HASH_KEY).toString();
    }
    return {};
}

} // namespace tesk::core
