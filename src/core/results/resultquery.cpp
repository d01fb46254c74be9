/*
 * Declares and reads the paging options of result queries, turns a rule name into the id a hash
 * lookup takes, and decides whether a caller may fetch a result. A block has to declare the
 * options before it reads them. The functions keep no state of their own.
 */
#include "core/results/resultquery.h"

#include "users/rulefeature.h"
#include "workflow/blocks/optionnames.h"

#include <algorithm>
#include <limits>

namespace tesk::core {

void declarePageOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    for (const QString& number : {FIRST_INDEX_OPTION, PAGE_SIZE_OPTION})
        block.addBlockOption(number, BlockOption::Optional, BlockOption::Reference,
                             BlockOption::Number | BlockOption::String);
}

void declareResultPageOptions(workflow::BaseWorkflowBlock& block)
{
    declarePageOptions(block);
    using workflow::BlockOption;
    block.addBlockOption(SELFONLY_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                         BlockOption::String);
}

quint64 readFirstIndex(workflow::BaseWorkflowBlock& block)
{
    // The lower bound of 0 makes the cast to unsigned lossless.
    return quint64(workflow::wholeNumberOption(block, FIRST_INDEX_OPTION, 0, 0, std::numeric_limits<qint64>::max()));
}

quint64 readPageSize(workflow::BaseWorkflowBlock& block)
{
    const qint64 size = workflow::wholeNumberOption(block, PAGE_SIZE_OPTION, 0, 0, workflow::MAX_PAGE_SIZE);
    // An absent option and an explicit 0 both arrive as 0 and give the default size.
    return size != 0 ? quint64(size) : DEFAULT_RESULT_PAGE_SIZE;
}

ResultPage readResultPage(workflow::BaseWorkflowBlock& block)
{
    ResultPage page;
    page.firstIndex = readFirstIndex(block);
    page.pageSize = readPageSize(block);
    page.selfOnly = isSelfOnly(block.getBlockOptionValue(SELFONLY_OPTION));
    return page;
}

qint32 hashLookupRuleId(rest::RuleFeature& rules, const QString& name)
{
    // -1 stands for any rule, whereas the 0 returned below matches as no rule.
    if (name.isEmpty())
        return -1;
    // Compared as 64-bit before narrowing: 2147483647 is kept, 2147483648 becomes 0 rather than a
    // negative id, which could be taken for -1.
    const quint64 id = rules.getRuleByName(name).id();
    // An id beyond what a request stores cannot be found: as no rule.
    return id <= quint64(std::numeric_limits<qint32>::max()) ? qint32(id) : 0;
}

FetchScope fetchScopeOf(const QStringList& fetch)
{
    if (fetch.isEmpty())
        return FetchScope::None;
    return fetch.contains(rest::ANYONE_SCOPE) ? FetchScope::Anyone : FetchScope::Own;
}

bool callerMayFetch(quint32 owner, quint64 callerId, const QStringList& fetch)
{
    const FetchScope scope = fetchScopeOf(fetch);
    // Caller 0 may fetch what owner 0 submitted even with an empty list; caller 5 needs some scope
    // for its own results and "anyone" for those of owner 0 or 7.
    if (quint64(owner) == callerId)
        return callerId == 0 || scope != FetchScope::None;
    return callerId != 0 && scope == FetchScope::Anyone;
}

bool callerMayFetch(quint32 owner, quint64 callerId, const rest::Rights& rights)
{
    // A missing "fetch" right yields an empty list and so counts as no scope.
    return callerMayFetch(owner, callerId, rights.value(rest::FETCH_RIGHT));
}

bool isSelfOnly(const QVariant& value)
{
    const QString text = value.toString();
    // "TRUE" and "1" count as set; an option not given converts to an empty text and is false.
    return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1");
}

} // namespace tesk::core
