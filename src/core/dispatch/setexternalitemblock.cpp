/*
 * Stores one item through the configuration store and hands its stored form on to the workflow.
 * The constructor declares the options; run() reads them, inserts the item and then searches the
 * list it reads back. Both the result and the error details travel through m_context.
 */
#include "core/dispatch/setexternalitemblock.h"

#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace externalitem {

const QString CONFIG_OPTION = QStringLiteral("config");
const QString USER_OPTION = QStringLiteral("user");

} // namespace externalitem

SetExternalItemBlock::SetExternalItemBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(externalitem::CONFIG_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    workflow::declareVariableName(*this);
    addBlockOption(externalitem::USER_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

bool SetExternalItemBlock::run()
{
    const QString path = getBlockOptionValue(externalitem::CONFIG_OPTION).toString();
    const QVariantMap item = getBlockOptionValue(workflow::INPUT_OPTION).toMap();
    const QString user = getBlockOptionValue(externalitem::USER_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    // A missing store ends the block here, before it has written anything to the context itself.
    auto* store = requiredService<rest::ConfigDb>(blockName());
    if (!store)
        return false;

    // A path without validator leaves the text as it was: empty.
    QString error;
    // The block goes on only when insert returns true and has also left error empty.
    if (!store->insert(path, item, user, error) || !error.isEmpty()) {
        m_context.insert(QStringLiteral("_errorCode"), 400);
        m_context.insert(QStringLiteral("_errorMsgString"), error);
        return false;
    }

    const QString name = item.value(QStringLiteral("name")).toString();
    // Read after the insert, so that the search sees the store's own entries and not the caller's
    // copy. The map turns the path into the key its list stands under.
    const QVariantList stored =
        store->getConfiguration(path).value(rest::g_external_key_map.value(path).toString()).toList();
    QVariantMap found;
    for (const QVariant& entry : stored) {
        if (entry.toMap().value(QStringLiteral("name")).toString() == name) {
            found = entry.toMap();
            break;
        }
    }
    m_context.insert(output, found);
    return true;
}

} // namespace tesk::core
