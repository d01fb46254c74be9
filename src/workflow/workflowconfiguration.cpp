#include "workflow/workflowconfiguration.h"

#include "FrontendMsg.pb.h"

namespace tesk::workflow {

WorkflowConfiguration::WorkflowConfiguration() = default;

WorkflowConfiguration::~WorkflowConfiguration() = default;

const WorkflowConfiguration::Block* WorkflowConfiguration::value(const QString& id) const
{
    const auto it = m_blocks.constFind(id);
    return it == m_blocks.cend() ? nullptr : &it.value();
}

bool WorkflowConfiguration::canHandle(tesk::protocol::FrontendMsg_Head_Method method, const std::string& url) const
{
    using Head = tesk::protocol::FrontendMsg_Head;
    static const QMap<QString, tesk::protocol::FrontendMsg_Head_Method> methods{
        {QStringLiteral("GET"), Head::HTTP_GET},         {QStringLiteral("POST"), Head::HTTP_POST},
        {QStringLiteral("PUT"), Head::HTTP_PUT},         {QStringLiteral("DELETE"), Head::HTTP_DELETE},
        {QStringLiteral("HEAD"), Head::HTTP_HEAD},
    };
    const auto it = methods.constFind(m_triggers.method);
    if (it == methods.cend() || it.value() != method)
        return false;
    return m_regexp.match(QString::fromStdString(url)).hasMatch();
}

QString WorkflowConfiguration::name() const
{
    std::lock_guard locker(m_nameLock);
    return m_name;
}

void WorkflowConfiguration::setName(const QString& name)
{
    std::lock_guard locker(m_nameLock);
    m_name = name;
}

void WorkflowConfiguration::insert(const QString& id, Block block)
{
    block.splitTransitions.clear();
    for (auto it = block.transitions.cbegin(); it != block.transitions.cend(); ++it)
        block.splitTransitions.append({splitPlaceholders(it.key()), it.value()});
    m_blocks.insert(id, std::move(block));
}

void WorkflowConfiguration::setTriggers(const Triggers& triggers)
{
    m_triggers = triggers;
    // "$" would also match before a final line feed, and "^a|b$" would anchor
    // only one side of each alternative.
    m_regexp.setPattern(QRegularExpression::anchoredPattern(triggers.url));
    // Compiled now, so that runs on many threads only read the expression.
    m_regexp.optimize();
}

} // namespace tesk::workflow
