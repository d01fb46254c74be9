#include "core/intake/selectworkflowbyruleblock.h"

#include "common/extension/outage.h"
#include "core/logcategory.h"
#include "core/optionalservice.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/scandb/scanrequest.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/recentvalues.h"
#include "rest/configdb.h"
#include "rest/entitytype.h"
#include "users/rulefeature.h"
#include "users/userfeature.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QHostAddress>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace selectworkflowbyrule {

const QString RULE_SELECTOR_OPTION = QStringLiteral("ruleSelector");
const QString WORKFLOW_SELECTOR_OPTION = QStringLiteral("workflowSelector");
const QString USER_AGENT_OPTION = QStringLiteral("userAgent");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");
const QString USER_ID_OPTION = QStringLiteral("user_id");
const QString ANY_NETWORK = QStringLiteral("*");

// Keyed on the pair: a key of pattern and agent run together would let
// "cur" + "lx" take the answer stored for "curl" + "x".
std::shared_mutex userAgentMapLock;
QHash<std::pair<QString, QString>, bool> userAgentMap;

// The zones' networks as parsed; every request reads the same few of them.
const QPair<QHostAddress, int>& subnetOf(const QString& network)
{
    thread_local RecentValues<QString, QPair<QHostAddress, int>, 16> parsed;
    return parsed.get(network, [&] { return QHostAddress::parseSubnet(network); });
}

bool zoneAdmits(const rest::Zone& zone, const QHostAddress& address)
{
    for (const QString& network : zone.networks) {
        if (network == ANY_NETWORK)
            return true;
        if (address.isNull())
            continue;
        const QPair<QHostAddress, int>& subnet = subnetOf(network);
        if (!subnet.first.isNull() && address.isInSubnet(subnet))
            return true;
    }
    return false;
}

// The variables the block writes under its output, named once per output
// name: a definition gives the same one to every request.
struct OutputNames
{
    explicit OutputNames(const QString& output)
        : allowLocalFiles(output + QStringLiteral(".allow_local_files"))
        , localFilesWhiteList(output + QStringLiteral(".local_files_white_list"))
        , localPaths(output + QStringLiteral(".local_paths"))
        , anonymousCaller(output + QStringLiteral(".anonymous_caller"))
        , allowAnonymousDownload(output + QStringLiteral(".allow_anonymous_download"))
        , name(output + QStringLiteral(".name"))
        , optionValues(output + QStringLiteral(".option_values"))
        , prefHashes(output + QStringLiteral(".pref_hashes"))
        , userAgent(output + QStringLiteral(".user_agent"))
        , ruleName(output + QStringLiteral(".rule_name"))
        , ruleId(output + QStringLiteral(".rule_id"))
    {
    }
    OutputNames() = default;

    QString allowLocalFiles;
    QString localFilesWhiteList;
    QString localPaths;
    QString anonymousCaller;
    QString allowAnonymousDownload;
    QString name;
    QString optionValues;
    QString prefHashes;
    QString userAgent;
    QString ruleName;
    QString ruleId;
};

const OutputNames& outputNamesOf(const QString& output)
{
    thread_local RecentValues<QString, OutputNames, 2> named;
    return named.get(output, [&] { return OutputNames(output); });
}

bool userAgentAccepted(const rest::Rule& rule, const QString& userAgent)
{
    if (rule.userAgents.isEmpty())
        return true;
    for (const QString& pattern : rule.userAgents) {
        if (userAgentMatches(pattern, userAgent))
            return true;
    }
    return false;
}

// Equal in type as well as value, all the way down: a value that merely
// converts to the other (1 and true) is another option value.
bool sameMap(const QVariantMap& a, const QVariantMap& b);

bool sameValue(const QVariant& a, const QVariant& b)
{
    if (a.typeId() != b.typeId())
        return false;
    if (a.typeId() == QMetaType::QVariantMap)
        return sameMap(*static_cast<const QVariantMap*>(a.constData()), *static_cast<const QVariantMap*>(b.constData()));
    if (a.typeId() == QMetaType::QVariantList) {
        const auto& left = *static_cast<const QVariantList*>(a.constData());
        const auto& right = *static_cast<const QVariantList*>(b.constData());
        return left.size() == right.size() && std::equal(left.cbegin(), left.cend(), right.cbegin(), sameValue);
    }
    return a == b;
}

bool sameMap(const QVariantMap& a, const QVariantMap& b)
{
    if (a.isSharedWith(b))
        return true;
    if (a.size() != b.size())
        return false;
    for (auto left = a.cbegin(), right = b.cbegin(); left != a.cend(); ++left, ++right) {
        if (left.key() != right.key() || !sameValue(left.value(), right.value()))
            return false;
    }
    return true;
}

// A rule's merged option values with the two maps they came from.
struct MergedOptionValues
{
    QVariantMap workflowValues;
    QVariantMap ruleValues;
    QVariantMap merged;
};

// Every request of a rule gets one map while its values stay the same, so
// that its runs can keep one hashed form of it. The workflow's values are
// rebuilt for every look-up of the rule, hence the comparison by content.
std::mutex mergedOptionValuesLock;
QHash<quint64, MergedOptionValues> mergedOptionValues;
constexpr qsizetype MERGED_OPTION_VALUES_CAPACITY = 256;

// The workflow's option values overlaid by the rule's own.
QVariantMap optionValuesOf(const rest::Rule& rule)
{
    MergedOptionValues cached;
    {
        std::lock_guard locker(mergedOptionValuesLock);
        cached = mergedOptionValues.value(rule.id());
    }
    if (!cached.merged.isEmpty() && sameMap(cached.ruleValues, rule.optionValues)
        && sameMap(cached.workflowValues, rule.workflow.optionValues))
        return cached.merged;

    QVariantMap values = rule.workflow.optionValues;
    for (auto it = rule.optionValues.cbegin(); it != rule.optionValues.cend(); ++it)
        values.insert(it.key(), it.value());
    std::lock_guard locker(mergedOptionValuesLock);
    // Rules come and go: the cache must not grow with them.
    if (mergedOptionValues.size() >= MERGED_OPTION_VALUES_CAPACITY)
        mergedOptionValues.clear();
    mergedOptionValues.insert(rule.id(), {rule.workflow.optionValues, rule.optionValues, values});
    return values;
}

} // namespace selectworkflowbyrule

bool userAgentMatches(const QString& pattern, const QString& userAgent)
{
    using namespace selectworkflowbyrule;
    const std::pair<QString, QString> key{pattern, userAgent};
    {
        std::shared_lock locker(userAgentMapLock);
        const auto found = userAgentMap.constFind(key);
        if (found != userAgentMap.cend())
            return found.value();
    }
    // An invalid expression matches nothing.
    const QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    const bool matched = expression.isValid() && expression.match(userAgent).hasMatch();
    std::unique_lock locker(userAgentMapLock);
    // The keys come from clients' headers: the cache must not grow with them.
    if (userAgentMap.size() >= USER_AGENT_CACHE_CAPACITY)
        userAgentMap.clear();
    userAgentMap.insert(key, matched);
    return matched;
}

qsizetype userAgentCacheSize()
{
    std::shared_lock locker(selectworkflowbyrule::userAgentMapLock);
    return selectworkflowbyrule::userAgentMap.size();
}

SelectWorkflowByRuleBlock::SelectWorkflowByRuleBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    using namespace selectworkflowbyrule;
    using workflow::BlockOption;
    workflow::declareVariableName(*this);
    // Texts of request headers, which may be empty: an empty rule name
    // switches the name test off, an empty agent meets only open rules.
    const BlockOption::Types text = BlockOption::String | BlockOption::ConvertibleToString;
    addBlockOption(RULE_SELECTOR_OPTION, BlockOption::Optional, BlockOption::Reference, text);
    addBlockOption(WORKFLOW_SELECTOR_OPTION, BlockOption::Optional, BlockOption::Reference, text);
    addBlockOption(USER_AGENT_OPTION, BlockOption::Optional, BlockOption::Reference, text);
    addBlockOption(SESSION_ID_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(BATCH_ID_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(USER_ID_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

SelectWorkflowByRuleBlock::~SelectWorkflowByRuleBlock() = default;

QString SelectWorkflowByRuleBlock::optionText(const QString& name)
{
    return getBlockOptionValue(name).toString();
}

QString SelectWorkflowByRuleBlock::explicitSessionId()
{
    return optionText(selectworkflowbyrule::SESSION_ID_OPTION);
}

bool SelectWorkflowByRuleBlock::run()
{
    using namespace selectworkflowbyrule;
    const QString output = optionText(workflow::OUTPUT_OPTION);
    // Rules or a caller the database could not give are an outage, not a
    // request no rule accepts.
    const Extension::Outage::Watch outage(Extension::Outage::database());

    const QVariant batchId = getBlockOptionValue(BATCH_ID_OPTION);
    if (batchId.isValid()) {
        auto* scanDb = requiredService<ScanDb>(blockName());
        if (!scanDb)
            return false;
        m_batchRequest = scanDb->getScanBatch(batchId.toString());
    }

    rest::User user;
    QStringList roleIds;
    const QVariant userId = getBlockOptionValue(USER_ID_OPTION);
    if (userId.isValid()) {
        // Submitted on behalf of a user: the request's own credentials do not count.
        auto* users = workflow::entityStore<rest::UserFeature>(optionalService<rest::ConfigDb>(m_context), rest::USER);
        const quint64 id = workflow::entityIdOf(userId);
        if (users && id != 0)
            user = users->getUserById(id);
        roleIds = user.roles;
    } else {
        QString credential;
        user = getUser(credential, explicitSessionId(), true);
        if (!credential.isEmpty())
            roleIds = user.roles;
    }

    const QList<rest::Rule> rules = getFilteredWorkflowList(roleIds);
    if (rules.isEmpty()) {
        outage.refuseIfHit();
        TESK_LOG(Log::DEBUG, 4079, workflowLogCategory(), QStringLiteral("Rules is empty"),
                 Log::createLogParameter(QStringLiteral("roleIds"), roleIds));
        return false;
    }
    const rest::Rule& rule = rules.first();
    if (m_batchRequest && m_batchRequest->rule != rule.name) {
        TESK_LOG(Log::WARNING, 2382, workflowLogCategory(), QStringLiteral("Batch's rule not match requested one"),
                 Log::createLogParameter(QStringLiteral("batch_rule"), m_batchRequest->rule),
                 Log::createLogParameter(QStringLiteral("requested_rule"), rule.name));
        return false;
    }

    QString userAgent = optionText(USER_AGENT_OPTION);
    if (userAgent.isEmpty() && m_batchRequest)
        userAgent = m_batchRequest->userAgent;

    const bool known = !roleIds.isEmpty();
    const OutputNames& names = outputNamesOf(output);
    m_context.insert(names.allowLocalFiles, rule.allowLocalFiles);
    m_context.insert(names.localFilesWhiteList, rule.localFilesWhiteList);
    m_context.insert(names.localPaths, rule.localPaths);
    m_context.insert(names.anonymousCaller, user.id() == 0);
    m_context.insert(names.allowAnonymousDownload, rule.allowAnonymousDownload);
    m_context.insert(names.name, rule.workflow.name);
    m_context.insert(names.optionValues, optionValuesOf(rule));
    m_context.insert(names.prefHashes, rule.prefHashes);
    m_context.insert(names.userAgent, userAgent);
    m_context.insert(names.ruleName, rule.name);
    m_context.insert(names.ruleId, quint64(rule.id()));
    m_context.insert(USER_ID_VARIABLE, known ? quint32(user.id()) : quint32(0));
    m_context.insert(QStringLiteral("user.name"), known ? user.name : rest::EVERYONE_NAME);
    m_context.insert(output, rule.workflow.workflow);
    return true;
}

QList<rest::Rule> SelectWorkflowByRuleBlock::getFilteredWorkflowList(const QList<QString>& roleIds)
{
    using namespace selectworkflowbyrule;
    // An address that does not parse is null, which lies in no subnet.
    const QHostAddress source(workflow::requestSource(m_context));

    const QVariant selector = getBlockOptionValue(RULE_SELECTOR_OPTION);
    QString ruleName = selector.isValid() ? selector.toString() : optionText(WORKFLOW_SELECTOR_OPTION);
    QString userAgent = optionText(USER_AGENT_OPTION);
    if (m_batchRequest && ruleName.isEmpty() && userAgent.isEmpty()) {
        ruleName = m_batchRequest->rule;
        userAgent = m_batchRequest->userAgent;
    }
    ruleName = QString::fromUtf8(QByteArray::fromPercentEncoding(ruleName.toUtf8()));

    auto* store = workflow::entityStore<rest::RuleFeature>(optionalService<rest::ConfigDb>(m_context), rest::RULE);
    if (!store)
        return {};
    QList<rest::Rule> kept;
    for (const rest::Rule& rule : store->getRules()) {
        if (zoneAdmits(rule.zone, source) && userAgentAccepted(rule, userAgent)
            && (ruleName.isEmpty() || ruleName == rule.name) && rule.isRoleScanEnabled(roleIds))
            kept.append(rule);
    }
    return kept;
}

} // namespace tesk::core
