/*
 * Looks the file's three hashes up, in a list from the rule's own options or in the skip list
 * service, and stores the result in workflow variables. Both blocks declare the hash options
 * through one helper and ask hashesSkipped() before comparing, so a run flagged to skip hashes
 * leaves their variables untouched. The first goes on with true in each case; the second returns
 * false when its service is absent.
 */
#include "core/policy/hashskipblocks.h"

#include "core/intake/filevariables.h"
#include "core/policy/policyoptions.h"
#include "core/skiplist/skiplist.h"
#include "workflow/blocks/optionnames.h"

#include <algorithm>

namespace tesk::core {

namespace {

const QString HASH_SHA256_OPTION = QStringLiteral("hash_sha256");
const QString HASH_SHA1_OPTION = QStringLiteral("hash_sha1");
const QString HASH_MD5_OPTION = QStringLiteral("hash_md5");
const QString BLACKLISTED_VARIABLE = QStringLiteral("blacklisted");
const QString WHITELISTED_VARIABLE = QStringLiteral("whitelisted");

void declareHashOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    for (const QString& name : {HASH_SHA256_OPTION, HASH_SHA1_OPTION, HASH_MD5_OPTION})
        block.addBlockOption(name, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

// A missing variable counts as false, so the checks run unless something has set it.
bool hashesSkipped(const workflow::WorkflowContext& context)
{
    return context.m_variables.value(SKIP_HASH_VARIABLE).toBool();
}

} // namespace

SkipBasedOnHashBlock::SkipBasedOnHashBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(ENABLED_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    declareHashOptions(*this);
    addBlockOption(FILTER_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    workflow::declareVariableName(*this);
}

SkipBasedOnHashBlock::~SkipBasedOnHashBlock() = default;

bool SkipBasedOnHashBlock::run()
{
    if (!getBlockOptionValue(ENABLED_OPTION).toBool() || hashesSkipped(m_context))
        return true;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    // Lowered once here, and each entry in the loop, so "AB12" in the filter equals "ab12" from
    // the file.
    const QString hashes[] = {getBlockOptionValue(HASH_SHA256_OPTION).toString().toLower(),
                              getBlockOptionValue(HASH_SHA1_OPTION).toString().toLower(),
                              getBlockOptionValue(HASH_MD5_OPTION).toString().toLower()};
    const QStringList filter = getBlockOptionValue(FILTER_OPTION).toStringList();
    bool matched = false;
    for (const QString& entry : filter) {
        const QString lowered = entry.toLower();
        // Overwritten on each pass; the break is what keeps a hit from being lost to the next
        // entry.
        matched = std::find(std::cbegin(hashes), std::cend(hashes), lowered) != std::cend(hashes);
        if (matched)
            break;
    }
    m_context.insert(output, matched);
    return true;
}

SkipByHashBlock::SkipByHashBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareHashOptions(*this);
}

SkipByHashBlock::~SkipByHashBlock() = default;

bool SkipByHashBlock::run()
{
    if (hashesSkipped(m_context))
        return true;
    const QString sha256 = getBlockOptionValue(HASH_SHA256_OPTION).toString();
    const QString sha1 = getBlockOptionValue(HASH_SHA1_OPTION).toString();
    const QString md5 = getBlockOptionValue(HASH_MD5_OPTION).toString();
    // Looked up after the skip test, so a run flagged to skip hashes needs no skip list.
    const auto* skiplist = requiredService<Skiplist>(QStringLiteral("SkipByHashBlock"));
    if (!skiplist)
        return false;
    const QStringList hashes{md5, sha1, sha256};
    if (skiplist->isBlacklisted(hashes)) {
        // "whitelisted" stays unwritten here, so a reader must look at "blacklisted" first and not
        // take an older value for an answer.
        m_context.insert(BLACKLISTED_VARIABLE, true);
        return true;
    }
    // Written out as false, which tells a finished lookup from a run that skipped it.
    m_context.insert(BLACKLISTED_VARIABLE, false);
    m_context.insert(WHITELISTED_VARIABLE, skiplist->isWhitelisted(hashes));
    return true;
}

} // namespace tesk::core
