#pragma once

#include "core/coreworkflowblockregistry.h"
#include "common/foundation/teskevent.h"
#include "workflow/baseworkflow.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

#include <memory>

namespace coretest {

// Creates the core block of the type on the context as a run does and starts
// it with the options: the transition it takes (true: default). A
// tesk::Exception out of run() ends as start() turns it (DEBUG 97, or DEBUG
// 1113 with the error variables for a tesk::RestException).
inline bool startBlock(const QString& type, const QVariantMap& options, tesk::workflow::WorkflowContext& context)
{
    const tesk::core::CoreWorkflowBlockRegistry registry;
    const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(registry.createWorkflowBlock(type, context));
    EXPECT_TRUE(block) << "no block " << type.toStdString();
    return block && block->start(options);
}

// Runs a block of the class on the context with the options as start()
// would, but lets what run() throws pass.
template <typename Block>
bool runBlockDirectly(tesk::workflow::WorkflowContext& context, const QVariantMap& options)
{
    class Probe : public Block
    {
    public:
        using Block::Block;
        bool go(const QVariantMap& given)
        {
            this->m_options = given;
            return this->run();
        }
    };
    Probe block(context);
    return block.go(options);
}

// The options with one changed: set to the value, or removed for an invalid one.
inline QVariantMap withOption(QVariantMap options, const QString& name, const QVariant& value)
{
    if (value.isValid())
        options.insert(name, value);
    else
        options.remove(name);
    return options;
}

// Runs the factory's definition whose internal trigger is the event on this
// thread, on a copy of its template context with the data as variables; the
// variables afterwards.
inline QVariantMap runEventWorkflow(const tesk::workflow::WorkflowFactory& factory, const QString& event,
                                    const QVariantMap& data = {})
{
    tesk::workflow::WorkflowContext context = factory.getTemplateContext();
    const std::unique_ptr<tesk::workflow::BaseWorkflow> workflow(
        factory.createWorkflow(context, tesk::TESKEvent(event, data)));
    EXPECT_TRUE(workflow) << event.toStdString();
    if (workflow)
        workflow->run();
    return context.m_variables;
}

} // namespace coretest
