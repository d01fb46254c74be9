/*
 * Copies the stored certificate configuration into the variable named by "output", dropping two
 * top-level keys from the block's own copy first, so the stored configuration keeps them.
 */
#include "workflow/blocks/getcertblock.h"

#include "rest/certmanager.h"
#include "rest/configdb.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

namespace tesk::workflow {

GetCertBlock::GetCertBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

bool GetCertBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* store = requiredService<rest::ConfigDb>(blockName());
    // Without the store the block returns false and leaves the output variable unwritten.
    if (!store)
        return false;
    QVariantMap certs = store->getConfiguration(rest::CERTS_CONFIG_PATH);
    certs.remove(rest::CERT_CERT_KEY);
    certs.remove(rest::CERT_KEY_KEY);
    m_context.insert(output, certs);
    return true;
}

} // namespace tesk::workflow
