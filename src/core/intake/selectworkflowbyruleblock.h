#pragma once

#include "rest/rule.h"
#include "workflow/blocks/basevalidaterequestblock.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace tesk::core {

struct ScanRequest;

// Chooses the rule (scan policy) of a submitted file: the first configured
// rule whose zone holds the requester's "source" address, whose user-agent
// patterns accept the request's agent, whose name is the requested one (when
// one is requested) and whose scan list admits the caller's roles. Writes
// the rule's settings under "<output>.…", the rule's workflow definition
// under output, and the caller under "user.id" and "user.name", with
// "<output>.anonymous_caller" true when no known account made the request. A
// file of a batch must arrive under the batch's rule.
//
// Fails (false, nothing written) when no rule fits or the batch's rule is
// another. The rule and user stores come from the run's configuration store
// and the batch from the scan database; a missing store gives no rules, a
// missing scan database for a given batch fails the block. No rule found
// while the database was out of reach is tesk::RestException 503 naming it.
// Run's thread.
class SelectWorkflowByRuleBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit SelectWorkflowByRuleBlock(workflow::WorkflowContext& context);
    ~SelectWorkflowByRuleBlock() override;
    static QString blockName() { return QStringLiteral("SelectWorkflowByRule"); }
    bool run() override;

    // The configured rules, in rule order, that pass the zone, user-agent,
    // name and role tests for a caller of these role ids. Reads the options
    // "ruleSelector", "workflowSelector" and "userAgent", the "source"
    // variable and the block's batch; changes nothing but the user-agent
    // match cache.
    QList<rest::Rule> getFilteredWorkflowList(const QList<QString>& roleIds);

protected:
    // The text of an optional option; empty when it is not given.
    QString optionText(const QString& name);
    // The "session_id" option's text, for getUser().
    QString explicitSessionId();

    // The batch the file belongs to, found by "batch_id"; null without one.
    std::unique_ptr<ScanRequest> m_batchRequest;
};

// Whether the pattern, a case-insensitive Perl-compatible expression that is
// not anchored, finds a match in the user agent; a pattern that does not
// compile matches nothing. Answers come from a process-wide cache of
// (pattern, user agent) pairs, emptied when it holds
// USER_AGENT_CACHE_CAPACITY of them. Any thread.
bool userAgentMatches(const QString& pattern, const QString& userAgent);

inline constexpr qsizetype USER_AGENT_CACHE_CAPACITY = 4096;
// The number of cached pairs (for diagnostics).
qsizetype userAgentCacheSize();

} // namespace tesk::core
