#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

#include <functional>

namespace tesk::workflow {

class BaseWorkflowBlock;
class WorkflowContext;

// Creates workflow blocks by the names definitions use. A block class T
// derives from BaseWorkflowBlock, has a constructor taking WorkflowContext&
// and states its name as `static QString blockName()`.
//
// Filled on one thread while the core is built, then only read: lookups from
// any number of threads take no lock and leave the map untouched.
class WorkflowBlockRegistry
{
public:
    // Creates a new block on the context; the caller owns it.
    using Factory = std::function<BaseWorkflowBlock*(WorkflowContext&)>;

    // Registers the generic blocks.
    WorkflowBlockRegistry();
    WorkflowBlockRegistry(const WorkflowBlockRegistry&) = delete;
    WorkflowBlockRegistry& operator=(const WorkflowBlockRegistry&) = delete;

    // A new T on the context, owned by the caller; a throwing constructor
    // releases the allocation and the exception passes on.
    template<typename T>
    static BaseWorkflowBlock* createBlock(WorkflowContext& context)
    {
        return new T(context);
    }

    // Registers T under its block name; a name already present takes the
    // new factory.
    template<typename T>
    void addBlock()
    {
        m_blocks.insert(T::blockName(), &WorkflowBlockRegistry::createBlock<T>);
    }

    // A new block of the named type (exact, case-sensitive name), owned by
    // the caller; null for an unknown name.
    BaseWorkflowBlock* createWorkflowBlock(const QString& name, WorkflowContext& context) const;

    // The block names with their factories, in name order.
    const QMap<QString, Factory>& getBlocks() const { return m_blocks; }

private:
    QMap<QString, Factory> m_blocks;
};

} // namespace tesk::workflow
