#pragma once

#include "workflow/workflowvariables.h"

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

#include <memory>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::communication {
class RestChannel;
}

namespace tesk::workflow {

class WorkflowBlockRegistry;
class WorkflowConfigurationLoader;

// What one workflow run shares with its blocks. Variable keys are flat texts:
// a dot is an ordinary character, so "rest.header.apikey" is one key.
//
// A context built from nothing has depth 1; a copy has its source's depth
// plus 1. The context of depth 2 (an executor's) owns the REST channel and
// closes and deletes it when destroyed; other depths only share the pointer.
// A context belongs to the thread of its run and takes no lock.
class WorkflowContext
{
public:
    WorkflowContext();
    // Shares services, registry, loader and channel; copies the variables
    // (later changes stay on their side); depth is the source's plus 1.
    WorkflowContext(const WorkflowContext& source);
    // The depth rule makes assignment meaningless.
    WorkflowContext& operator=(const WorkflowContext&) = delete;
    // At depth 2, closes and deletes a channel that is still set.
    virtual ~WorkflowContext();

    // Sets one variable, replacing an existing value.
    void insert(const QString& key, const QVariant& value);
    // Sets every entry of the map; other variables keep their values.
    void insert(const QVariantMap& values);

    // Half-closes the channel and leaves the rest of its end to the closing
    // drain (front-end time-out), deletes it and clears the pointer; nothing
    // when there is none. At
    // depth 3 and more the channel is closed and the pointer cleared, but
    // the context of depth 2 deletes it; copies that still hold the pointer
    // find it closed and cannot send.
    void closeRestChannel();
    // The same steps on the given pointer.
    static void deleteChannel(tesk::communication::RestChannel*& channel);

    // Not owned.
    tesk::ServiceRegistry* m_services = nullptr;
    // Not owned.
    WorkflowBlockRegistry* m_blockRegistry = nullptr;
    // Shared by every copy.
    std::shared_ptr<WorkflowConfigurationLoader> m_loader;
    // Owned by the context of depth 2, see above.
    tesk::communication::RestChannel* m_restChannel = nullptr;
    WorkflowVariables m_variables;
    int m_depth = 1;
};

} // namespace tesk::workflow
