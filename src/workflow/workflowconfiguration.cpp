#include "workflow/workflowconfiguration.h"

#include "workflow/blockoption.h"

#include "FrontendMsg.pb.h"

namespace tesk::workflow {

namespace {

// The literal ASCII characters a pattern starts with, which every match
// starts with too: up to the first character with a meaning in a pattern,
// less the last one when that one may repeat zero times. An alternative at
// any depth could stand beside the start, so a pattern with one has none.
std::string literalPrefixOf(const QString& pattern)
{
    if (pattern.contains(QLatin1Char('|')))
        return {};
    static const QString special = QStringLiteral("\\^$.|?*+()[]{}");
    std::string prefix;
    for (const QChar c : pattern) {
        if (special.contains(c)) {
            if ((c == QLatin1Char('?') || c == QLatin1Char('*') || c == QLatin1Char('{')) && !prefix.empty())
                prefix.pop_back();
            break;
        }
        if (c.unicode() >= 0x80)
            break;
        prefix.push_back(char(c.unicode()));
    }
    return prefix;
}

// The REST trigger's method by the name a definition gives it, -1 for none.
int restMethodOf(const QString& name)
{
    using Head = tesk::protocol::FrontendMsg_Head;
    static const QMap<QString, tesk::protocol::FrontendMsg_Head_Method> methods{
        {QStringLiteral("GET"), Head::HTTP_GET},         {QStringLiteral("POST"), Head::HTTP_POST},
        {QStringLiteral("PUT"), Head::HTTP_PUT},         {QStringLiteral("DELETE"), Head::HTTP_DELETE},
        {QStringLiteral("HEAD"), Head::HTTP_HEAD},
    };
    const auto it = methods.constFind(name);
    return it == methods.cend() ? -1 : int(it.value());
}

} // namespace

GivenOptions::GivenOptions(const DeclaredOptionTable& declared, const QVariantMap& options)
    : table(declared.id())
    , source(options)
{
    values.reserve(size_t(declared.entries().size()));
    for (const BlockOption& option : declared.entries()) {
        const auto given = options.constFind(option.name);
        if (given == options.cend())
            values.emplace_back(std::nullopt);
        else
            values.emplace_back(std::in_place, option, given.value());
    }
}

const GivenOptions* WorkflowConfiguration::Block::givenOptions(const DeclaredOptionTable& declared) const
{
    if (!m_layout)
        return nullptr;
    const GivenOptions* known = m_layout->first.load(std::memory_order_acquire);
    const auto fits = [&](const GivenOptions* layout) {
        return layout->table == declared.id() && layout->source.isSharedWith(options);
    };
    if (known)
        return fits(known) ? known : nullptr;
    auto made = std::make_unique<GivenOptions>(declared, options);
    if (m_layout->first.compare_exchange_strong(known, made.get(), std::memory_order_acq_rel,
                                                std::memory_order_acquire))
        return made.release();
    // Another run laid it out first.
    return fits(known) ? known : nullptr;
}

const BlockTypeLink* WorkflowConfiguration::Block::typeLink() const
{
    return m_layout ? m_layout->typeLink.load(std::memory_order_acquire) : nullptr;
}

const BlockTypeLink* WorkflowConfiguration::Block::keepTypeLink(std::unique_ptr<const BlockTypeLink> link) const
{
    if (!m_layout)
        return nullptr;
    const BlockTypeLink* known = nullptr;
    if (m_layout->typeLink.compare_exchange_strong(known, link.get(), std::memory_order_acq_rel,
                                                   std::memory_order_acquire))
        return link.release();
    return known;
}

WorkflowConfiguration::WorkflowConfiguration() = default;

WorkflowConfiguration::~WorkflowConfiguration() = default;

const WorkflowConfiguration::Block* WorkflowConfiguration::value(const QString& id) const
{
    return m_index.value(id, nullptr);
}

bool WorkflowConfiguration::canHandle(tesk::protocol::FrontendMsg_Head_Method method, const std::string& url) const
{
    if (m_restMethod < 0 || m_restMethod != int(method))
        return false;
    // An ASCII prefix is the same bytes in UTF-8, and no byte of it can be
    // part of a longer character.
    if (url.compare(0, m_urlPrefix.size(), m_urlPrefix) != 0)
        return false;
    if (m_literalUrl)
        return url.size() == m_urlPrefix.size();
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
    block.m_layout = std::make_shared<Block::Layout>();
    m_blocks.insert(id, std::move(block));
    // Rebuilt whole: an insert into a map shared with a copy moves its blocks.
    m_index.clear();
    m_index.reserve(m_blocks.size());
    for (auto it = m_blocks.cbegin(); it != m_blocks.cend(); ++it)
        m_index.insert(it.key(), &it.value());
    // A block inserted later may be the target of one inserted before.
    for (Block& each : m_blocks) {
        each.defaultBlock = value(each.defaultTransition);
        each.errorBlock = value(each.errorTransition);
        each.transitionBlocks.clear();
        each.transitionBlocks.reserve(each.splitTransitions.size());
        for (const auto& [expression, target] : std::as_const(each.splitTransitions))
            each.transitionBlocks.append(value(target));
    }
}

void WorkflowConfiguration::setTriggers(const Triggers& triggers)
{
    m_triggers = triggers;
    m_restMethod = restMethodOf(triggers.method);
    // "$" would also match before a final line feed, and "^a|b$" would anchor
    // only one side of each alternative.
    m_regexp.setPattern(QRegularExpression::anchoredPattern(triggers.url));
    // Compiled now, so that runs on many threads only read the expression.
    m_regexp.optimize();
    m_urlPrefix = literalPrefixOf(triggers.url);
    m_literalUrl = m_urlPrefix.size() == size_t(triggers.url.size());
}

} // namespace tesk::workflow
