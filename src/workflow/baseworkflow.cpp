#include "workflow/baseworkflow.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/secretmask.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/evaluationinfo.h"
#include "workflow/evaluationpool.h"
#include "workflow/logcategory.h"
#include "workflow/scriptliteral.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowconfigurationloader.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowexecutor.h"

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QThread>

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tesk::workflow {

QWaitCondition BaseWorkflow::wfFinishedWaitCondition;

namespace {

const QString entryBlockId = QStringLiteral("start");

// Inline definitions already turned into JSON, same index in both lists;
// only ever appended to.
QList<QVariantMap> wfDescMap;
QList<QJsonObject> wfDescJson;
std::shared_mutex wfDescLocker;

// A variable is secret by the last dot-separated part of its name, so
// "rest.header.cookie" and "user.password" are.
bool isSecretName(const QString& name)
{
    return isSecretKey(name.mid(name.lastIndexOf(QLatin1Char('.')) + 1));
}

enum class PlaceholderKind { Bool, Number, Text, ScriptVariable };

PlaceholderKind kindOf(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return PlaceholderKind::Bool;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::UChar:
    case QMetaType::QChar:
        return PlaceholderKind::Number;
    case QMetaType::QString:
        return PlaceholderKind::Text;
    default:
        return PlaceholderKind::ScriptVariable;
    }
}

// An expression with its placeholders filled, and the same with secret
// values masked for the log.
struct FilledExpression
{
    QString expression;
    QVariantMap variables;
    QString loggedExpression;
    QVariantMap loggedVariables;
    // Secret texts that went into the expression, to be kept out of error texts.
    QStringList secretTexts;
};

// "%name%" or "%dotted.name%" in a transition expression. Compiled once and
// shared by every run: matching only reads it.
const QRegularExpression& placeholderPattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression compiled(QStringLiteral("%(\\w+(\\.\\w+)*)%"));
        compiled.optimize();
        return compiled;
    }();
    return pattern;
}

// One pass from left to right over the expression as written: text put in
// place of a placeholder is never scanned again.
FilledExpression fillPlaceholders(const QString& expression, const QVariantMap& variables)
{
    const QRegularExpression& placeholder = placeholderPattern();
    FilledExpression filled;
    qsizetype copiedUpTo = 0;
    for (auto matches = placeholder.globalMatch(expression); matches.hasNext();) {
        const QRegularExpressionMatch match = matches.next();
        const QStringView between = QStringView(expression).mid(copiedUpTo, match.capturedStart() - copiedUpTo);
        filled.expression.append(between);
        filled.loggedExpression.append(between);
        copiedUpTo = match.capturedEnd();

        const QString name = match.captured(1);
        const QVariant value = variables.value(name);
        const bool secret = isSecretName(name);
        QString text;
        switch (kindOf(value)) {
        case PlaceholderKind::Bool:
            text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
            break;
        case PlaceholderKind::Number:
            text = value.toString();
            break;
        case PlaceholderKind::Text:
            text = scriptStringLiteral(value.toString());
            break;
        case PlaceholderKind::ScriptVariable: {
            text = QString(name).replace(QLatin1Char('.'), QLatin1Char('_'));
            const QVariant passed = value.isNull() ? QVariant(QString()) : value;
            filled.variables.insert(text, passed);
            filled.loggedVariables.insert(text, secret ? QVariant(SECRET_MASK) : maskSecrets(passed));
            filled.expression.append(text);
            filled.loggedExpression.append(text);
            continue;
        }
        }
        filled.expression.append(text);
        if (secret) {
            filled.loggedExpression.append(scriptStringLiteral(SECRET_MASK));
            if (!value.toString().isEmpty())
                filled.secretTexts.append(value.toString());
        } else {
            filled.loggedExpression.append(text);
        }
    }
    const QStringView rest = QStringView(expression).mid(copiedUpTo);
    filled.expression.append(rest);
    filled.loggedExpression.append(rest);
    return filled;
}

Log::LogParameter workflowIdParameter()
{
    return Log::createLogParameter(QStringLiteral("workflow_id"), currentWorkflowId());
}

WorkflowConfigurationLoader& loaderOf(const WorkflowContext& context)
{
    if (!context.m_loader)
        throw Exception(QStringLiteral("Workflow context has no configuration loader"), 0);
    return *context.m_loader;
}

} // namespace

BaseWorkflow::BaseWorkflow(const QString& path, WorkflowContext& context)
    : m_context(&context)
    , m_configuration(loaderOf(context).load(path))
{
}

BaseWorkflow::BaseWorkflow(const QVariantMap& definition, WorkflowContext& context)
    : m_context(&context)
{
    WorkflowConfigurationLoader& loader = loaderOf(context);
    {
        std::shared_lock locker(wfDescLocker);
        const qsizetype index = wfDescMap.indexOf(definition);
        if (index >= 0) {
            const QJsonObject stored = wfDescJson.at(index);
            locker.unlock();
            m_configuration = loader.loadFromJson(stored);
            return;
        }
    }
    const QJsonObject json = QJsonObject::fromVariantMap(definition);
    m_configuration = loader.loadFromJson(json);
    std::unique_lock locker(wfDescLocker);
    wfDescMap.append(definition);
    wfDescJson.append(json);
}

BaseWorkflow::~BaseWorkflow() = default;

void BaseWorkflow::run()
{
    TESK_LOG(Log::DEBUG, 360, logCategory(), QStringLiteral("Executing Workflow"), workflowIdParameter(),
             Log::createLogParameter(QStringLiteral("name"), m_configuration->name()));
    try {
        start();
    } catch (const Exception& e) {
        wfFinishedWaitCondition.wakeAll();
        TESK_LOG(Log::DEBUG, 89, logCategory(), QStringLiteral("Error happend in workflow run"), workflowIdParameter(),
                 Log::createLogParameter(QStringLiteral("error"), e.message()));
        throw;
    }
    wfFinishedWaitCondition.wakeAll();
}

bool BaseWorkflow::canHandle(tesk::protocol::FrontendMsg_Head_Method method, const std::string& url) const
{
    return m_configuration->canHandle(method, url);
}

void BaseWorkflow::start()
{
    TESK_LOG(Log::DEBUG, 91, logCategory(), QStringLiteral("Start workflow"), workflowIdParameter());
    QString currentId = entryBlockId;
    bool result = false;
    m_context->insert(QStringLiteral("_wf_finished_wait_condition"), QVariant::fromValue(&wfFinishedWaitCondition));
    while (!currentId.isEmpty()) {
        // Inline definitions are never validated: a missing block or an
        // unknown type ends the run as a failure.
        const WorkflowConfiguration::Block* block = m_configuration->value(currentId);
        if (!block) {
            TESK_LOG(Log::ERROR, 98, logCategory(), QStringLiteral("Workflow block not found"), workflowIdParameter(),
                     Log::createLogParameter(QStringLiteral("id"), currentId),
                     Log::createLogParameter(QStringLiteral("workflow"), m_configuration->name()));
            result = false;
            break;
        }
        std::unique_ptr<BaseWorkflowBlock> object(
            m_context->m_blockRegistry ? m_context->m_blockRegistry->createWorkflowBlock(block->type, *m_context)
                                       : nullptr);
        if (!object) {
            TESK_LOG(Log::ERROR, 99, logCategory(), QStringLiteral("Workflow block type not available"),
                     workflowIdParameter(), Log::createLogParameter(QStringLiteral("id"), currentId),
                     Log::createLogParameter(QStringLiteral("name"), block->type),
                     Log::createLogParameter(QStringLiteral("workflow"), m_configuration->name()));
            result = false;
            break;
        }
        TESK_LOG(Log::DEBUG, 92, logCategory(), QStringLiteral("Start workflow block"), workflowIdParameter(),
                 Log::createLogParameter(QStringLiteral("id"), currentId),
                 Log::createLogParameter(QStringLiteral("name"), block->type));
        result = object->start(block->options);
        object.reset();

        const QString nextId = result ? evaluateTransitions(*block) : block->errorTransition;
        TESK_LOG(Log::DEBUG, 95, logCategory(), QStringLiteral("Workflow block finished"), workflowIdParameter(),
                 Log::createLogParameter(QStringLiteral("success"), result ? QStringLiteral("true") : QStringLiteral("false")),
                 Log::createLogParameter(QStringLiteral("id"), currentId),
                 Log::createLogParameter(QStringLiteral("nextId"), nextId));
        if (QThread::currentThread()->isInterruptionRequested())
            break;
        currentId = nextId;
    }
    m_context->insert(QStringLiteral("workflow.result"), result);
}

QString BaseWorkflow::evaluateTransitions(const WorkflowConfiguration::Block& block) const
{
    QString next = block.defaultTransition;
    for (auto it = block.transitions.cbegin(); it != block.transitions.cend(); ++it) {
        const FilledExpression filled = fillPlaceholders(it.key(), m_context->m_variables);
        EvaluationInfo info;
        info.expression = filled.expression;
        info.variables = filled.variables;

        EvaluationPool* pool = m_context->m_services ? m_context->m_services->get<EvaluationPool>() : nullptr;
        if (!pool) {
            throw Exception(QStringLiteral("No script evaluation pool for the transition '%1' of workflow '%2'")
                                .arg(it.key(), m_configuration->name()),
                            0);
        }
        pool->evaluate(&info);

        if (!info.error.isEmpty()) {
            QString error = info.error;
            for (const QString& secret : filled.secretTexts)
                error.replace(secret, SECRET_MASK);
            TESK_LOG(Log::WARNING, 93, logCategory(), QStringLiteral("Transition expression failed"),
                     workflowIdParameter(), Log::createLogParameter(QStringLiteral("originalExpression"), it.key()),
                     Log::createLogParameter(QStringLiteral("expression"), filled.loggedExpression),
                     Log::createLogParameter(QStringLiteral("error"), error));
        }
        TESK_LOG(Log::DEBUG, 96, logCategory(), QStringLiteral("Evaluated expression"), workflowIdParameter(),
                 Log::createLogParameter(QStringLiteral("originalExpression"), it.key()),
                 Log::createLogParameter(QStringLiteral("expression"), filled.loggedExpression),
                 Log::createLogParameter(QStringLiteral("variables"), filled.loggedVariables),
                 Log::createLogParameter(QStringLiteral("isOk"), info.isOk ? QStringLiteral("true") : QStringLiteral("false")),
                 Log::createLogParameter(QStringLiteral("transitionId"), it.value()));
        if (info.isOk) {
            next = it.value();
            break;
        }
    }
    return next;
}

} // namespace tesk::workflow
