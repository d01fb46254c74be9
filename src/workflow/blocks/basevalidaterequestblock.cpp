#include "workflow/blocks/basevalidaterequestblock.h"

#include "common/extension/outage.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/sessioncookie.h"
#include "rest/right.h"
#include "users/usermanager.h"
#include "workflow/blocks/userstores.h"
#include "workflow/logcategory.h"

namespace tesk::workflow {

BaseValidateRequestBlock::BaseValidateRequestBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

BaseValidateRequestBlock::~BaseValidateRequestBlock() = default;

rest::User BaseValidateRequestBlock::getUser(QString& credential, const QString& explicitId, bool checkCsrf)
{
    const WorkflowVariables& variables = m_context.m_variables;
    credential = getSessionIdFromCookie(variables);
    const bool fromCookie = !credential.isEmpty();
    if (!fromCookie)
        credential = explicitId.isEmpty() ? variables.value(API_KEY_VARIABLE).toString() : explicitId;
    if (credential.isEmpty())
        return {};

    const QString token = fromCookie ? variables.value(CSRF_TOKEN_VARIABLE).toString() : QString();
    if (fromCookie && checkCsrf && token.isEmpty()) {
        const QString url = variables.value(QStringLiteral("rest.url")).toString();
        // The page that loads the current user reads the token from its answer.
        const bool exempt = url == QLatin1String("/user")
            && variables.value(QStringLiteral("rest.method")).toString() == QLatin1String("GET");
        if (!exempt) {
            TESK_LOG(Log::DEBUG, 4662, logCategory(), QStringLiteral("Token is missing"),
                     Log::createLogParameter(QStringLiteral("workflow"), workflowId()),
                     Log::createLogParameter(QStringLiteral("url"), url));
            return {};
        }
    }

    auto* users = requiredService<rest::UserManager>(QStringLiteral("BaseValidateRequestBlock"));
    if (!users)
        return {};
    const QString source = requestSource(m_context);
    const Extension::OutageWatch outage;
    rest::User user = token.isEmpty() ? users->getUserForSession(credential, source)
                                      : users->getUserForSessionAndToken(credential, source, token);
    // A caller the stores could not be asked about is refused as an outage,
    // not as a stranger; one they answered for stays who it is.
    if (user.id() == 0)
        outage.refuseIfHit();
    return user;
}

void insertUser(WorkflowContext& context, const QString& output, const rest::User& user)
{
    context.insert(output, user.toJson());
    context.insert(output + QStringLiteral(".id"), user.id());
    context.insert(output + QStringLiteral(".name"), user.name);
    context.insert(output + QStringLiteral(".rights"), rest::rightsToQVariant(user.rights));
}

} // namespace tesk::workflow
