#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tesk::workflow {

class WorkflowBlockRegistry;
class WorkflowConfiguration;

// Checks parsed workflow definitions before they may run and reports every
// problem as one line "<name>: <message>", <name> being the configuration's
// source name. REST triggers must be unique across every definition this
// validator has recorded. Not thread-safe: its owner serialises the calls.
class WorkflowValidator
{
public:
    // What a validation does with the definition's REST trigger.
    enum class TriggerUse {
        // Checked against the recorded triggers, then recorded.
        Record,
        // Checked against the recorded triggers only: for a definition that
        // is checked on request and never becomes one of the running set.
        CheckOnly,
    };

    // A null registry skips the block type and option checks.
    explicit WorkflowValidator(WorkflowBlockRegistry* registry);
    virtual ~WorkflowValidator();
    WorkflowValidator(const WorkflowValidator&) = delete;
    WorkflowValidator& operator=(const WorkflowValidator&) = delete;

    // Runs every check on the configuration (not owned) and returns the
    // lines, valid until the next call. A block constructor's exception
    // passes out.
    const QStringList& validateWorkflow(const WorkflowConfiguration* configuration,
                                        TriggerUse triggerUse = TriggerUse::Record);

private:
    void error(const QString& message);
    void validateWorkflowBlockTypes();
    void validateWorkflowBlockOptions();
    void validateWorkflowBlockTransitions();
    void validateEntryPointExists();
    void validateEveryBlockReachable();
    void validateWorkflowTriggers(TriggerUse triggerUse);
    void validateWorkflowSessionEnforcement();

    WorkflowBlockRegistry* m_registry;
    QStringList m_errors;
    const WorkflowConfiguration* m_configuration = nullptr;
    // "<method> <url>" of every recorded REST trigger; never cleared.
    QSet<QString> m_restTriggers;
    // The configuration's name when the validation began.
    QString m_name;
};

} // namespace tesk::workflow
