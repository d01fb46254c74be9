/*
 * Copies one option value into the workflow context under the name another option gives; the
 * constructor declares both options, and run() reads them by the same names.
 */
#include "core/datastore/datastoreblock.h"

#include "workflow/workflowcontext.h"

namespace tesk::core {

namespace datastore {

const QString KEY_OPTION = QStringLiteral("key");
const QString VALUE_OPTION = QStringLiteral("value");

} // namespace datastore

DataStoreBlock::DataStoreBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // Literal only: the workflow definition fixes the variable's name, which cannot come from
    // another variable.
    addBlockOption(datastore::KEY_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(datastore::VALUE_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Any);
}

bool DataStoreBlock::run()
{
    const QVariant value = getBlockOptionValue(datastore::VALUE_OPTION);
    m_context.insert(getBlockOptionValue(datastore::KEY_OPTION).toString(), value);
    return true;
}

} // namespace tesk::core
