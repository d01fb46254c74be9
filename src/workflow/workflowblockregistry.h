#pragma once

#include "workflow/blockoption.h"

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace tesk::workflow {

class BaseWorkflowBlock;
class WorkflowContext;

// Creates workflow blocks by the names definitions use. A block class T
// derives from BaseWorkflowBlock, has a constructor taking WorkflowContext&
// and states its name as `static QString blockName()`.
//
// Filled on one thread while the core is built, then only read: lookups from
// any number of threads take no lock and leave the map untouched.
//
// The options a type's constructor declares are the same for every block of
// it, so the first block created by name records them and later blocks of the
// type start with that table instead of building their own.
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
        addFactory(T::blockName(), &WorkflowBlockRegistry::createBlock<T>);
    }

    // A new block of the named type (exact, case-sensitive name), owned by
    // the caller; null for an unknown name.
    BaseWorkflowBlock* createWorkflowBlock(const QString& name, WorkflowContext& context) const;

    // The block names with their factories, in name order.
    const QMap<QString, Factory>& getBlocks() const { return m_blocks; }

private:
    // What the constructor of one type declares, once a block of it was made.
    struct DeclaredOptions
    {
        std::atomic<bool> known{false};
        std::mutex lock; // taken to record the table, never to read it
        std::unique_ptr<const DeclaredOptionTable> table;
    };
    struct Type
    {
        Factory factory;
        std::shared_ptr<DeclaredOptions> declared;
    };

    void addFactory(const QString& name, Factory factory);

    QMap<QString, Factory> m_blocks;
    // The same factories for the look-up by name on every block of a run.
    QHash<QString, Type> m_types;
};

} // namespace tesk::workflow
