#include "workflow/blocks/useradminblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/sessioncookie.h"
#include "rest/configdb.h"
#include "rest/entitykeys.h"
#include "rest/right.h"
#include "rest/uservalidator.h"
#include "users/rolefeature.h"
#include "users/userfeature.h"
#include "users/usermanager.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"
#include "workflow/logcategory.h"

namespace tesk::workflow {

// Named rather than anonymous: the library is built in unity batches.
namespace useradmin {

const QString USER_OPTION = QStringLiteral("user");
const QString USER_ID_OPTION = QStringLiteral("user_id");
const QString REQUIRE_OLD_PASSWORD_OPTION = QStringLiteral("require_old_password");
const QString NAME_OPTION = QStringLiteral("name");
const QString RIGHTS_OPTION = QStringLiteral("rights");
const QString TARGET_ID_OPTION = QStringLiteral("target_id");
const QString ACCESS_OPTION = QStringLiteral("access");

const QString OLD_PASSWORD_KEY = QStringLiteral("old_password");
const QString NEW_PASSWORD_KEY = QStringLiteral("new_password");

// The right that governs the administration of users, and its access words.
const QString USERS_RIGHT = QStringLiteral("users");
const QString READ_ACCESS = QStringLiteral("read");
const QString WRITE_ACCESS = QStringLiteral("write");
const QString SELF_ONLY_ACCESS = QStringLiteral("selfonly");

// Only local accounts keep their secrets with us.
void requireLocalUser(const rest::User& user, const QString& refusal)
{
    if (user.id() == 0)
        throw RestException(404, QStringLiteral("User does not exist"));
    if (user.directoryType != rest::UserDirectoryType::Local)
        throw RestException(403, refusal);
}

// Stores the change of the user in the user's own name; a refusal is 400
// with the store's text.
void modifyUser(rest::UserFeature& users, const rest::User& user, const QVariantMap& changes)
{
    QString error;
    if (!users.modify(rest::USER, user.id(), changes, error, user.name))
        throw RestException(400, error);
}

} // namespace useradmin

ChangePasswordBlock::ChangePasswordBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(useradmin::USER_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
    addBlockOption(useradmin::REQUIRE_OLD_PASSWORD_OPTION, BlockOption::Optional, BlockOption::Literal,
                   BlockOption::Bool);
}

bool ChangePasswordBlock::run()
{
    const QString fullName = getBlockOptionValue(useradmin::USER_OPTION).toString();
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const QVariant requireOld = getBlockOptionValue(useradmin::REQUIRE_OLD_PASSWORD_OPTION);
    auto* manager = requiredService<rest::UserManager>(blockName());
    auto* users = entityStore<rest::UserFeature>(requiredService<rest::ConfigDb>(blockName()), rest::USER);
    if (!manager || !users)
        return false;

    const rest::User user = users->getUserByName(fullName);
    useradmin::requireLocalUser(user, QStringLiteral("Password change is only possible for local users"));
    const QString newPassword = requiredText(input, useradmin::NEW_PASSWORD_KEY);
    const bool byOwner = !requireOld.isValid() || requireOld.toBool();
    if (byOwner) {
        const QString oldPassword = requiredText(input, useradmin::OLD_PASSWORD_KEY);
        QString loginName = user.name;
        if (!manager->validateUser(loginName, oldPassword, requestSource(m_context)))
            throw RestException(401, QStringLiteral("Invalid user name or password"));
    }
    useradmin::modifyUser(*users, user, {{rest::entitykey::PASSWORD, newPassword}});

    // Whoever knew the old password is logged out: the owner keeps only the
    // session that made the change, a reset keeps none.
    QString error;
    const bool ended = byOwner
        ? manager->removeOtherSessionsOfUser(user.id(), getSessionIdFromCookie(m_context.m_variables), error)
        : manager->removeSessionsByUser(user.id(), error);
    if (!ended) {
        TESK_LOG(Log::WARNING, 0, logCategory(), QStringLiteral("Could not end the sessions of user \"%1\": %2")
                                                     .arg(user.name, error));
    }
    return true;
}

RemoveAPIBlock::RemoveAPIBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(useradmin::USER_ID_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::Number | BlockOption::String);
}

bool RemoveAPIBlock::run()
{
    const quint64 id = entityIdOf(getBlockOptionValue(useradmin::USER_ID_OPTION));
    auto* users = entityStore<rest::UserFeature>(requiredService<rest::ConfigDb>(blockName()), rest::USER);
    if (!users)
        return false;

    const rest::User user = users->getUserById(id);
    useradmin::requireLocalUser(user, QStringLiteral("API key removal is only possible for local users"));
    useradmin::modifyUser(*users, user, {{rest::entitykey::API_KEY, QString(QLatin1String(""))}});
    return true;
}

ReleaseLockoutBlock::ReleaseLockoutBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

bool ReleaseLockoutBlock::run()
{
    auto* users = entityStore<rest::UserFeature>(requiredService<rest::ConfigDb>(blockName()), rest::USER);
    if (!users)
        return false;
    users->releaseAllLockouts();
    return true;
}

GetAvailableUserRightsBlock::GetAvailableUserRightsBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

bool GetAvailableUserRightsBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* roles = entityStore<rest::RoleFeature>(requiredService<rest::ConfigDb>(blockName()), rest::ROLE);
    if (!roles)
        return false;

    QVariantList rights;
    const auto available = roles->getAvailableRights();
    for (const auto& right : available)
        rights.append(QVariantMap{{QStringLiteral("id"), right.id},
                                  {QStringLiteral("display_name"), right.displayName},
                                  {QStringLiteral("group_name"), right.groupName}});
    m_context.insert(output, rights);
    return true;
}

GetUserByNameBlock::GetUserByNameBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(useradmin::NAME_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    declareVariableName(*this);
}

bool GetUserByNameBlock::run()
{
    const QString name = getBlockOptionValue(useradmin::NAME_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* manager = requiredService<rest::UserManager>(blockName());
    if (!manager)
        return false;

    const rest::User user = manager->validateUsername(name);
    if (user.id() == 0)
        throw RestException(404, QStringLiteral("User does not exist"));
    m_context.insert(output, user.toJson());
    return true;
}

ValidateUserMgmtRightsBlock::ValidateUserMgmtRightsBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(useradmin::RIGHTS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    addBlockOption(useradmin::USER_ID_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::Number | BlockOption::String);
    addBlockOption(useradmin::TARGET_ID_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number | BlockOption::String);
    addBlockOption(useradmin::ACCESS_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
}

bool ValidateUserMgmtRightsBlock::run()
{
    const rest::Rights rights = rest::rightsFromQVariant(getBlockOptionValue(useradmin::RIGHTS_OPTION).toMap());
    const quint64 caller = entityIdOf(getBlockOptionValue(useradmin::USER_ID_OPTION));
    const QVariant target = getBlockOptionValue(useradmin::TARGET_ID_OPTION);
    const QString access = getBlockOptionValue(useradmin::ACCESS_OPTION).toString();

    const QStringList held = rights.value(useradmin::USERS_RIGHT);
    // Fails closed: a definition that asks for another word learns nothing.
    const bool knownAccess = access == useradmin::READ_ACCESS || access == useradmin::WRITE_ACCESS;
    const bool self = caller != 0 && target.isValid() && entityIdOf(target) == caller;
    if (knownAccess && (held.contains(access) || (self && held.contains(useradmin::SELF_ONLY_ACCESS))))
        return true;
    throw RestException(403, QStringLiteral("Permission denied"));
}

CheckUserUISettingBlock::CheckUserUISettingBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Any);
}

bool CheckUserUISettingBlock::run()
{
    const QVariant settings = getBlockOptionValue(INPUT_OPTION);
    const QString error =
        rest::LocalUserValidator().validateModification({{rest::entitykey::UI_SETTINGS, settings}});
    if (!error.isEmpty())
        throw RestException(400, error);
    return true;
}

} // namespace tesk::workflow
