#include "workflow/workflowcontext.h"

#include "communication/restchannel.h"

namespace tesk::workflow {

WorkflowContext::WorkflowContext() = default;

WorkflowContext::WorkflowContext(const WorkflowContext& source)
    : m_services(source.m_services)
    , m_blockRegistry(source.m_blockRegistry)
    , m_loader(source.m_loader)
    , m_restChannel(source.m_restChannel)
    , m_variables(source.m_variables)
    , m_depth(source.m_depth + 1)
{
}

WorkflowContext::~WorkflowContext()
{
    if (m_depth == 2)
        deleteChannel(m_restChannel);
}

void WorkflowContext::insert(const QString& key, const QVariant& value)
{
    m_variables.insert(key, value);
}

void WorkflowContext::insert(const QVariantMap& values)
{
    m_variables.insert(values);
}

void WorkflowContext::closeRestChannel()
{
    // A child workflow's copy shares the channel that the executor's context
    // owns: it closes it, which every other holder then sees, and leaves the
    // deletion to the owner.
    if (m_depth >= 3) {
        if (m_restChannel)
            m_restChannel->closeInBackground(-1);
        m_restChannel = nullptr;
        return;
    }
    deleteChannel(m_restChannel);
}

void WorkflowContext::deleteChannel(tesk::communication::RestChannel*& channel)
{
    if (!channel)
        return;
    channel->closeInBackground(-1);
    delete channel;
    channel = nullptr;
}

} // namespace tesk::workflow
