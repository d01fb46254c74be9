#include "workflow/blocks/storeissuesblock.h"

#include "common/foundation/globalasset.h"
#include "rest/entitykeys.h"
#include "users/usermanager.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

namespace tesk::workflow {

// A named namespace keeps these apart from other sources of a unity build.
namespace issuesblock {

const QString RIGHTS_OPTION = QStringLiteral("rights");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");

// Directory and single-sign-on users change their passwords elsewhere.
bool changesPasswordHere(rest::UserDirectoryType type)
{
    using rest::UserDirectoryType;
    return type != UserDirectoryType::Ldap && type != UserDirectoryType::ActiveDirectory
        && type != UserDirectoryType::OpenIdConnect && type != UserDirectoryType::Saml;
}

} // namespace issuesblock

StoreIssuesBlock::StoreIssuesBlock(WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    using namespace issuesblock;
    declareVariableName(*this);
    addBlockOption(RIGHTS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    addBlockOption(SESSION_ID_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
}

StoreIssuesBlock::~StoreIssuesBlock() = default;

void StoreIssuesBlock::addIssue(const QString& id, const QString& msg, bool removable, const QString& level)
{
    m_issues.append(QVariantMap{{QStringLiteral("id"), id},
                                {QStringLiteral("msg"), msg},
                                {QStringLiteral("removable"), removable},
                                {QStringLiteral("level"), level}});
}

bool StoreIssuesBlock::run()
{
    using namespace issuesblock;
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    // Read for the option's checks only: no issue here depends on the rights.
    getBlockOptionValue(RIGHTS_OPTION);

    const QString explicitId = getBlockOptionValue(SESSION_ID_OPTION).toString();

    ServiceRegistry* services = m_context.m_services;
    // Without a user manager there is no caller to look at, and nothing to warn about.
    if (services && services->get<rest::UserManager>()) {
        QString credential;
        const rest::User user = getUser(credential, explicitId, false);
        if (user.id() != 0 && !user.toJson().contains(rest::entitykey::LAST_PASSWORD_CHANGE_TIMESTAMP)
            && changesPasswordHere(user.directoryType))
            addIssue(QStringLiteral("change_password"),
                     QStringLiteral("You have not changed your password since your account was created."), false,
                     LEVEL_INFO);
    }

    const auto* asset = services ? services->get<GlobalAsset>() : nullptr;
    if (asset && asset->getPerformanceWarning())
        addIssue(QStringLiteral("database_size_warning"),
                 QStringLiteral("The scan database file size has grown up big and possibly cause performance "
                                "degradation, cleanup all processing history or re-new scan database file should be "
                                "considered."),
                 false, LEVEL_WARNING);

    m_context.insert(output, m_issues);
    return true;
}

} // namespace tesk::workflow
