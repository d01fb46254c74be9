/*
 * Applies a partial change to the stored password policy. The block reads the stored object,
 * checks and overlays the input entry by entry on its local copy, adjusts the minimum length to
 * the complexity rule and hands the whole object back to the store. Nothing reaches the store
 * before the last step, so an early return leaves the stored policy as it was.
 */
#include "core/dbadmin/setpasswordconfigblock.h"

#include "rest/configdb.h"
#include "rest/passwordsettings.h"
#include "rest/settingvalue.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace passwordpolicy {

const QString CONFIG_OPTION = QStringLiteral("config");
const QString USER_OPTION = QStringLiteral("user");
const QString INVALID_CONFIG_VARIABLE = QStringLiteral("_isInvalidConfig");
// Complexity asks for one character of each of four kinds.
constexpr uint COMPLEX_MINIMUM_LENGTH = 4;

// A JSON number; a number sent as text is refused as the flag's "true" is,
// so that the stored policy holds numbers only.
bool isWholeNumberUpTo(const QVariant& value, qint64 maximum)
{
    // Both ends are inclusive: for a maximum of 24, the values 0 and 24 pass while -1, 25 and the
    // text "24" do not.
    qint64 number = 0;
    return value.typeId() != QMetaType::QString && rest::toWholeNumber(value, &number) && number >= 0
        && number <= maximum;
}

// A key other than the three known ones is refused, so the input cannot add foreign entries to the
// stored object.
bool isAcceptedPolicyEntry(const QString& key, const QVariant& value)
{
    namespace setting = rest::passwordsetting;
    if (key == setting::MINIMUM_LENGTH)
        return isWholeNumberUpTo(value, setting::MAXIMUM_MINIMUM_LENGTH);
    if (key == setting::HISTORY_RANGE)
        return isWholeNumberUpTo(value, setting::MAXIMUM_HISTORY_RANGE);
    if (key == setting::COMPLEXITY)
        return value.typeId() == QMetaType::Bool;
    return false;
}

} // namespace passwordpolicy

SetPasswordConfigBlock::SetPasswordConfigBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace passwordpolicy;
    using workflow::BlockOption;
    addBlockOption(CONFIG_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Map);
    addBlockOption(USER_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
}

bool SetPasswordConfigBlock::run()
{
    using namespace passwordpolicy;
    namespace setting = rest::passwordsetting;
    const QString path = getBlockOptionValue(CONFIG_OPTION).toString();
    const QVariantMap input = getBlockOptionValue(workflow::INPUT_OPTION).toMap();
    const QString user = getBlockOptionValue(USER_OPTION).toString();
    auto* store = requiredService<rest::ConfigDb>(blockName());
    if (!store)
        return false;

    // Keys that the input leaves out keep their stored values, since the store is later given the
    // complete object.
    QVariantMap policy = store->getConfiguration(path);
    bool invalid = false;
    // Stops at the first refused entry. Entries merged before it exist in the local copy alone and
    // vanish with it.
    for (auto it = input.cbegin(); it != input.cend() && !invalid; ++it) {
        invalid = !isAcceptedPolicyEntry(it.key(), it.value());
        if (!invalid)
            policy.insert(it.key(), it.value());
    }
    // Written for accepted and refused input alike, ahead of the return, so that the workflow can
    // tell a refusal from a failure of the store. When the store service is missing, the block has
    // already returned and the variable is not written.
    m_context.insert(INVALID_CONFIG_VARIABLE, invalid);
    if (invalid)
        return false;

    // Tested on the merged policy, not on the input, so either half may come from the store:
    // turning complexity on over a stored minimum of 2 gives 4, and so does sending a minimum of 3
    // while complexity is already on. A missing minimum reads as 0 and is raised as well.
    if (policy.value(setting::COMPLEXITY).toBool()
        && policy.value(setting::MINIMUM_LENGTH).toUInt() < COMPLEX_MINIMUM_LENGTH)
        policy.insert(setting::MINIMUM_LENGTH, COMPLEX_MINIMUM_LENGTH);
    // The store's reason stays with the store: the workflow answers from
    // "_isInvalidConfig" and the result alone.
    QString error;
    // An absent "user" option is passed on as an empty text.
    return store->setConfiguration(path, policy, user, error);
}

} // namespace tesk::core
