/*
 * Lets a workflow start YARA package generation and report on it. The first block only asks the
 * generator and does not wait, as the work is queued there. The second gathers the generator's
 * state, the stored issues and the package lists into one map and puts it into the workflow
 * context. Run straight after the first, it can still see an idle generator, because the run
 * exists only once the queued start is handled.
 */
#include "core/yara/yarapackageblocks.h"

#include "core/update/coreupdatepool.h"
#include "core/yara/yarapackagegenerator.h"
#include "core/yara/yararulesfeature.h"
#include "workflow/blocks/optionnames.h"

#include <algorithm>

namespace tesk::core {

namespace {

const QString GENERAL_ISSUES_KEY = QStringLiteral("general");
// Package names, not engine ids: the generated database package is "Yara".
const QString YARA_NAME_PREFIX = QStringLiteral("Yara");

// The match is a case-sensitive prefix: "Yara" and "Yara 5" count, "yara" does not. An empty list
// gives false.
bool anyYaraPackage(const QList<update::Package>& packages)
{
    return std::any_of(packages.cbegin(), packages.cend(),
                       [](const update::Package& package) { return package.name.startsWith(YARA_NAME_PREFIX); });
}

} // namespace

YaraGenerateBlock::YaraGenerateBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

bool YaraGenerateBlock::run()
{
    auto* generator = requiredService<YaraPackageGenerator>(blockName());
    if (!generator)
        return false;
    generator->generatePackage();
    return true;
}

YaraStorePackageInfoBlock::YaraStorePackageInfoBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool YaraStorePackageInfoBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* generator = requiredService<YaraPackageGenerator>(blockName());
    auto* store = requiredService<YaraRulesFeature>(blockName());
    auto* pool = requiredService<UpdatePool>(blockName());
    if (!generator || !store || !pool)
        return false;

    // Read once, so that "status" and the choice of "start_time" below rest on the same answer.
    const bool idle = generator->isIdle();
    QVariantMap issues = store->getAllIssues();
    const QList<update::Package> engines = pool->getEnginePackages();
    const QList<update::Package> databases = pool->getDatabasePackages();
    // A stored general issue takes precedence, since the insert would replace it under the same
    // key.
    if (!issues.contains(GENERAL_ISSUES_KEY) && !anyYaraPackage(databases) && anyYaraPackage(engines)) {
        issues.insert(GENERAL_ISSUES_KEY,
                      QVariantList{QVariantMap{{QStringLiteral("severity"), QStringLiteral("warning")},
                                               {QStringLiteral("message"),
                                                QStringLiteral("No Yara database found for Yara engine")}}});
    }

    QVariantMap info;
    if (idle) {
        // Any issue turns an idle state into "error", the warning added above included: an engine
        // without a database and nothing stored gives "error" with one "general" entry.
        info.insert(QStringLiteral("status"), issues.isEmpty() ? QStringLiteral("idle") : QStringLiteral("error"));
        info.insert(QStringLiteral("start_time"), QString());
    } else {
        // Read apart from the idle check: a run that ended meanwhile shows 0.
        info.insert(QStringLiteral("status"), QStringLiteral("inprogress"));
        info.insert(QStringLiteral("start_time"), QVariant::fromValue(generator->startTime()));
    }
    info.insert(QStringLiteral("issues"), issues);
    m_context.insert(output, info);
    return true;
}

} // namespace tesk::core
