/*
 * Moves the external timeout option to its new key in the options of workflows and rules, keeping
 * the value as it is. Options without the old key come back unchanged.
 */
#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/upgraderhelper.h"

namespace tesk::core {

namespace upgrade12to13 {
namespace {

QVariantMap movedTimeout(const QVariantMap& options)
{
    using Step = CoreSchemaConfigUpgrader12to13;
    QVariantMap moved = options;
    const auto found = moved.constFind(Step::FILESCAN_EXT_TIMEOUT_KEY);
    if (found == moved.constEnd())
        return moved;
    // The value is copied out first, because remove() destroys the entry the iterator points to.
    const QVariant value = *found;
    moved.remove(Step::FILESCAN_EXT_TIMEOUT_KEY);
    // A value already stored under the new key is replaced by the moved one.
    moved.insert(Step::EXT_TIMEOUT_KEY, value);
    return moved;
}

namespace Internal {

void upgradeWorkflow(QVariantMap& values)
{
    values = upgraderhelper::rewriteEachOptionMap(std::move(values), WORKFLOW_LIST_PATH, movedTimeout);
}

void upgradeRule(QVariantMap& values)
{
    values = upgraderhelper::rewriteEachOptionMap(std::move(values), RULE_LIST_PATH, movedTimeout);
}

} // namespace Internal

} // namespace
} // namespace upgrade12to13

QVariantMap CoreSchemaConfigUpgrader12to13::upgrade(QVariantMap values)
{
    upgrade12to13::Internal::upgradeWorkflow(values);
    upgrade12to13::Internal::upgradeRule(values);
    return values;
}

} // namespace tesk::core
