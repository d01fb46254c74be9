#include "workflow/blocks/runblocks.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "workflow/baseworkflow.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/evaluationpool.h"
#include "workflow/scriptexpression.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDir>

#include <memory>
#include <utility>
#include <vector>

namespace tesk::workflow {

namespace {

const QString DEFINITION_OPTION = QStringLiteral("definition");
const QString PATH_OPTION = QStringLiteral("path");
const QString VARIABLES_OPTION = QStringLiteral("variables");
const QString SCRIPT_OPTION = QStringLiteral("script");
const QString MODULE_OPTION = QStringLiteral("module");
const QString MID_OPTION = QStringLiteral("mid");
const QString ERROR_OPTION = QStringLiteral("error");

// Only shipped definitions run by path: a request can name no other file.
const QString childWorkflowFolder = QStringLiteral(":/workflows/");

// Variables of the run itself that a child's run sets for its own.
const QString workflowResultVariable = QStringLiteral("workflow.result");
const QString waitConditionVariable = QStringLiteral("_wf_finished_wait_condition");

// The keys of a message to a module and of its answer.
const QString moduleKey = QStringLiteral("module");
const QString midKey = QStringLiteral("mid");
const QString inputKey = QStringLiteral("input");
const QString rcKey = QStringLiteral("rc");
const QString outputKey = QStringLiteral("output");
const QString errorKey = QStringLiteral("error");

// Most of a child's variables are those it was given, sharing their data:
// equal without reading them.
bool sameText(const QString& a, const QString& b)
{
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

bool sameValue(const QVariant& a, const QVariant& b)
{
    if (a.typeId() == QMetaType::QString && b.typeId() == QMetaType::QString)
        return sameText(*static_cast<const QString*>(a.constData()), *static_cast<const QString*>(b.constData()));
    return a == b;
}

// The variables a child hands back to its parent, hashed as the child wrote them.
using Changes = std::vector<std::pair<WorkflowVariables::Name, QVariant>>;

// What the child wrote that differs from what it began with (the given
// value, else the parent's), its own run's variables left out. In no order:
// the parent's variables keep none.
Changes changedVariables(const WorkflowVariables& parent, const QVariantMap& given, const WorkflowVariables& after)
{
    Changes changed;
    const QList<WorkflowVariables::Name> written = after.writtenNames();
    changed.reserve(size_t(written.size()));
    for (const WorkflowVariables::Name& name : written) {
        const QString& key = name.text();
        if (key == workflowResultVariable || key == waitConditionVariable)
            continue;
        const auto now = after.constFind(name);
        if (now == after.cend())
            continue;
        const auto g = given.constFind(key);
        bool same = false;
        if (g != given.cend()) {
            same = sameValue(g.value(), now.value());
        } else {
            const auto p = parent.constFind(name);
            same = p != parent.cend() && sameValue(p.value(), now.value());
        }
        if (!same)
            changed.emplace_back(name, now.value());
    }
    return changed;
}

} // namespace

ChildWorkflowBlock::ChildWorkflowBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(DEFINITION_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Map);
    addBlockOption(PATH_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(VARIABLES_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Map);
}

bool ChildWorkflowBlock::run()
{
    const QVariant definition = getBlockOptionValue(DEFINITION_OPTION);
    const QVariant path = getBlockOptionValue(PATH_OPTION);
    if (definition.isValid() == path.isValid())
        throw Exception(QStringLiteral("ChildWorkflow needs exactly one of 'definition' and 'path'"), 0);
    QString childPath;
    if (path.isValid()) {
        childPath = QDir::cleanPath(path.toString());
        if (!childPath.startsWith(childWorkflowFolder))
            throw Exception(QStringLiteral("Child workflow path not allowed: %1").arg(path.toString()), 0);
    }
    if (m_context.m_depth + 1 > maxContextDepth)
        throw Exception(QStringLiteral("Child workflow nesting too deep"), 0);

    const QVariantMap given = getBlockOptionValue(VARIABLES_OPTION).toMap();
    Changes changed;
    bool result = false;
    {
        WorkflowContext child(m_context);
        // The child reads the parent's variables and the given ones through
        // shared layers; what it writes from here on is all that can differ
        // when it ends.
        child.m_variables.startChild(given);
        child.m_variables.recordWrites();
        {
            const auto workflow = path.isValid() ? std::make_unique<BaseWorkflow>(childPath, child)
                                                 : std::make_unique<BaseWorkflow>(definition.toMap(), child);
            workflow->run();
        }
        changed = changedVariables(m_context.m_variables, given, child.m_variables);
        result = child.m_variables.value(workflowResultVariable, false).toBool();
    }
    // Only once the child is gone: while it holds the parent's variables as
    // a layer, a write here would copy them all.
    for (const auto& [name, value] : changed)
        m_context.m_variables.insert(name, value);
    return result;
}

JsBlock::JsBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(SCRIPT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    declareVariableName(*this, OUTPUT_OPTION, BlockOption::Optional);
}

bool JsBlock::run()
{
    const QString script = getBlockOptionValue(SCRIPT_OPTION).toString();
    const QVariant output = getBlockOptionValue(OUTPUT_OPTION);
    EvaluationPool* pool = requiredService<EvaluationPool>(QStringLiteral("JsBlock"));
    if (!pool)
        return false;
    const bool result = evaluateExpression(*pool, script, m_context.m_variables, QString());
    if (output.isValid())
        m_context.insert(output.toString(), result);
    return result;
}

InvokeExtensionBlock::InvokeExtensionBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(MODULE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(MID_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    addBlockOption(INPUT_OPTION, BlockOption::Optional,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Map);
    declareVariableName(*this, OUTPUT_OPTION, BlockOption::Optional);
    declareVariableName(*this, ERROR_OPTION, BlockOption::Optional);
}

bool InvokeExtensionBlock::run()
{
    const QVariantMap message{
        {moduleKey, getBlockOptionValue(MODULE_OPTION).toString()},
        {midKey, getBlockOptionValue(MID_OPTION).toInt()},
        {inputKey, getBlockOptionValue(INPUT_OPTION).toMap()},
    };
    const QVariant output = getBlockOptionValue(OUTPUT_OPTION);
    const QVariant error = getBlockOptionValue(ERROR_OPTION);
    auto* manager = requiredService<Extension::ExtensionManager>(QStringLiteral("InvokeExtensionBlock"));
    if (!manager)
        return false;

    QVariantMap answer;
    bool failed = false;
    QString failure;
    try {
        manager->invoke(message, answer);
        // An answer without "rc" is a success.
        failed = answer.value(rcKey, 0).toInt() < 0;
        failure = answer.value(errorKey).toString();
    } catch (const Exception& e) {
        failed = true;
        failure = e.message();
    }
    if (failed) {
        if (error.isValid())
            m_context.insert(error.toString(), failure);
        return false;
    }
    if (output.isValid())
        m_context.insert(output.toString(), answer.value(outputKey).toMap());
    return true;
}

} // namespace tesk::workflow
