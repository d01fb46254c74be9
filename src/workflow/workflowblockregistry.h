#pragma once

#include "workflow/blockoption.h"
#include "workflow/workflowconfiguration.h"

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
    // The same for the type of a definition's block, found by name once per
    // block of the definition: later blocks of it are made from the entry
    // the block keeps, while this registry's registrations stay as they were.
    BaseWorkflowBlock* createWorkflowBlock(const WorkflowConfiguration::Block& block, WorkflowContext& context) const;

    // The block names with their factories, in name order.
    const QMap<QString, Factory>& getBlocks() const { return m_blocks; }

private:
    void addFactory(const QString& name, Factory factory);
    BaseWorkflowBlock* create(const RegisteredBlockType& type, WorkflowContext& context) const;

    QMap<QString, Factory> m_blocks;
    // The same factories for the look-up by name; an entry stays where it
    // is until its name is registered again.
    QHash<QString, std::shared_ptr<RegisteredBlockType>> m_types;
    // No other registry of the process has this id.
    quint64 m_id;
    // Moves on with every registration, so that a link kept before one is
    // no longer followed.
    quint64 m_generation = 0;
};

// One registered type of a WorkflowBlockRegistry.
struct RegisteredBlockType
{
    // What the constructor of the type declares, once a block of it was made.
    struct DeclaredOptions
    {
        std::atomic<bool> known{false};
        std::mutex lock; // taken to record the table, never to read it
        std::unique_ptr<const DeclaredOptionTable> table;
    };

    WorkflowBlockRegistry::Factory factory;
    std::shared_ptr<DeclaredOptions> declared;
};

} // namespace tesk::workflow
