#include "workflow/workflowvalidator.h"

#include "workflow/baseworkflowblock.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowconfiguration.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QQueue>
#include <QtCore/QRegularExpression>

#include <memory>

namespace tesk::workflow {

namespace {

const QString startBlockId = QStringLiteral("start");

// A block's successors in the order the run would try them.
QStringList targetsOf(const WorkflowConfiguration::Block& block)
{
    QStringList targets = block.transitions.values();
    targets.append(block.defaultTransition);
    targets.append(block.errorTransition);
    return targets;
}

} // namespace

WorkflowValidator::WorkflowValidator(WorkflowBlockRegistry* registry)
    : m_registry(registry)
{
}

WorkflowValidator::~WorkflowValidator() = default;

const QStringList& WorkflowValidator::validateWorkflow(const WorkflowConfiguration* configuration,
                                                       TriggerUse triggerUse)
{
    m_errors.clear();
    m_configuration = configuration;
    m_name = configuration->name();
    if (m_registry) {
        validateWorkflowBlockTypes();
        validateWorkflowBlockOptions();
    }
    validateWorkflowBlockTransitions();
    validateEntryPointExists();
    validateEveryBlockReachable();
    validateWorkflowTriggers(triggerUse);
    validateWorkflowSessionEnforcement();
    return m_errors;
}

void WorkflowValidator::error(const QString& message)
{
    m_errors.append(QStringLiteral("%1: %2").arg(m_name, message));
}

void WorkflowValidator::validateWorkflowBlockTypes()
{
    const auto& known = m_registry->getBlocks();
    for (const WorkflowConfiguration::Block& block : m_configuration->blocks()) {
        if (!known.contains(block.type))
            error(QStringLiteral("WorkflowBlock not available '%1'").arg(block.type));
    }
}

void WorkflowValidator::validateWorkflowBlockOptions()
{
    // Probes are built on a context that belongs to no run.
    WorkflowContext context;
    const auto& factories = m_registry->getBlocks();
    for (const WorkflowConfiguration::Block& block : m_configuration->blocks()) {
        const auto factory = factories.constFind(block.type);
        if (factory == factories.cend() || !factory.value())
            continue;
        const std::unique_ptr<BaseWorkflowBlock> probe(factory.value()(context));
        const QMap<QString, BlockOption> declared = probe->getAvailableOptions();

        for (auto given = block.options.cbegin(); given != block.options.cend(); ++given) {
            if (!declared.contains(given.key()))
                error(QStringLiteral("Not allowed option '%1' is given for block '%2'").arg(given.key(), block.type));
        }
        for (const BlockOption& option : declared) {
            if (option.ordinality == BlockOption::Required && !block.options.contains(option.name))
                error(QStringLiteral("Required option '%1' is missing for block '%2'").arg(option.name, block.type));
        }
        for (const BlockOption& option : declared) {
            const auto given = block.options.constFind(option.name);
            if (given == block.options.cend())
                continue;
            const QVariant& value = given.value();
            bool valid = false;
            // A reference's value is only known at run time.
            if (option.value.testFlag(BlockOption::Reference) && BaseWorkflowBlock::isReference(value))
                valid = true;
            else if (option.value.testFlag(BlockOption::Literal))
                valid = BaseWorkflowBlock::isValidType(value, option.type);
            if (!valid)
                error(QStringLiteral("Value for option '%1' is invalid for block '%2'").arg(option.name, block.type));
        }
    }
}

void WorkflowValidator::validateWorkflowBlockTransitions()
{
    const auto& blocks = m_configuration->blocks();
    const auto check = [&](const QString& id, const QString& target, const QString& shownTarget) {
        if (!target.isEmpty() && !blocks.contains(target))
            error(QStringLiteral("WorkflowBlock transition not available from '%1' to '%2'").arg(id, shownTarget));
    };
    for (auto it = blocks.cbegin(); it != blocks.cend(); ++it) {
        for (const QString& target : it.value().transitions)
            check(it.key(), target, target);
        check(it.key(), it.value().defaultTransition, QStringLiteral("default"));
        check(it.key(), it.value().errorTransition, QStringLiteral("error"));
    }
}

void WorkflowValidator::validateEntryPointExists()
{
    if (!m_configuration->value(startBlockId))
        error(QStringLiteral("Workflow doesn't have a 'start' item"));
}

void WorkflowValidator::validateEveryBlockReachable()
{
    const auto& blocks = m_configuration->blocks();
    if (!blocks.contains(startBlockId))
        return;
    QSet<QString> reached{startBlockId};
    QQueue<QString> pending;
    pending.enqueue(startBlockId);
    while (!pending.isEmpty()) {
        const QString id = pending.dequeue();
        for (const QString& target : targetsOf(*m_configuration->value(id))) {
            if (blocks.contains(target) && !reached.contains(target)) {
                reached.insert(target);
                pending.enqueue(target);
            }
        }
    }
    const qsizetype unreached = blocks.size() - reached.size();
    if (unreached > 0)
        error(QStringLiteral("Can not reach %1 block(s) in workflow.").arg(unreached));
}

void WorkflowValidator::validateWorkflowTriggers(TriggerUse triggerUse)
{
    const WorkflowConfiguration::Triggers& triggers = m_configuration->triggers();
    if (triggers.method.isEmpty() != triggers.url.isEmpty())
        error(QStringLiteral("REST trigger url and method should mutually exist or not."));
    if (!triggers.url.isEmpty()) {
        const QString key = QStringLiteral("%1 %2").arg(triggers.method, triggers.url);
        if (m_restTriggers.contains(key))
            error(QStringLiteral("Duplicated REST trigger: %1").arg(key));
        else if (triggerUse == TriggerUse::Record)
            m_restTriggers.insert(key);
    }
    if (!QRegularExpression(QStringLiteral("^%1$").arg(triggers.url)).isValid())
        error(QStringLiteral("REST trigger URL: '%1' is not a valid regular expression.").arg(triggers.url));
}

void WorkflowValidator::validateWorkflowSessionEnforcement()
{
    const WorkflowConfiguration::Triggers& triggers = m_configuration->triggers();
    if (triggers.url.isEmpty() || !triggers.restricted)
        return;
    // Without a start block the entry-point check has said all there is to say.
    const WorkflowConfiguration::Block* start = m_configuration->value(startBlockId);
    if (start && start->type != QLatin1String("ValidateSession"))
        error(QStringLiteral("REST triggered workflow should validate the session"));
}

} // namespace tesk::workflow
